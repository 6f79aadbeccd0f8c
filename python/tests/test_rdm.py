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
