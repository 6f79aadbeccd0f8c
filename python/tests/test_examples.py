"""The examples in examples/python, each run as a program against the
emulator, and the README's example shown word for word."""
import json
import os
import re

from conftest import PYTHON, SOURCE_DIR, parse_summary, run_under_dmxemu

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "python")


def example(name):
    return os.path.join(EXAMPLES, name)


def levels_lines(stderr):
    return [line.split(": ", 2)[2] for line in stderr.splitlines() if re.match(r"dmxemu: dmx \d+", line)]


def test_the_chase_lights_each_slot_in_turn():
    r = run_under_dmxemu(["--levels"], [PYTHON, example("chase.py"), "@NODE@", "pro", "1.5"])
    assert r.returncode == 0, r.stderr
    assert re.search(r"^\d+ frames sent$", r.stdout, re.M)
    lit = []
    for change in levels_lines(r.stderr):
        lit += [int(item.split("=")[0]) for item in change.split() if item.endswith("=255")]
    # Each step one slot up, in order, 1 to 8 and round again.
    assert lit[:9] == [1, 2, 3, 4, 5, 6, 7, 8, 1], r.stderr


def test_the_chase_on_an_open_line():
    r = run_under_dmxemu(["--open"], [PYTHON, example("chase.py"), "@NODE@", "open", "1"])
    assert r.returncode == 0, r.stderr
    summary = parse_summary(r.stderr)
    assert summary["frames"] >= 20 and summary["cut"] == 0


def test_the_fade_takes_two_seconds_to_full():
    r = run_under_dmxemu(["--levels"], [PYTHON, example("fade.py"), "@NODE@"])
    assert r.returncode == 0, r.stderr
    m = re.search(r"^faded to \[255, 255, 255, 255\] in (\d+\.\d) s$", r.stdout, re.M)
    assert m and float(m.group(1)) >= 2.0, r.stdout
    changes = levels_lines(r.stderr)
    assert changes[-1].endswith("1-4=255") and len(changes) >= 10, changes


def test_the_input_monitor_prints_frames():
    r = run_under_dmxemu(["--dmxin-rate", "20"], [PYTHON, example("input_monitor.py"), "@NODE@", "1"])
    assert r.returncode == 0, r.stderr
    frames = re.findall(r"^(\d+)( \d+){8}$", r.stdout, re.M)
    assert len(frames) >= 5, r.stdout
    sequences = [int(q) for q, _ in frames]
    assert sequences == sorted(sequences)


def test_the_rdm_discovery_prints_labels_and_addresses(tmp_path):
    rig = tmp_path / "rig.json"
    rig.write_text(json.dumps([
        {"uid": "7FF0:00000001", "label": "wash left", "footprints": [4], "start_address": 17},
        {"uid": "7FF0:00000002", "label": "spot", "footprints": [9], "start_address": 101,
         "manufacturer": "Maker"},
    ]))
    r = run_under_dmxemu(["--rdm", str(rig)], [PYTHON, example("rdm_discovery.py"), "@NODE@"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["7FF0:00000001 'wash left' address 17 Testbench",
                                     "7FF0:00000002 'spot' address 101 Maker"]


def test_the_readme_shows_its_example_whole_and_it_lights_the_emulator():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    with open(example("readme.py")) as f:
        code = f.read()
    assert "```python\n" + code + "```\n" in readme
    r = run_under_dmxemu(["--levels"], [PYTHON, example("readme.py"), "@NODE@"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("slots 1-5: [255, 128, 64, 255, 255] frames sent:"), r.stdout
    assert levels_lines(r.stderr)[-1].endswith("4-5=255")
