"""Every exception class of a stream, each from a real cause."""
import errno
import os
import subprocess
import textwrap

import pytest

import dmxusb
from conftest import PYTHON, SANITIZER, child_env

STREAM_ERRORS = ["BadOptions", "RateTooHigh", "AlreadyOpen", "NoSuchNode", "PermissionDenied", "NoResources",
                 "NotATerminal", "OpenFailed", "NoAnswer", "Busy"]


def test_every_error_class_is_an_error():
    for name in STREAM_ERRORS + ["BadConfig", "RdmError", "RdmNoResponse", "RdmNack"]:
        cls = getattr(dmxusb, name)
        assert issubclass(cls, dmxusb.Error) and cls.__doc__, name
    assert issubclass(dmxusb.RdmNack, dmxusb.RdmError)
    assert issubclass(dmxusb.RdmNoResponse, dmxusb.RdmError)


@pytest.mark.parametrize("options, field, text", [
    ({"rate": 0}, "rate", "rate=0 (1 to 40 messages a second"),
    ({"rate": 41}, "rate", "rate=41"),
    ({"slots": 513}, "slots", "slots=513 (1 to 512)"),
    ({"detect_ms": 10}, "detect_ms", "detect_ms=10 (50 to 10000)"),
    ({"break_us": 100}, "break_us", "break_us=100 (176 for a DMX USB PRO"),
    ({"kind": "dmx"}, "kind", "kind='dmx' (\"pro\" or \"open\")"),
    ({"input": "some"}, "input", "input='some'"),
    ({"kind": "open", "break_us": 91}, "break_us", "break_us=91 (92 to 1000)"),
    ({"kind": "open", "output": False}, "output", "output=False"),
])
def test_bad_options_name_the_keyword(emulator, options, field, text):
    emu = emulator()
    with pytest.raises(dmxusb.BadOptions) as e:
        dmxusb.Stream(emu.path, **options)
    assert e.value.field == field and e.value.path == emu.path
    assert text in str(e.value) and str(e.value).startswith(emu.path + ": bad options")
    # Nothing was opened: the node is free.
    with dmxusb.Stream(emu.path):
        pass


def test_rate_too_high_gives_the_most_the_frame_holds(emulator):
    emu = emulator(kind="open")
    with pytest.raises(dmxusb.RateTooHigh) as e:
        dmxusb.Stream(emu.path, kind="open", rate=44)
    assert e.value.most == 43 and e.value.field == "rate"
    assert "at most 43 frames a second" in str(e.value)
    with dmxusb.Stream(emu.path, kind="open", rate=44, slots=500) as s:
        assert s.state == "running"


def test_already_open_busy_and_no_answer(emulator):
    emu = emulator()
    with dmxusb.Stream(emu.path) as s:
        with pytest.raises(dmxusb.AlreadyOpen):
            s.open()
        with pytest.raises(dmxusb.Busy) as e:
            dmxusb.Stream(emu.path)
        assert e.value.path == emu.path and e.value.text == "in use by another program"
        # The holder named as dmxusb names it: this process.
        assert e.value.pid == os.getpid() and e.value.holder
        assert str(e.value).startswith("%s: in use by PID %d (%s)" % (emu.path, os.getpid(), e.value.holder))
    s.open()
    assert s.state == "running"
    s.close()
    silent = emulator("--silent")
    with pytest.raises(dmxusb.NoAnswer) as e:
        dmxusb.Stream(silent.path, detect_ms=100)
    assert str(e.value).startswith(silent.path + ": no answer: no DMX USB PRO answered within 100 ms")
    assert 'kind="open"' in str(e.value)


def test_a_path_or_uid_with_a_nul_is_refused(emulator, tmp_path):
    emu = emulator()
    for path in (emu.path + "\0junk", os.fsencode(emu.path) + b"\0junk"):
        with pytest.raises(ValueError, match="NUL"):
            dmxusb.Stream(path)
    with dmxusb.Stream(os.fsencode(emu.path)) as s:
        rdm = dmxusb.Rdm(s)
        with pytest.raises(ValueError, match="NUL"):
            rdm.get("7FF0:00000001\0junk", "DEVICE_INFO")
        with pytest.raises(ValueError, match="NUL"):
            rdm.get("7FF0:00000001", "DEVICE_INFO\0junk")
    with pytest.raises(ValueError, match="NUL"):
        dmxusb.list_interfaces(sysfs=str(tmp_path) + "\0junk", dev=str(tmp_path))


BIG = 2 ** 70


@pytest.mark.parametrize("bad, error", [
    (lambda s: s.__setitem__(1, 2 ** 31), ValueError),
    (lambda s: s.__setitem__(1, BIG), ValueError),
    (lambda s: s.__setitem__(1, 1.0), TypeError),
    (lambda s: s.__setitem__(1, "1"), TypeError),
    (lambda s: s.__setitem__(BIG, 1), IndexError),
    (lambda s: s.__setitem__("1", 1), TypeError),
    (lambda s: s.__getitem__(BIG), IndexError),
    (lambda s: s.__setitem__(slice(1, BIG), b"\0"), IndexError),
    (lambda s: s.__setitem__(slice(1, 3, BIG), b"\0\0"), ValueError),
    (lambda s: s.__setitem__(slice(1.0, 3), b"\0\0"), TypeError),
    (lambda s: s.__setitem__(slice(1, 3), [1, BIG]), ValueError),
    (lambda s: s.set({1: BIG}), ValueError),
    (lambda s: s.set({BIG: 1}), IndexError),
    (lambda s: s.set({1: 1.5}), TypeError),
    (lambda s: s.fade({1: BIG}, 1), ValueError),
    (lambda s: s.fade({1: 1}, BIG), ValueError),
    (lambda s: s.fade({1: 1}, "1"), TypeError),
    (lambda s: s.wait_fades("1"), TypeError),
    (lambda s: s.wait_input([1]), TypeError),
    (lambda s: s.wait_input(float("nan")), ValueError),
    (lambda s: s.wait_fades(-0.5), ValueError),
    (lambda s: s.wait_input(-BIG), ValueError),
    (lambda s: dmxusb.Rdm(s, wait_ms=BIG), ValueError),
    (lambda s: dmxusb.Rdm(s, wait_ms=50.0), TypeError),
    (lambda s: dmxusb.Rdm(s).get("7FF0:00000001", BIG), ValueError),
    (lambda s: dmxusb.Rdm(s).get("7FF0:00000001", 1.5), TypeError),
    (lambda s: dmxusb.Rdm(s).get(7, "DEVICE_INFO"), TypeError),
    (lambda s: dmxusb.Rdm(s).address("7FF0:00000001", BIG), ValueError),
])
def test_a_bad_argument_is_a_value_or_type_error(emulator, bad, error):
    emu = emulator()
    with dmxusb.Stream(emu.path) as s:
        s[1:3] = (9, 9)
        with pytest.raises(error):
            bad(s)
        assert s[1:4] == bytes([9, 9, 0])


@pytest.mark.parametrize("keyword", ["rate", "break_us", "mab_us", "slots", "detect_ms"])
def test_an_option_beyond_an_int_is_bad_options_and_a_float_a_type_error(emulator, keyword):
    emu = emulator()
    for value in (BIG, -BIG, 2 ** 31):
        with pytest.raises(dmxusb.BadOptions) as e:
            dmxusb.Stream(emu.path, **{keyword: value})
        assert e.value.field == keyword and "%s=%d (" % (keyword, value) in str(e.value)
    with pytest.raises(TypeError):
        dmxusb.Stream(emu.path, **{keyword: 40.0})


def test_nodes_that_are_no_interface(tmp_path):
    missing = str(tmp_path / "ttyUSB9")
    regular = tmp_path / "file"
    regular.write_bytes(b"")
    loop = tmp_path / "loop"
    os.symlink(str(loop), str(loop))   # ELOOP: no other result fits it
    for path, error, code in [(missing, dmxusb.NoSuchNode, errno.ENOENT),
                              (str(regular), dmxusb.NotATerminal, None),
                              (str(loop), dmxusb.OpenFailed, errno.ELOOP)]:
        with pytest.raises(error) as e:
            dmxusb.Stream(path)
        assert e.value.path == path and str(e.value).startswith(path + ": ")
        assert e.value.errno == code


def run_child(script, *args):
    env = child_env()
    env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    return subprocess.run([PYTHON, "-c", textwrap.dedent(script)] + list(args), capture_output=True,
                          text=True, env=env, timeout=30)


@pytest.mark.skipif(SANITIZER == "address", reason="the undefined sanitizer's vptr check needs a pipe to "
                    "probe memory, which a process out of descriptors cannot make")
def test_no_resources_when_the_process_is_out_of_descriptors(emulator):
    emu = emulator()
    r = run_child("""
        import os, resource, sys
        import dmxusb
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        try:
            dmxusb.Stream(sys.argv[1])
        except dmxusb.NoResources as e:
            print("no resources", e.errno)
    """, emu.path)
    assert r.stdout.strip() == "no resources %d" % errno.EMFILE, r.stderr


def test_permission_denied(emulator):
    emu = emulator()
    node = os.path.realpath(emu.path)
    # Root opens any node: the open is made by a user without the right.
    r = run_child("""
        import os, sys
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        else:
            os.chmod(sys.argv[1], 0)
        import dmxusb
        try:
            dmxusb.Stream(sys.argv[1])
        except dmxusb.PermissionDenied as e:
            print("denied", e.path, e.errno)
    """, node)
    assert r.stdout.strip() == "denied %s %d" % (node, errno.EACCES), r.stderr
