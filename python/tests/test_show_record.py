"""dmxusb.record: the DMX USB PRO emulator's DMX input, and sACN and Art-Net
from a socket inside a private network namespace (loopback only, made here
with unshare -n), into show files read back with dmxusb.Show."""
import json
import os
import subprocess

import pytest

import dmxusb
from conftest import PYTHON, child_env
from test_bridge import SETUP, namespace_works

HERE = os.path.dirname(os.path.abspath(__file__))


def test_a_dmx_input_is_recorded_frame_by_frame_and_a_file_kept_unless_forced(emulator, tmp_path):
    emu = emulator("--dmxin-rate", "50")
    path = tmp_path / "in.dmxshow"
    summary = dmxusb.record(path, [("dmxin", emu.path)], 1.5)
    # A source's text is kept to its first 64 bytes.
    assert summary["file"] == str(path)
    assert summary["universes"] == [{"name": "dmxin:1", "source": emu.path[:64]}]
    assert 1.5 <= summary["duration_s"] < 3 and summary["bytes"] == os.path.getsize(path)
    assert not os.path.exists(str(path) + ".part")
    show = dmxusb.Show(path)
    assert show.complete and show.changes == summary["changes"]
    changes = list(show)
    # The emulator counts its frames in slot 1: each frame a change, none
    # lost nor repeated, in order.
    assert len(changes) >= 20, emu.text()
    counts = [levels[0] for _, _, levels in changes]
    assert all((b - a) % 256 == 1 for a, b in zip(counts, counts[1:])), counts
    times = [t for t, _, _ in changes]
    assert times == sorted(times) and 0 <= times[0] and times[-1] <= show.duration

    with pytest.raises(dmxusb.Error, match="exists"):
        dmxusb.record(path, [("dmxin", emu.path)], 0.2)
    assert dmxusb.Show(path).changes == show.changes
    dmxusb.record(path, [("dmxin", emu.path)], 0.3, force=True)
    assert dmxusb.Show(path).duration < 1


@pytest.mark.parametrize("sources, seconds, error", [
    ([], 1, ValueError),
    ([("sacn", 0)], 1, ValueError),
    ([("sacn", 64000)], 1, ValueError),
    ([("artnet", "128.0.0")], 1, ValueError),
    ([("artnet", 32768)], 1, ValueError),
    ([("dmx", "/dev/null")], 1, ValueError),
    (["sacn"], 1, ValueError),
    ([("sacn", 1)], 0, ValueError),
    ([("sacn", 1)], "1", TypeError),
])
def test_bad_sources_and_times_are_refused_before_anything_opens(tmp_path, sources, seconds, error):
    path = tmp_path / "bad.dmxshow"
    with pytest.raises(error):
        dmxusb.record(path, sources, seconds)
    assert not os.path.exists(path) and not os.path.exists(str(path) + ".part")


def test_an_interface_that_cannot_be_opened_raises_the_streams_exception(tmp_path):
    path = tmp_path / "none.dmxshow"
    with pytest.raises(dmxusb.Error) as e:
        dmxusb.record(path, [("dmxin", str(tmp_path / "ttyUSB9"))], 1)
    assert e.value.path == str(tmp_path / "ttyUSB9")
    assert not os.path.exists(path) and not os.path.exists(str(path) + ".part")


def test_sacn_and_artnet_are_recorded_in_order_in_a_namespace(tmp_path):
    if not namespace_works():
        pytest.skip("no network namespace here (unshare -n, ip from iproute2)")
    path = tmp_path / "net.dmxshow"
    r = subprocess.run(["unshare", "-n", "sh", "-c", SETUP + ' && exec "$0" "$1" "$2"', PYTHON,
                        os.path.join(HERE, "netns_record.py"), str(path)],
                       capture_output=True, text=True, env=child_env(), timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["sent"]
    assert [u["name"] for u in out["universes"]] == ["sacn:7", "artnet:0.0.1"]
    for u, order in ((0, 1), (1, -1)):
        seen = [levels for _, universe, levels in out["changes"] if universe == u]
        assert seen == [look[::order] for look in out["looks"]], out["changes"]
    assert out["summary"]["changes"] == len(out["changes"])
