"""A two-second fade of slots 1 to 4 to full, computed on the stream's thread
for every frame. python3 fade.py [NODE [pro|open]]"""
import sys
import time

import dmxusb

node = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
kind = sys.argv[2] if len(sys.argv) > 2 else "pro"

with dmxusb.Stream(node, kind=kind) as s:
    start = time.monotonic()
    s.fade({slot: 255 for slot in range(1, 5)}, 2.0)
    s.wait_fades(timeout=5)
    print("faded to", list(s[1:5]), "in %.1f s" % (time.monotonic() - start))
