"""The interpreter's exit while a daemon thread is inside the module (a
stream being opened and closed, a discovery, a bridge's reload): it must end
with status 0 every time, never abort in C++."""
import concurrent.futures
import os
import subprocess
import textwrap

import pytest

import dmxusb
from conftest import DMXEMU, PYTHON, child_env
from test_bridge import SETUP, namespace_works

RUNS = 50

STREAM = """
    import sys, threading, time, dmxusb
    def loop():
        while True:
            dmxusb.Stream(sys.argv[1]).close()
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5)
"""

DISCOVER = """
    import sys, threading, time, dmxusb
    rdm = dmxusb.Rdm(dmxusb.Stream(sys.argv[1]))
    def loop():
        while True:
            rdm.discover()
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5)
"""

RELOAD = """
    import sys, threading, time, dmxusb
    config = {"bind": "127.0.0.1", "outputs": [{"device": sys.argv[1], "kind": "pro", "sacn": 1}]}
    bridge = dmxusb.Bridge(config)
    bridge.start()
    def loop():
        n = 0
        while True:
            n += 1
            bridge.reload(dict(config, name="reload %d" % n))
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.5)
"""


def run_once(script, in_namespace):
    env = child_env()
    env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    command = [PYTHON, "-c", textwrap.dedent(script), "@NODE@"]
    if in_namespace:
        command = ["unshare", "-n", "sh", "-c", SETUP + ' && exec "$@"', "sh"] + command
    r = subprocess.run([DMXEMU, "--rdm-consecutive", "3", "--"] + command, capture_output=True, text=True,
                       env=env, timeout=120)
    return r.returncode, r.stderr


@pytest.mark.parametrize("name, script", [("stream", STREAM), ("discover", DISCOVER), ("reload", RELOAD)])
def test_exit_with_a_daemon_thread_inside_the_module_is_clean(name, script):
    in_namespace = name == "reload"
    if in_namespace and not hasattr(dmxusb, "Bridge"):
        pytest.skip("built without nlohmann-json: no Bridge")
    if in_namespace and not namespace_works():
        pytest.skip("no network namespace here (unshare -n, ip from iproute2)")
    runs = RUNS
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_once(script, in_namespace), range(runs)))
    failed = [(rc, err[-2000:]) for rc, err in results if rc != 0 or "terminate called" in err]
    assert failed == [], "%d of %d runs failed; the first: %r" % (len(failed), runs, failed[0])
