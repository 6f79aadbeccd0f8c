"""Run by test_bridge.py inside a network namespace of its own (loopback
only): a Bridge from a dict on the emulator's node, fed sACN from a socket to
127.0.0.1; prints one JSON object of what it saw.
    netns_bridge.py NODE"""
import json
import socket
import struct
import sys
import time
import uuid

import dmxusb

CID = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")
UNIVERSE = 7


def sacn(sequence, levels, options=0, name=b"python test"):
    """An E1.31 data packet of universe UNIVERSE, start code 0."""
    slots = bytes(levels)
    count = 1 + len(slots)
    dmp = struct.pack("!HBBHHH", 0x7000 | (10 + count), 0x02, 0xA1, 0, 1, count) + b"\0" + slots
    framing = struct.pack("!HI", 0x7000 | (77 + len(dmp)), 2) + name.ljust(64, b"\0") + \
        struct.pack("!BHBBH", 100, 0, sequence & 0xFF, options, UNIVERSE) + dmp
    root = struct.pack("!HI", 0x7000 | (22 + len(framing)), 4) + CID.bytes + framing
    return struct.pack("!HH", 0x0010, 0) + b"ASC-E1.17\0\0\0" + root


def wait_events(bridge, kind, seconds=5.0):
    seen, end = [], time.monotonic() + seconds
    while time.monotonic() < end and not any(e["event"] == kind for e in seen):
        seen += bridge.events(timeout=0.2)
    return seen


def main(node):
    out = {}
    output = {"device": node, "kind": "pro", "sacn": UNIVERSE}
    config = {"bind": "127.0.0.1", "allow": ["127.0.0.0/8"], "name": "python bridge", "outputs": [output]}
    try:
        dmxusb.Bridge(dict(config, outputs=[dict(output, sacn=64000)]))
    except dmxusb.BadConfig as e:
        out["bad_config"] = [e.field, str(e)]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with dmxusb.Bridge(config) as bridge:
        out["running"] = bridge.running
        levels = [0] * 512
        levels[0], levels[1] = 255, 128
        # Bounded: 40 datagrams, 2 s.
        for seq in range(40):
            levels[2] = seq
            sock.sendto(sacn(seq, levels), ("127.0.0.1", 5568))
            time.sleep(0.05)
        events = wait_events(bridge, "source")
        sock.sendto(sacn(40, levels, options=0x40), ("127.0.0.1", 5568))
        events += wait_events(bridge, "source_lost")
        try:
            bridge.reload(dict(config, allow=["300.0.0.0/8"]))
        except dmxusb.BadConfig as e:
            out["bad_reload"] = e.field
        bridge.reload(dict(config, name="renamed"))
        events += wait_events(bridge, "reload")
        out["events"] = events
        stats = bridge.stats
        # Plain values all through.
        assert json.loads(json.dumps(stats)) == stats
        out["stats"] = {"datagrams": stats["datagrams"], "not_allowed": stats["dropped"]["not_allowed"],
                        "output": {k: stats["outputs"][0][k] for k in ("device", "state", "batches")},
                        "messages": stats["outputs"][0]["stream"]["frames_sent"],
                        "policy": stats["outputs"][0]["stream"]["policy"]}
    out["stopped"] = not bridge.running
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
