"""Run by test_show_record.py inside a network namespace of its own (loopback
only): dmxusb.record of sACN universe 7 and Art-Net 0.0.1 while a socket
sends them looks on 127.0.0.1; prints one JSON object: the looks sent and
the file's changes (time, universe, first slots).
    netns_record.py PATH"""
import json
import socket
import struct
import sys
import threading
import time

import dmxusb
from netns_bridge import sacn

LOOKS = [[10, 20, 30], [200, 0, 5], [1, 2, 3], [255, 255, 255], [0, 77, 0]]


def artdmx(sequence, levels):
    """An ArtDmx packet of port-address 0.0.1."""
    data = bytes(levels) + bytes(len(levels) % 2)
    return b"Art-Net\0" + struct.pack("<H", 0x5000) + struct.pack("!HBBBBH", 14, sequence, 0, 1, 0,
                                                                   len(data)) + data


def send(results):
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sequence = 0
    time.sleep(0.4)
    for look in LOOKS:
        for _ in range(8):
            sequence += 1
            out.sendto(sacn(sequence, look), ("127.0.0.1", 5568))
            out.sendto(artdmx(sequence & 0xFF, look[::-1]), ("127.0.0.1", 6454))
            time.sleep(0.02)
    out.close()
    results["sent"] = True


def main(path):
    results = {}
    sender = threading.Thread(target=send, args=(results,))
    sender.start()
    summary = dmxusb.record(path, [("sacn", 7), ("artnet", "0.0.1")], 2.5, allow=["127.0.0.0/8"])
    sender.join()
    show = dmxusb.Show(path)
    results["summary"] = summary
    results["universes"] = show.universes
    results["changes"] = [(t, u, list(levels[:3])) for t, u, levels in show]
    results["looks"] = LOOKS
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1])
