"""Fixtures of the module's tests: the project's emulator (dmxemu) serving a
DMX USB PRO or an OPEN DMX USB line, with this interpreter's driver stand-in
following it (see run_pytest.py)."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.environ.get("DMXUSB_PY_ROOT")
DMXEMU = os.environ.get("DMXUSB_PY_DMXEMU")
SOURCE_DIR = os.environ.get("DMXUSB_PY_SOURCE_DIR")
MODULE_DIR = os.environ.get("DMXUSB_PY_MODULE_DIR")
TOOL = os.environ.get("DMXUSB_PY_TOOL")
# "address" or "thread" in a sanitizer build.
SANITIZER = os.environ.get("DMXUSB_PY_SANITIZER", "")
TRACE = os.path.join(ROOT, "trace") if ROOT else None
LEVELS_LINE = re.compile(r"^dmxemu: dmx [0-9]+( \([0-9]+ slots\))?( start code 0x[0-9A-F]+)?: ")
STANDIN_VARS = ("LD_PRELOAD", "DMX_STANDIN_NODE", "DMX_STANDIN_TRACE", "DMX_STANDIN_FAIL")


def pytest_configure(config):
    if not ROOT or not DMXEMU:
        pytest.exit("run these tests through ctest (python_* tests) or python/tests/run_pytest.py, "
                    "which give the interpreter the driver stand-in", returncode=2)


def child_env(standin=False):
    """The environment of a child process: the module on its path, and the
    stand-in only when asked (dmxemu gives its command its own)."""
    env = dict(os.environ)
    if not standin:
        for name in STANDIN_VARS[1:]:
            env.pop(name, None)
        # What else is preloaded (a sanitizer's runtime) stays.
        kept = [p for p in env.get("LD_PRELOAD", "").split() if p != os.environ.get("DMXUSB_PY_STANDIN")]
        if kept:
            env["LD_PRELOAD"] = " ".join(kept)
        else:
            env.pop("LD_PRELOAD", None)
    return env


class Emulator:
    """dmxemu serving one interface under a dev root of its own; `path` is its
    stable by-id link, which this process's stand-in follows."""

    def __init__(self, args, kind):
        self.kind = kind
        self.devroot = tempfile.mkdtemp(dir=ROOT, prefix="dev-")
        self.summary_path = os.path.join(self.devroot, "summary")
        cmd = [DMXEMU, "--dev-root", self.devroot]
        if kind == "open":
            # The stand-in of this process writes the trace; dmxemu reads it
            # when it is stopped.
            open(TRACE, "w").close()
            cmd += ["--open", "--trace", TRACE, "--summary", self.summary_path]
        cmd += list(args)
        self.lines = []          # (monotonic seconds, line) of its standard error
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=child_env(), text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path:
            self.proc.kill()
            raise RuntimeError("dmxemu gave no node: " + self.proc.stderr.read())
        # With --sysfs: DMXUSB_SYSFS=... DMXUSB_DEV=... for discovery.
        self.discovery = {}
        if "--sysfs" in args:
            for word in self.proc.stdout.readline().split():
                name, _, value = word.partition("=")
                self.discovery[name] = value
        link = os.path.join(ROOT, "node")
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(self.path, tmp)
        os.replace(tmp, link)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._cv:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self._cv.notify_all()

    def wait_line(self, pattern, timeout=10.0, after=0):
        """The first line from index `after` on that matches `pattern` (a
        regular expression), waited for at most `timeout` seconds; None."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                for _, line in self.lines[after:]:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)

    def levels(self):
        """The DMX USB PRO's universe as its --levels lines built it up: a list
        of 513 levels (index = slot; [0] unused), and the lines taken."""
        levels = [0] * 513
        with self._cv:
            lines = [line for _, line in self.lines if LEVELS_LINE.match(line)]
        for line in lines:
            for item in line.split(": ", 2)[2].split():
                if "=" not in item:
                    continue
                where, _, level = item.partition("=")
                first, _, last = where.partition("-")
                for slot in range(int(first), int(last or first) + 1):
                    levels[slot] = int(level)
        return levels, lines

    def wait_levels(self, expected, timeout=10.0):
        """Waits until the universe has every {slot: level} of `expected`;
        the universe (a list as levels() gives it) either way."""
        end = time.monotonic() + timeout
        while True:
            levels, _ = self.levels()
            if all(levels[k] == v for k, v in expected.items()) or time.monotonic() > end:
                return levels
            with self._cv:
                self._cv.wait(0.05)

    def text(self):
        with self._cv:
            return "\n".join(line for _, line in self.lines)

    def stop(self):
        """Stops dmxemu; for an OPEN line, the receiver's summary as a dict."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=10)
        if self.kind == "open" and os.path.exists(self.summary_path):
            with open(self.summary_path) as f:
                return parse_summary(f.read())
        return None


def parse_summary(text):
    """The receiver's summary (dmxemu --open) as a dict: ints, floats, and
    for break_us / mab_us a dict of min, median, p99, max."""
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        if key in ("frames", "cut", "last_slots"):
            out[key] = int(value)
        elif key == "fps":
            out[key] = float(value)
        elif key in ("break_us", "mab_us") and value != "-":
            words = value.split()
            out[key] = {words[i]: float(words[i + 1]) for i in range(0, len(words), 2)}
        elif key == "last_first_slots" and value != "-":
            out[key] = [int(v) for v in value.split()]
        elif key == "faults":
            words = value.split()
            out[key] = {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}
    return out


def open_frames(trace=None):
    """The OPEN DMX USB frames of the stand-in's trace: (ns the first byte
    went on the wire, bytes from the start code on), in order."""
    frames = []
    with open(trace or TRACE) as f:
        for line in f:
            if not line.startswith("Write "):
                continue
            words = line.split()
            tx = next((int(w[3:]) for w in words if w.startswith("tx=")), None)
            data = bytes(int(w, 16) for w in words[3:] if "=" not in w and len(w) == 2)
            if tx is not None and len(data) > 1:
                frames.append((tx, data))
    return frames


@pytest.fixture
def emulator():
    """start(*dmxemu_options, kind="pro"): an Emulator; all stopped at the end."""
    started = []

    def start(*args, kind="pro"):
        emu = Emulator(args, kind)
        started.append(emu)
        return emu

    yield start
    for emu in started:
        emu.stop()


def run_under_dmxemu(options, command, timeout=60):
    """Runs `command` (a list; @NODE@ in it is the node) under a dmxemu of its
    own, with the module on its path; the CompletedProcess."""
    return subprocess.run([DMXEMU] + list(options) + ["--"] + list(command), env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


PYTHON = sys.executable
