"""dmxusb.Bridge from a dict, inside a private network namespace (loopback
only, made here with unshare -n), fed sACN from a Python socket on 127.0.0.1
and driving the DMX USB PRO emulator."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import dmxusb
from conftest import PYTHON, child_env

HERE = os.path.dirname(os.path.abspath(__file__))
SETUP = "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"


def namespace_works():
    try:
        return subprocess.run(["unshare", "-n", "sh", "-c", SETUP], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.skipif(not hasattr(dmxusb, "Bridge"), reason="built without nlohmann-json: no Bridge")
def test_a_bridge_from_a_dict_takes_sacn_from_a_socket(emulator):
    if not namespace_works():
        pytest.skip("no network namespace here (unshare -n, ip from iproute2)")
    emu = emulator("--levels")
    env = child_env(standin=True)
    r = subprocess.run(["unshare", "-n", "sh", "-c", SETUP + ' && exec "$0" "$1" "$2"', PYTHON,
                        os.path.join(HERE, "netns_bridge.py"), emu.path],
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["bad_config"][0] == "outputs[0].sacn" and "outputs[0].sacn: " in out["bad_config"][1]
    assert out["bad_reload"] == "allow[0]"
    assert out["running"] and out["stopped"]
    levels = emu.wait_levels({1: 255, 2: 128, 3: 39})
    assert (levels[1], levels[2], levels[3]) == (255, 128, 39), emu.text()
    kinds = [e["event"] for e in out["events"]]
    source = out["events"][kinds.index("source")]
    assert source["protocol"] == "sacn" and source["universe"] == 7 and source["name"] == "python test"
    assert source["cid"] == "12345678-9abc-4def-8123-456789abcdef" and source["output"] == emu.path
    assert isinstance(source["time"], float)
    lost = out["events"][kinds.index("source_lost")]
    assert lost["terminated"] is True
    reload = out["events"][kinds.index("reload")]
    assert reload["kept"] == [emu.path] or reload["restarted"] == [emu.path]
    stats = out["stats"]
    assert stats["datagrams"] >= 40 and stats["not_allowed"] == 0
    assert stats["output"]["device"] == emu.path and stats["output"]["batches"] >= 1
    assert stats["messages"] >= 1 and stats["policy"] in ("SCHED_FIFO", "SCHED_OTHER")


@pytest.mark.skipif(not hasattr(dmxusb, "Bridge"), reason="built without nlohmann-json: no Bridge")
@pytest.mark.parametrize("config, field", [
    ({"outputs": [{"device": "/dev/ttyUSB0", "kind": "pro", "sacn": 1, "rate": 99}]}, "outputs[0].rate"),
    ({"outputs": [{"device": "ttyUSB0", "kind": "pro", "sacn": 1}]}, "outputs[0].device"),
    ({"bind": "no address", "outputs": []}, "bind"),
    ({"outputs": [{"device": "/dev/ttyUSB0", "kind": "dmx", "sacn": 1}]}, "outputs[0].kind"),
    ({"nonsense": 1}, "nonsense"),
])
def test_a_bad_config_names_its_field(config, field):
    with pytest.raises(dmxusb.BadConfig) as e:
        dmxusb.Bridge(config)
    assert e.value.field == field and str(e.value).startswith(field + ": ")


HAS_BRIDGE = pytest.mark.skipif(not hasattr(dmxusb, "Bridge"), reason="built without nlohmann-json: no Bridge")


@HAS_BRIDGE
def test_a_bridge_with_nothing_to_run_starts_and_waits():
    # No output and no input: no socket is bound, so no namespace is needed.
    with dmxusb.Bridge({}) as bridge:
        assert bridge.running
        assert bridge.events(0.1) == []
        bridge.reload({"name": "still nothing"})
        # As the tool tells a reload from nothing to nothing.
        [reload] = bridge.events(0)
        assert (reload["event"], reload["added"], reload["removed"]) == ("reload", [], [])
        assert bridge.running
        json.dumps(bridge.stats)
    assert not bridge.running


@HAS_BRIDGE
@pytest.mark.parametrize("timeout", [None, 1e10, 1e300, float("inf")])
def test_events_waits_without_a_bound_and_takes_ctrl_c(timeout):
    with dmxusb.Bridge({}) as bridge:
        interrupt = threading.Timer(0.4, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        start = time.monotonic()
        interrupt.start()
        with pytest.raises(KeyboardInterrupt):
            bridge.events(timeout)
        waited = time.monotonic() - start
        interrupt.join()
    assert waited >= 0.3


@HAS_BRIDGE
@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_events_refuses_a_bad_timeout(timeout, error):
    with pytest.raises(error):
        dmxusb.Bridge({}).events(timeout)


FAILURES = """
import errno, os, resource, sys
import dmxusb
config = {"bind": "127.0.0.1", "outputs": [{"device": sys.argv[1], "kind": "pro", "sacn": 1}]}
with dmxusb.Bridge(config):
    try:
        dmxusb.Bridge(config).start()
    except dmxusb.Busy as e:
        print("busy", errno.errorcode[e.errno], e.kind, "in use by PID %d" % os.getpid() in str(e))
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
try:
    dmxusb.Bridge(config).start()
except dmxusb.NoResources as e:
    print("no resources", errno.errorcode[e.errno], e.kind)
"""


@HAS_BRIDGE
def test_the_bridges_failures_are_the_streams_exceptions(emulator):
    if not namespace_works():
        pytest.skip("no network namespace here (unshare -n, ip from iproute2)")
    emu = emulator()
    r = subprocess.run(["unshare", "-n", "sh", "-c", SETUP + ' && exec "$0" -c "$1" "$2"', PYTHON, FAILURES,
                        emu.path], capture_output=True, text=True, env=child_env(standin=True), timeout=120)
    assert r.stdout.splitlines() == ["busy EADDRINUSE address in use True", "no resources EMFILE resources"], \
        r.stdout + r.stderr
