"""dmxusb.list_interfaces against the emulator's sysfs layout, with the keys
and values of `dmxusb list --json`."""
import json
import os
import subprocess

import dmxusb
from conftest import TOOL, child_env


def tool_list(discovery, *args):
    # With this process's driver stand-in, so that the node answers the
    # low-latency request as it does here.
    env = child_env(standin=True)
    env.update(discovery)
    r = subprocess.run([TOOL, "list", "--json"] + list(args), capture_output=True, text=True, env=env,
                       timeout=60)
    return json.loads(r.stdout)


def test_list_and_probe_give_what_the_tool_gives(emulator, tmp_path):
    emu = emulator("--sysfs", str(tmp_path / "tree"))
    sysfs, dev = emu.discovery["DMXUSB_SYSFS"], emu.discovery["DMXUSB_DEV"]
    listed = dmxusb.list_interfaces(sysfs=sysfs, dev=dev)
    assert len(listed) == 1
    node = listed[0]
    assert node["ftdi"] is True and node["manufacturer"] == "ENTTEC" and node["product"] == "DMX USB PRO"
    assert node["node"] == os.path.join(dev, "ttyUSB0") and "answers" not in node
    probed = dmxusb.list_interfaces(probe=True, sysfs=sysfs, dev=dev)
    assert probed[0]["answers"] is True
    assert probed[0]["info"]["serial"] == "1234AB09" and probed[0]["info"]["kind"] == "pro"
    # The environment stands in for the arguments, as for dmxusb.
    os.environ.update(emu.discovery)
    try:
        assert dmxusb.list_interfaces() == listed
    finally:
        for name in emu.discovery:
            del os.environ[name]
    if TOOL:
        assert listed == tool_list(emu.discovery)
        assert probed == tool_list(emu.discovery, "--probe")


def test_a_silent_node_is_probed_as_no_answer(emulator, tmp_path):
    emu = emulator("--silent", "--sysfs", str(tmp_path / "tree"))
    probed = dmxusb.list_interfaces(probe=True, sysfs=emu.discovery["DMXUSB_SYSFS"],
                                    dev=emu.discovery["DMXUSB_DEV"])
    assert (probed[0]["answers"], probed[0]["reason"]) == (False, "no answer")
    assert "info" not in probed[0]
    assert dmxusb.list_interfaces(sysfs=str(tmp_path / "nothing"), dev=str(tmp_path)) == []


def test_strings_that_are_no_utf8_come_replaced(emulator, tmp_path):
    emu = emulator("--sysfs", str(tmp_path / "tree"))
    sysfs, dev = emu.discovery["DMXUSB_SYSFS"], emu.discovery["DMXUSB_DEV"]
    products = [os.path.join(d, "product") for d, _, files in os.walk(sysfs) if "product" in files]
    assert products
    for path in products:
        with open(path, "wb") as f:
            f.write(b"\xffPRO\x1b]0;pwned\x07\n")
    listed = dmxusb.list_interfaces(sysfs=sysfs, dev=dev)
    assert listed[0]["product"] == "\ufffdPRO\x1b]0;pwned\x07"
    if TOOL:
        assert listed == tool_list(emu.discovery)
