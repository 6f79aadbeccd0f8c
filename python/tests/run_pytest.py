"""Runs pytest on the module's tests with the USB-serial driver stand-in.

    run_pytest.py [pytest arguments...]

The stand-in is configured once, when it is loaded: it models the node that
ROOT/node names, and conftest.py points that link at each emulator it starts.
So the interpreter is started again here with LD_PRELOAD, DMX_STANDIN_NODE
and DMX_STANDIN_TRACE set, in a folder of its own that is removed at the
end. pytest's "no tests collected" (exit 5) is a failure.

The build gives the paths in DMXUSB_PY_MODULE_DIR, DMXUSB_PY_DMXEMU,
DMXUSB_PY_STANDIN, DMXUSB_PY_SOURCE_DIR (and DMXUSB_PY_TOOL, dmxusb). In a
sanitizer build DMXUSB_PY_SANITIZER (address, thread) and DMXUSB_PY_PRELOAD
(its runtime, which the module needs loaded first) come too; the interpreter's
own objects live to its end by design, so leaks are not looked for.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

NO_TESTS_COLLECTED = 5


def main():
    standin = os.environ["DMXUSB_PY_STANDIN"]
    root = tempfile.mkdtemp(prefix="dmxusb-py-")
    env = dict(os.environ)
    env["DMXUSB_PY_ROOT"] = root
    runtime = env.get("DMXUSB_PY_PRELOAD", "")
    env["LD_PRELOAD"] = " ".join(p for p in (runtime, standin, env.get("LD_PRELOAD", "")) if p)
    # A sanitizer's report goes to a file: pytest's capture of standard error
    # would take it with the test that ends the process.
    log = os.path.join(root, "sanitizer")
    sanitizer = env.get("DMXUSB_PY_SANITIZER")
    if sanitizer:
        extra = {"address": ["detect_leaks=0", "verify_asan_link_order=0"], "thread": []}[sanitizer]
        for name in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
            # Later options win.
            env[name] = ":".join(p for p in [env.get(name, "")] + extra + ["log_path=" + log] if p)
    env["DMX_STANDIN_NODE"] = os.path.join(root, "node")
    env["DMX_STANDIN_TRACE"] = os.path.join(root, "trace")
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (env["DMXUSB_PY_MODULE_DIR"], env.get("PYTHONPATH", "")) if p)
    # Python's own bytecode cache would be written into the source tree.
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    try:
        rc = subprocess.call([sys.executable, "-m", "pytest"] + sys.argv[1:], env=env)
        reports = sorted(glob.glob(log + ".*"))
        for path in reports:
            with open(path) as f:
                sys.stderr.write(f.read())
        if reports and rc == 0:
            rc = 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if rc == NO_TESTS_COLLECTED:
        print("run_pytest.py: pytest collected no tests", file=sys.stderr)
        return 1
    return rc


if __name__ == "__main__":
    sys.exit(main())
