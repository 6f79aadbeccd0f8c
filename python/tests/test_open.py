"""dmxusb.Stream on an OPEN DMX USB line, through the driver stand-in's wire
model and the DMX512 receiver's view of it."""
import time

import dmxusb
from conftest import open_frames


def test_levels_reach_the_line_whole_and_timed_as_set(emulator):
    emu = emulator(kind="open")
    with dmxusb.Stream(emu.path, kind="open", rate=30, break_us=200, mab_us=20) as s:
        assert s.kind == "open" and s.info is None
        s[1:4] = (255, 128, 64)
        time.sleep(0.1)
        for level in (200, 17, 99):
            s[1:513] = bytes([level]) * 512
            time.sleep(0.08)
        s[1:4] = (255, 128, 64)
        time.sleep(0.1)
        sent = s.stats.frames_sent
    summary = emu.stop()
    assert summary["cut"] == 0 and summary["frames"] >= sent > 0
    assert summary["last_first_slots"][:4] == [255, 128, 64, 99]
    assert summary["break_us"]["min"] >= 200 and summary["mab_us"]["min"] >= 20
    # Each frame carried a batch whole: slots 4 to 512 of a frame are one level.
    for _, data in open_frames():
        assert len(data) == 513 and len(set(data[4:])) == 1, data[:8]
