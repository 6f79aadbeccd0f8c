"""Fades through the module: computed on the stream's thread, every frame
at its own point of the fade, a batch moving together."""
import time

import pytest

import dmxusb
from conftest import LEVELS_LINE, open_frames

SECONDS = 1.0
# The rounding rule lets a level reach the target when less than half a
# level of the fade is left.
EARLY = SECONDS / (2 * 255)


def pro_levels_after(emu, index):
    """(seconds the line came, slot 1, slot 2) for each --levels line from
    `index` on, the universe built up from all lines."""
    levels = [0] * 513
    out = []
    for i, (when, line) in enumerate(list(emu.lines)):
        if not LEVELS_LINE.match(line):
            continue
        for item in line.split(": ", 2)[2].split():
            if "=" in item:
                where, _, level = item.partition("=")
                first, _, last = where.partition("-")
                for slot in range(int(first), int(last or first) + 1):
                    levels[slot] = int(level)
        if i >= index:
            out.append((when, levels[1], levels[2]))
    return out


def check_fade(steps, start, target1=255, target2=100):
    """steps: (seconds, slot 1, slot 2) from the fade's start on."""
    ones = [a for _, a, _ in steps]
    assert ones == sorted(ones), "the fade went back: %s" % ones
    assert ones[-1] == target1 and steps[-1][2] == target2
    # Many steps in between, not a jump (40 messages or frames a second when
    # the machine keeps up; a busy one gives fewer, each still on the line).
    assert len(set(ones)) >= 10, ones
    # The two slots of one fade at the same point in every frame.
    for _, a, b in steps:
        assert abs(b - a * target2 / target1) <= 1, (a, b)
    reached = next(t for t, a, _ in steps if a == target1)
    assert reached >= start + SECONDS - EARLY - 0.002, reached - start
    # Late only by what a busy machine adds to a frame or two.
    assert reached <= start + SECONDS + 1.0, reached - start


def test_a_pro_fade_rises_in_steps_and_ends_on_time(emulator):
    emu = emulator("--levels")
    with dmxusb.Stream(emu.path) as s:
        s[1] = 0
        emu.wait_line("dmx 1 ")
        index = len(emu.lines)
        start = time.monotonic()
        s.fade({1: 255, 2: 100}, SECONDS)
        assert s.fading
        assert s.wait_fades(timeout=5)
        assert not s.fading
        assert emu.wait_levels({1: 255, 2: 100})[1] == 255
        assert s[1] == 255 and s[2] == 100
    check_fade(pro_levels_after(emu, index), start)


def test_an_open_fade_steps_every_frame_and_ends_on_time(emulator):
    emu = emulator(kind="open")
    with dmxusb.Stream(emu.path, kind="open") as s:
        time.sleep(0.1)
        start_ns = time.monotonic_ns()
        s.fade({1: 255, 2: 100}, SECONDS)
        assert s.wait_fades(timeout=5)
        time.sleep(0.1)
    summary = emu.stop()
    assert summary["cut"] == 0 and summary["last_first_slots"][:2] == [255, 100]
    frames = [(tx / 1e9, data[1], data[2]) for tx, data in open_frames() if tx >= start_ns]
    # One step per frame: at 40 frames a second, about 40 in the second.
    during = [f for f in frames if f[1] not in (0, 255)]
    assert len(during) >= 10, len(during)
    check_fade(frames, start_ns / 1e9)


def test_setting_a_fading_slot_ends_its_fade(emulator):
    emu = emulator()
    with dmxusb.Stream(emu.path) as s:
        s.fade({1: 255, 2: 255}, 2.0)
        time.sleep(0.2)
        s[1] = 7
        assert s.fading   # slot 2 goes on
        assert s.wait_fades(timeout=5)
        assert (s[1], s[2]) == (7, 255)
        s.fade({3: 200}, 10.0)
        s.set({3: 9})
        assert not s.fading and s[3] == 9
        s.fade({4: 200}, 10.0)
    with pytest.raises(dmxusb.Error):
        s.fade({1: 0}, 1.0)
    assert not s.fading


@pytest.mark.parametrize("levels, seconds, error", [
    ({5: 9, 0: 1}, 1.0, IndexError),
    ({5: 9, 1: 256}, 1.0, ValueError),
    ({5: 9}, -1.0, ValueError),
    ({5: 9}, 86401.0, ValueError),
    ({5: 9, "1": 1}, 1.0, TypeError),
])
def test_a_bad_fade_starts_nothing(emulator, levels, seconds, error):
    emu = emulator()
    with dmxusb.Stream(emu.path) as s:
        with pytest.raises(error):
            s.fade(levels, seconds)
        assert not s.fading and s[5] == 0
