"""Prints the DMX input a DMX USB PRO receives: each frame's first 8 slots.
    python3 input_monitor.py [NODE [SECONDS]]"""
import sys
import time

import dmxusb

node = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0

with dmxusb.Stream(node, input="all", output=False) as s:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        frame = s.wait_input(timeout=max(0, end - time.monotonic()))   # the GIL is free meanwhile
        if frame:
            print(frame.sequence, " ".join(str(level) for level in frame.slots[:8]))
    print(s.stats.input_frames, "input frames")
