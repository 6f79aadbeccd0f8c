"""A chase over slots 1 to 8, a step every 125 ms; the stream times the frames.
    python3 chase.py [NODE [pro|open [SECONDS]]]"""
import sys
import time

import dmxusb

node = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
kind = sys.argv[2] if len(sys.argv) > 2 else "pro"
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 4.0

with dmxusb.Stream(node, kind=kind) as s:
    for step in range(int(seconds * 8)):
        lit = step % 8 + 1
        s[1:9] = bytes(255 if slot == lit else 0 for slot in range(1, 9))   # one batch
        time.sleep(0.125)
    print(s.stats.frames_sent, "frames sent")
