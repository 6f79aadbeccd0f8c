"""The Python module's benchmark: OPEN DMX USB timing through Python beside
the C++ stream and a plain time.sleep loop, idle and with every core busy,
through the same driver stand-in and DMX512 receiver (dmxemu --open); the
CPU of the Python side; the cost of one s[1:513] = ... call.

    python3 bench/python_bench.py BUILD_DIR [--seconds N] [--rounds R] [--variants a,b,...]

BUILD_DIR is a build with ENTTEC_BUILD_BENCH=ON (stream_setter, dmxemu, the
module). Loaded: stress-ng --cpu N (Debian's stress-ng) for the run, N the CPUs
this process may run on (its affinity, as nproc counts them), printed first.
Each run gives break and mark (min, p50, p99 as the receiver saw them, and
their overshoot over 176 us and 16 us), cut frames and frames; the Python
and C++ streams also their main thread's and whole process's CPU. With
--rounds R the variants run R times each, in turn (python, C++, python, ...),
so that what else runs on the machine weighs on both alike; the last lines
give each variant's median over the rounds of its p50 and p99, and its cut
frames in all.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BREAK_US, MAB_US = 176, 16


def run(build, program, seconds, realtime):
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    commands = {
        "python-stream": [python, os.path.join(HERE, "python_stream_load.py"), "@NODE@", str(seconds)],
        "cpp-stream": [os.path.join(build, "bench", "stream_setter"), "@NODE@", str(seconds)],
        "python-sleep": [python, os.path.join(HERE, "python_sleep_loop.py"), "@NODE@", str(seconds)],
    }
    command = commands[program] + (["realtime"] if realtime else [])
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    with tempfile.TemporaryDirectory() as tmp:
        summary = os.path.join(tmp, "summary")
        r = subprocess.run([os.path.join(build, "testbench", "dmxemu"), "--open", "--summary", summary, "--"]
                           + command, capture_output=True, text=True, env=env, timeout=seconds + 120)
        if r.returncode != 0:
            raise RuntimeError("%s: exit %d: %s" % (program, r.returncode, r.stderr[-2000:]))
        figures = json.loads(r.stdout.strip().splitlines()[-1])
        with open(summary) as f:
            figures["receiver"] = parse_summary(f.read())
    return figures


def parse_summary(text):
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        if key in ("frames", "cut"):
            out[key] = int(value)
        elif key == "fps":
            out[key] = float(value)
        elif key in ("break_us", "mab_us") and value != "-":
            words = value.split()
            out[key] = {words[i]: float(words[i + 1]) for i in range(0, len(words), 2)}
        elif key == "faults":
            out[key] = value
    return out


def cost(build):
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    r = subprocess.run([os.path.join(build, "testbench", "dmxemu"), "--open", "--", python,
                        os.path.join(HERE, "python_stream_load.py"), "--cost", "@NODE@"],
                       capture_output=True, text=True, env=env, timeout=300)
    return json.loads(r.stdout.strip().splitlines()[-1])


def row(variant, f):
    rx = f["receiver"]
    b, m = rx["break_us"], rx["mab_us"]
    cpu = ("  main %.2f %% process %.2f %%" % (f["main_thread_cpu_pct"], f["process_cpu_pct"])
           if "process_cpu_pct" in f else "  main %.2f %%" % f["main_thread_cpu_pct"])
    return ("%-26s frames %5d cut %3d  break p50 %6.1f p99 %6.1f (+%5.1f)  mark p50 %5.1f p99 %6.1f (+%5.1f)%s%s"
            % (variant, rx["frames"], rx["cut"], b["median"], b["p99"], b["p99"] - BREAK_US, m["median"], m["p99"],
               m["p99"] - MAB_US, cpu, "  " + f.get("policy", "") if "policy" in f else ""))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--variants", default="")
    a = p.parse_args()
    loads = ("idle", "loaded")
    programs = [("python-stream", False), ("cpp-stream", False), ("python-stream", True), ("cpp-stream", True),
                ("python-sleep", False)]
    wanted = set(v for v in a.variants.split(",") if v)
    # The CPUs this process may run on (as nproc counts them), not the
    # machine's: under taskset -c 0-3 the load is 4 workers on those 4.
    cpus = len(os.sched_getaffinity(0))
    print("nproc %d (the CPUs it may run on; loaded runs start as many stress-ng workers), load average %s"
          % (cpus, open("/proc/loadavg").read().split()[:3]))
    results = {}
    for load in loads:
        stress = None
        if load == "loaded" and any(v.endswith("loaded") for v in wanted or ["loaded"]):
            if not shutil.which("stress-ng"):
                sys.exit("python_bench.py: loaded runs need stress-ng (Debian: stress-ng)")
            stress = subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--timeout", "0"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)
        try:
            for _ in range(a.rounds):
                for program, realtime in programs:
                    variant = "%s%s-%s" % (program, "-fifo" if realtime else "", load)
                    if wanted and variant not in wanted:
                        continue
                    before = open("/proc/loadavg").read().split()[0]
                    f = run(a.build, program, a.seconds, realtime)
                    f["load_before"] = before
                    results.setdefault(variant, []).append(f)
                    print(row(variant, f) + "  load " + before, flush=True)
        finally:
            if stress:
                stress.terminate()
                stress.wait()
    for variant, runs in results.items():
        def median(key, stat):
            values = sorted(r["receiver"][key][stat] for r in runs)
            return values[len(values) // 2] if len(values) % 2 else sum(values[len(values) // 2 - 1:][:2]) / 2
        print("%-26s %d runs: break p50 %.1f p99 %.1f (+%.1f), mark p50 %.1f p99 %.1f (+%.1f), cut %d of %d"
              % (variant, len(runs), median("break_us", "median"), median("break_us", "p99"),
                 median("break_us", "p99") - BREAK_US, median("mab_us", "median"), median("mab_us", "p99"),
                 median("mab_us", "p99") - MAB_US, sum(r["receiver"]["cut"] for r in runs),
                 sum(r["receiver"]["frames"] for r in runs)))
    if not wanted or "cost" in wanted:
        c = cost(a.build)
        results["cost"] = c
        print("s[1:513] = bytes: %.0f ns (statement %.0f ns), bytearray %.0f ns, list of ints %.0f ns; "
              "s[1] = 7: %.0f ns" % (c["bytes_ns"], c["statement_bytes_ns"], c["bytearray_ns"], c["list_ns"],
                                     c["one_slot_ns"]))
    print(json.dumps(results))


if __name__ == "__main__":
    main()
