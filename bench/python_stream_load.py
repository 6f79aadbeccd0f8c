"""Python side of the Python benchmark: an OPEN DMX USB stream of the module
(rate 40, break 176 us, mark 16 us, 512 slots) while this script sets all
512 slots 44 times a second; prints one JSON object.
    python_stream_load.py NODE SECONDS [realtime]
    python_stream_load.py --cost NODE      (the cost of one s[1:513] = ...)"""
import json
import resource
import sys
import time
import timeit

import dmxusb


def drive(node, seconds, realtime):
    with dmxusb.Stream(node, kind="open", realtime=realtime) as s:
        period = 1 / 44
        start = time.monotonic()
        cpu0, wall0 = time.thread_time(), time.monotonic()
        usage0 = resource.getrusage(resource.RUSAGE_SELF)
        sets, deadline = 0, start
        while time.monotonic() - start < seconds:
            s[1:513] = bytes([sets & 0xFF]) * 512
            sets += 1
            deadline += period
            time.sleep(max(0.0, deadline - time.monotonic()))
        wall = time.monotonic() - wall0
        main_cpu = time.thread_time() - cpu0
        usage = resource.getrusage(resource.RUSAGE_SELF)
        process_cpu = (usage.ru_utime - usage0.ru_utime) + (usage.ru_stime - usage0.ru_stime)
        st = s.stats
    print(json.dumps({"program": "python-stream", "sets": sets, "sets_per_s": sets / wall,
                      "main_thread_cpu_pct": 100 * main_cpu / wall,
                      "process_cpu_pct": 100 * process_cpu / wall,
                      "frames_sent": st.frames_sent, "late_frames": st.late_frames,
                      "policy": "SCHED_FIFO" if st.policy == 1 else "SCHED_OTHER"}))


def cost(node):
    with dmxusb.Stream(node, kind="open") as s:
        levels = bytes(range(256)) * 2
        ints = list(levels)
        out = {"program": "cost"}
        for name, value in (("bytes", levels), ("bytearray", bytearray(levels)), ("list", ints)):
            timer = timeit.Timer(lambda v=value: s.__setitem__(slice(1, 513), v))
            runs = [min(timer.repeat(repeat=5, number=20000)) / 20000 * 1e9 for _ in range(3)]
            out[name + "_ns"] = min(runs)
        syntax = timeit.Timer("s[1:513] = levels", globals={"s": s, "levels": levels})
        out["statement_bytes_ns"] = min(syntax.repeat(repeat=5, number=20000)) / 20000 * 1e9
        one = timeit.Timer("s[1] = 7", globals={"s": s})
        out["one_slot_ns"] = min(one.repeat(repeat=5, number=20000)) / 20000 * 1e9
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1] == "--cost":
        cost(sys.argv[2])
    else:
        drive(sys.argv[1], float(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "realtime")
