"""dmxusb.Rdm against the emulator's RDM responders, with the answers held
against what `dmxusb rdm ... --json` gives on the same line."""
import json
import subprocess

import pytest

import dmxusb
from conftest import TOOL, child_env

RESPONDERS = [
    {"uid": "7FF0:00000001", "manufacturer": "Maker One", "model": "Par 7", "label": "stage left",
     "footprints": [3, 7], "personality": 2, "start_address": 10},
    {"uid": "7FF0:00000002", "manufacturer": "Maker One", "model": "Dimmer", "footprints": [1],
     "start_address": 200},
    {"uid": "1234:ABCDEF01", "manufacturer": "Other", "footprints": [0]},
]


@pytest.fixture
def rig(emulator, tmp_path):
    path = tmp_path / "responders.json"
    path.write_text(json.dumps(RESPONDERS))
    return emulator("--rdm", str(path))


def tool(*args):
    """dmxusb's JSON for the same request (after the module let the node go)."""
    r = subprocess.run([TOOL] + list(args) + ["--json"], capture_output=True, text=True, env=child_env(),
                       timeout=60)
    return json.loads(r.stdout)


def test_discover_finds_every_responder_with_the_tools_keys(rig):
    with dmxusb.Stream(rig.path) as s:
        found = dmxusb.Rdm(s).discover()
        assert s.state == "running"
    assert [d["uid"] for d in found] == ["1234:ABCDEF01", "7FF0:00000001", "7FF0:00000002"]
    first = found[1]
    assert (first["manufacturer"], first["model"], first["start_address"], first["footprint"],
            first["personality"], first["personality_count"]) == ("Maker One", "Par 7", 10, 7, 2, 2)
    # A responder without slots has no start address.
    assert found[0]["start_address"] is None and found[0]["footprint"] == 0
    if TOOL:
        assert found == tool("rdm", "discover", rig.path)


@pytest.mark.parametrize("pid, name", [
    ("DEVICE_INFO", "DEVICE_INFO"), (0x00F0, "DMX_START_ADDRESS"), ("device_label", "DEVICE_LABEL"),
    ("DMX_PERSONALITY", "DMX_PERSONALITY"), ("SUPPORTED_PARAMETERS", "SUPPORTED_PARAMETERS"),
])
def test_get_gives_what_the_tool_gives(rig, pid, name):
    uid = "7FF0:00000001"
    with dmxusb.Stream(rig.path) as s:
        got = dmxusb.Rdm(s).get(uid, pid)
    if name == "DEVICE_INFO":
        assert got["start_address"] == 10 and got["footprint"] == 7
    else:
        assert got["uid"] == uid and got["name"] == name and "value" in got
    if TOOL:
        assert got == tool("rdm", "get", rig.path, uid, name)


def test_set_identify_and_address(rig):
    uid = "7FF0:00000002"
    with dmxusb.Stream(rig.path) as s:
        rdm = dmxusb.Rdm(s, wait_ms=100)
        rdm.address(uid, 300)
        assert rdm.get(uid, "DMX_START_ADDRESS")["value"] == 300
        rdm.identify(uid, True)
        assert rdm.get(uid, "IDENTIFY_DEVICE")["value"] is True
        answer = rdm.set(uid, "DEVICE_LABEL", b"front")
        assert (answer["name"], answer["value"]) == ("DEVICE_LABEL", "front")
        assert rdm.get(uid, "DEVICE_LABEL")["value"] == "front"
        with pytest.raises(ValueError):
            rdm.address(uid, 513)


def test_rdm_failures(rig, emulator):
    with dmxusb.Stream(rig.path) as s:
        rdm = dmxusb.Rdm(s, wait_ms=20)
        with pytest.raises(dmxusb.RdmNack) as nack:
            rdm.get("7FF0:00000001", 0x8123)
        assert nack.value.reason == "unknown PID" and nack.value.nack_reason == 0
        assert nack.value.uid == "7FF0:00000001" and nack.value.pid == 0x8123
        with pytest.raises(dmxusb.RdmNoResponse) as silent:
            rdm.get("7FF0:0000CAFE", "DEVICE_INFO")
        assert "no response within 20 ms" in str(silent.value)
        for bad in ("7FF0-1", "7FF0:1234567890"):
            with pytest.raises(ValueError):
                rdm.get(bad, "DEVICE_INFO")
        with pytest.raises(ValueError):
            rdm.get("7FF0:00000001", "NO_SUCH_PID")
    # Its stream stopped: nothing can be sent.
    with pytest.raises(dmxusb.RdmError) as stopped:
        rdm.get("7FF0:00000001", "DEVICE_INFO")
    assert type(stopped.value) is dmxusb.RdmError
    line = emulator(kind="open")
    with dmxusb.Stream(line.path, kind="open") as s:
        with pytest.raises(ValueError):
            dmxusb.Rdm(s)


def test_an_incomplete_discovery_raises_with_what_it_found(emulator, tmp_path):
    many = [{"uid": "7A70:%08X" % (i * 7919 + 1)} for i in range(200)]
    path = tmp_path / "many.json"
    path.write_text(json.dumps(many))
    emu = emulator("--rdm", str(path))
    with dmxusb.Stream(emu.path) as s:
        rdm = dmxusb.Rdm(s)
        with pytest.raises(dmxusb.RdmIncomplete) as e:
            rdm.discover(limit=1)
        assert isinstance(e.value, dmxusb.Error)
        assert e.value.reason == "time bound" and e.value.requests > 0
        assert e.value.unresolved == [] and "incomplete (time bound)" in str(e.value)
        uids = {r["uid"] for r in many}
        assert len(e.value.found) < len(many) and all(f["uid"] in uids for f in e.value.found)
        partial = rdm.discover(limit=1, allow_incomplete=True)
        assert isinstance(partial, list) and len(partial) < len(many)
        for bad, error in [(0.5, ValueError), (3601, ValueError), ("1", TypeError)]:
            with pytest.raises(error):
                rdm.discover(limit=bad)


def test_discover_on_a_closed_stream_is_not_sent(rig):
    s = dmxusb.Stream(rig.path)
    rdm = dmxusb.Rdm(s)
    s.close()
    with pytest.raises(dmxusb.RdmError) as e:
        rdm.discover()
    assert type(e.value) is dmxusb.RdmError and "not sent: the stream" in str(e.value)
    assert "is not running" in str(e.value)


@pytest.mark.parametrize("pid, value, data, shown", [
    ("DEVICE_LABEL", "two  words", "74776F2020776F726473", "two  words"),
    ("DEVICE_LABEL", b"raw", "726177", "raw"),
    ("DMX_START_ADDRESS", 300, "012C", 300),
    ("DMX_START_ADDRESS", "301", "012D", 301),
    ("IDENTIFY_DEVICE", True, "01", True),
    ("IDENTIFY_DEVICE", "off", "00", False),
    ("DMX_PERSONALITY", 1, "01", None),
])
def test_set_takes_the_value_as_the_tool_does(rig, pid, value, data, shown):
    uid = "7FF0:00000001"
    with dmxusb.Stream(rig.path) as s:
        answer = dmxusb.Rdm(s, wait_ms=100).set(uid, pid, value)
    assert answer["name"] == pid and answer.get("value") == shown
    if TOOL and not isinstance(value, bytes):
        words = value if isinstance(value, str) else ("on" if value else "off") if isinstance(value, bool) \
            else str(value)
        r = subprocess.run([TOOL, "rdm", "set", rig.path, uid, pid] + words.split() + ["--json"],
                           capture_output=True, text=True, env=child_env(), timeout=60)
        if pid != "DEVICE_LABEL":
            assert json.loads(r.stdout) == answer, r.stderr


@pytest.mark.parametrize("pid, value, error", [
    ("DMX_START_ADDRESS", 513, ValueError),
    ("DMX_START_ADDRESS", "front", ValueError),
    ("IDENTIFY_DEVICE", "maybe", ValueError),
    ("DEVICE_LABEL", "x" * 33, ValueError),
    ("DEVICE_INFO", 1, ValueError),
    ("DEVICE_LABEL", 1.5, TypeError),
])
def test_set_refuses_a_value_the_pid_does_not_take(rig, pid, value, error):
    with dmxusb.Stream(rig.path) as s:
        with pytest.raises(error):
            dmxusb.Rdm(s).set("7FF0:00000001", pid, value)


def test_two_responders_with_one_uid_end_the_discovery_unresolved(emulator, tmp_path):
    twins = [{"uid": "7FF0:00000010"}, {"uid": "7FF0:00000010", "shared_uid": True}, {"uid": "7FF0:00000020"}]
    path = tmp_path / "twins.json"
    path.write_text(json.dumps(twins))
    emu = emulator("--rdm", str(path))
    with dmxusb.Stream(emu.path) as s:
        with pytest.raises(dmxusb.RdmIncomplete) as e:
            dmxusb.Rdm(s).discover()
    assert e.value.reason == "unresolved collisions"
    assert {"lower": "7FF0:00000010", "upper": "7FF0:00000010"} in e.value.unresolved
    shared = {f["uid"]: f["shared"] for f in e.value.found}
    assert shared == {"7FF0:00000010": True, "7FF0:00000020": False}
    if TOOL:
        doc = tool("rdm", "discover", emu.path)
        assert (doc["incomplete"], doc["unresolved"], doc["responders"]) == \
            (e.value.reason, e.value.unresolved, e.value.found)


def test_a_get_answered_without_data_is_malformed_not_a_value(emulator, tmp_path):
    path = tmp_path / "empty.json"
    path.write_text(json.dumps([{"uid": "7FF0:00000001", "behaviour": "empty"}]))
    emu = emulator("--rdm", str(path))
    with dmxusb.Stream(emu.path) as s:
        with pytest.raises(dmxusb.RdmError) as e:
            dmxusb.Rdm(s).get("7FF0:00000001", "DMX_START_ADDRESS")
    assert type(e.value) is dmxusb.RdmError and e.value.reason == "malformed"
    assert "malformed answer: no data where its value needs some" in str(e.value)
