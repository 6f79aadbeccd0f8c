import sys
import dmxusb

node = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
with dmxusb.Stream(node) as s:          # a DMX USB PRO; kind="open" for an OPEN DMX USB
    s[1:4] = (255, 128, 64)             # slots 1, 2 and 3: one batch, one frame
    s.fade({4: 255, 5: 255}, 1.0)       # timed on the stream's own thread
    s.wait_fades(timeout=2)
    print("slots 1-5:", list(s[1:6]), "frames sent:", s.stats.frames_sent)
