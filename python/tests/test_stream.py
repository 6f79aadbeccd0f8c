"""dmxusb.Stream against the DMX USB PRO emulator: levels, batches, input,
callbacks, recovery and the GIL."""
import gc
import os
import threading
import time
import weakref

import pytest

import dmxusb
from conftest import SANITIZER


def wait_for(predicate, timeout=10.0, step=0.01):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def test_levels_reach_the_emulator_and_read_back(emulator):
    emu = emulator("--levels")
    with dmxusb.Stream(emu.path) as s:
        assert s.state == "running" and s.kind == "pro" and s.path == emu.path
        s[1] = 255
        s[2:5] = (10, 20, 30)
        s.set({7: 1, 9: 2})
        s[10:12] = b"\x05\x06"
        s[512] = 99
        want = {1: 255, 2: 10, 3: 20, 4: 30, 7: 1, 9: 2, 10: 5, 11: 6, 512: 99}
        levels = emu.wait_levels(want)
        assert {k: levels[k] for k in want} == want
        assert s[1] == 255 and s[512] == 99
        assert s[2:5] == bytes([10, 20, 30])
        whole = s[:]
        assert isinstance(whole, bytes) and len(whole) == 512
        assert whole == bytes(levels[1:513])
        assert list(s) == list(whole) and len(s) == 512
        s.blackout()
        assert s[:] == bytes(512)
        assert emu.wait_levels({k: 0 for k in want})[1:513] == [0] * 512
    assert s.state == "stopped"


def test_a_batch_is_one_message(emulator):
    emu = emulator("--levels")
    with dmxusb.Stream(emu.path) as s:
        emu.wait_line(r"dmx 1 .*all 0")
        for level in (200, 17, 99):
            s[1:513] = bytes([level]) * 512
            assert emu.wait_line(r": 1-512=%d$" % level), emu.text()
        s[2:5] = [1, 2, 3]
        assert emu.wait_line(r": 2=1 3=2 4=3$"), emu.text()
        s.set({100: 7, 300: 8})
        assert emu.wait_line(r": 100=7 300=8$"), emu.text()
    # No message carried a part of a batch.
    _, lines = emu.levels()
    changes = [line.split(": ", 2)[2] for line in lines[1:]]
    assert changes == ["1-512=200", "1-512=17", "1-512=99", "2=1 3=2 4=3", "100=7 300=8"]


@pytest.mark.parametrize("bad, error", [
    (lambda s: s.__setitem__(0, 1), IndexError),
    (lambda s: s.__setitem__(513, 1), IndexError),
    (lambda s: s.__setitem__(1, 256), ValueError),
    (lambda s: s.__setitem__(1, -1), ValueError),
    (lambda s: s.__setitem__(slice(1, 4), (1, 2)), ValueError),
    (lambda s: s.__setitem__(slice(1, 4, 2), (1, 2)), ValueError),
    (lambda s: s.__setitem__(slice(0, 3), (1, 2, 3)), IndexError),
    (lambda s: s.__setitem__(slice(510, 514), (1, 2, 3, 4)), IndexError),
    (lambda s: s.__setitem__(slice(1, 3), (1, 300)), ValueError),
    (lambda s: s.__setitem__(slice(1, 3), "ab"), TypeError),
    (lambda s: s.__setitem__(slice(1, 3), (1, 2.0)), TypeError),
    (lambda s: s.set({1: 1, 513: 2}), IndexError),
    (lambda s: s.set({1: 1, 2: 256}), ValueError),
    (lambda s: s.__getitem__(0), IndexError),
])
def test_a_bad_level_or_slot_changes_nothing(emulator, bad, error):
    emu = emulator()
    with dmxusb.Stream(emu.path) as s:
        s[1:4] = (9, 9, 9)
        with pytest.raises(error):
            bad(s)
        assert s[1:5] == bytes([9, 9, 9, 0])


def test_input_through_wait_input_and_on_input(emulator):
    emu = emulator("--dmxin-rate", "50")
    with dmxusb.Stream(emu.path, input="all") as s:
        first = s.wait_input(timeout=5)
        assert first is not None, emu.text()
        assert first.sequence >= 1 and first.start_code == 0 and first.length == 514
        assert isinstance(first.slots, bytes) and len(first.slots) == 512
        second = s.wait_input(timeout=5)
        assert second.sequence > first.sequence
        # The emulator counts its frames in slot 1.
        assert second.slots[0] != first.slots[0]

        got = []
        done = threading.Event()

        def take(frame):
            got.append((frame.sequence, threading.get_ident()))
            if len(got) >= 5:
                done.set()

        s.on_input(take)
        assert done.wait(5), emu.text()
        s.on_input(None)
        calls = len(got)
        time.sleep(0.2)
        # Never called again once on_input(None) returned.
        assert len(got) == calls
        sequences = [q for q, _ in got]
        assert sequences == sorted(sequences) and len(set(sequences)) == len(sequences)
        # On the stream's thread, not this one.
        assert all(t != threading.get_ident() for _, t in got)
        assert s.stats.input_frames >= sequences[-1]


def test_wait_input_gives_none_when_nothing_comes(emulator):
    emu = emulator()
    with dmxusb.Stream(emu.path, input="off") as s:
        start = time.monotonic()
        assert s.wait_input(timeout=0.3) is None
        assert time.monotonic() - start >= 0.3
        with pytest.raises(ValueError):
            s.wait_input(timeout=-1)
    assert s.wait_input(timeout=1) is None


def test_the_gil_is_released_while_wait_input_waits(emulator):
    emu = emulator()
    with dmxusb.Stream(emu.path, input="off") as s:
        count = [0]
        stop = threading.Event()

        def counter():
            while not stop.is_set():
                count[0] += 1

        t = threading.Thread(target=counter)
        t.start()
        time.sleep(0.05)
        before = count[0]
        assert s.wait_input(timeout=1.0) is None
        during = count[0] - before
        stop.set()
        t.join()
    # Held, the GIL would let the counter run only at switch intervals
    # the waiting thread never gives.
    assert during > 10000


def test_a_callback_that_raises_is_shown_once_and_the_stream_goes_on(emulator, capfd):
    emu = emulator("--levels", "--dmxin-rate", "100")
    with dmxusb.Stream(emu.path) as s:
        calls = []

        def broken(frame):
            calls.append(frame.sequence)
            raise ZeroDivisionError("from the callback")

        s.on_input(broken)
        assert wait_for(lambda: s.callback_errors >= 5), emu.text()
        s[1] = 42
        assert emu.wait_levels({1: 42})[1] == 42
        assert s.state == "running"
        s.on_input(None)
        assert s.callback_errors == 0
        assert len(calls) >= 5
    err = capfd.readouterr().err
    assert err.count("ZeroDivisionError: from the callback") == 1, err
    assert "on_input callback raised" in err


def test_an_unplug_and_a_replug(emulator):
    emu = emulator("--levels", "--unplug-after", "0.6", "--replug-after", "0.6")
    with dmxusb.Stream(emu.path) as s:
        s[1] = 77
        assert emu.wait_levels({1: 77})[1] == 77
        assert wait_for(lambda: s.state == "lost", 5), emu.text()
        assert emu.wait_line("unplugged")
        s[2] = 88   # set while lost: carried after the replug
        assert wait_for(lambda: s.state == "running" and s.stats.reconnects >= 1, 10), emu.text()
        replug = [i for i, (_, line) in enumerate(emu.lines) if "replugged" in line][0]
        assert emu.wait_line(r"2=88", after=replug), emu.text()
        st = s.stats
        assert st.lost_count == 1 and st.reconnects == 1


def test_no_callback_is_kept_alive_past_close_or_removal(emulator):
    emu = emulator()

    def handed(stream):
        fn = lambda frame: None  # noqa: E731
        stream.on_input(fn)
        return weakref.ref(fn)

    with dmxusb.Stream(emu.path) as s:
        removed = handed(s)
        s.on_input(None)
        replaced = handed(s)
        s.on_input(lambda frame: None)
        closed = handed(s)
    collected_stream = dmxusb.Stream(emu.path)
    collected = handed(collected_stream)
    del collected_stream
    gc.collect()
    assert [removed(), replaced(), closed(), collected()] == [None] * 4


def test_a_collected_stream_stops_first(emulator):
    emu = emulator()
    s = dmxusb.Stream(emu.path)
    s.on_input(lambda frame: None)
    del s
    # The node is free at once: a stream still running would hold it (Busy).
    with dmxusb.Stream(emu.path) as again:
        assert again.state == "running"


def test_a_stream_dropped_by_its_own_callback_stops(emulator):
    emu = emulator("--dmxin-rate", "50")
    box = [dmxusb.Stream(emu.path)]
    dropped = threading.Event()

    def last_reference_goes(frame):
        if box:
            box.clear()   # the stream is freed here, on its own thread
            dropped.set()

    box[0].on_input(last_reference_goes)
    assert dropped.wait(5)

    def reopened():
        try:
            dmxusb.Stream(emu.path).close()
            return True
        except dmxusb.Busy:
            return False

    assert wait_for(reopened, 5)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_2000_open_close_cycles_keep_memory_and_descriptors_flat(emulator):
    emu = emulator()

    def cycles(n):
        for _ in range(n):
            s = dmxusb.Stream(emu.path, detect_ms=2000)
            assert s.state == "running"
            s[1] = 1
            s.on_input(lambda frame: None)
            s.close()

    cycles(200)
    rss, fds = rss_kib(), len(os.listdir("/proc/self/fd"))
    cycles(1800)
    grown = rss_kib() - rss
    assert len(os.listdir("/proc/self/fd")) == fds
    # A sanitizer's allocator keeps what is freed for a while.
    if not SANITIZER:
        # 512 bytes kept per cycle would be 900 KiB.
        assert grown < 512, "RSS grew by %d KiB over 1800 cycles" % grown


@pytest.mark.parametrize("timeout", [1e10, 1e300, float("inf"), 10 ** 400])
def test_a_timeout_beyond_a_day_is_no_bound(emulator, timeout):
    emu = emulator()
    with dmxusb.Stream(emu.path, input="off") as s:
        s.fade({1: 255}, 0.4)
        start = time.monotonic()
        assert s.wait_fades(timeout) is True
        assert time.monotonic() - start >= 0.3
        # Only the stream's end ends this wait.
        closer = threading.Timer(0.4, s.close)
        closer.start()
        start = time.monotonic()
        assert s.wait_input(timeout) is None
        assert time.monotonic() - start >= 0.3
        closer.join()


def test_close_inside_a_callback_closes_once_it_returns(emulator):
    emu = emulator("--dmxin-rate", "50")
    s = dmxusb.Stream(emu.path)
    seen = []
    done = threading.Event()

    def close_here(frame):
        if done.is_set():
            seen.append("called again")
            return
        s.close()
        seen.append(s.state)
        try:
            s.open()
        except dmxusb.Error as e:
            seen.append(type(e).__name__)
        done.set()

    s.on_input(close_here)
    assert done.wait(5)
    assert seen[:2] == ["stopped", "Error"]
    assert s.state == "stopped"
    s.open()
    assert s.state == "running"
    time.sleep(0.1)
    s.close()
    assert "called again" not in seen


def test_close_waits_only_for_the_call_in_progress(emulator):
    emu = emulator("--dmxin-rate", "50")
    with dmxusb.Stream(emu.path) as s:
        starts = []

        def slow(frame):
            starts.append(time.monotonic())
            time.sleep(0.3)

        s.on_input(slow)
        assert wait_for(lambda: len(starts) >= 2)
        began = time.monotonic()
        s.close()
        took = time.monotonic() - began
    # Frames kept coming while it waited: none was handed to the callback.
    assert len([t for t in starts if t > began]) <= 1
    assert took < 2.0


def test_stats_policy_is_named_from_the_start(emulator):
    emu = emulator()
    with dmxusb.Stream(emu.path) as s:
        assert s.stats.policy == "SCHED_OTHER"
    # Right after opening, before any frame: the policy in force.
    for _ in range(20):
        with dmxusb.Stream(emu.path, realtime=True) as s:
            st = s.stats
            assert st.policy == ("SCHED_OTHER" if st.realtime_refused else "SCHED_FIFO")
