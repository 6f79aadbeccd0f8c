"""Finds the RDM fixtures on a DMX USB PRO's line and prints each one's UID,
label and DMX start address. python3 rdm_discovery.py [NODE]"""
import sys

import dmxusb

node = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"

with dmxusb.Stream(node) as s:
    rdm = dmxusb.Rdm(s)
    try:
        found = rdm.discover()
    except dmxusb.RdmIncomplete as e:
        # What was found is still worth showing; the reason goes first.
        print("incomplete:", e.reason, file=sys.stderr)
        found = e.found
    for fixture in found:
        if fixture["shared"]:
            print(fixture["uid"], "answers garbled: more than one responder may have this UID")
            continue
        try:
            label = rdm.get(fixture["uid"], "DEVICE_LABEL")["value"]
        except dmxusb.RdmError:
            label = "(no label)"
        address = fixture["start_address"] or "-"
        print(fixture["uid"], repr(label), "address", address, fixture["manufacturer"] or "")
