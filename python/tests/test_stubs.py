"""The stubs (dmxusb.pyi) held to the module by mypy.stubtest, signatures
included. A pybind11 function has no signature that inspect can read, so
stubtest would pass over every one: it is run against a stand-in module,
written here from the module itself, whose functions take the parameters
(names, order, defaults) that pybind11's docstrings give."""
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import dmxusb
from conftest import child_env

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "dmxusb.pyi")


def has_stubtest():
    return subprocess.run([sys.executable, "-c", "import mypy.stubtest"], capture_output=True).returncode == 0


def split_params(text):
    """The parameters of a signature's text, split at the commas outside
    brackets and quotes."""
    params, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            params.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        params.append(text[start:].strip())
    return params


def python_params(fn, name):
    """`self, path, kind='pro', ...` from the docstring's first line,
    `name(self: dmxusb.Stream, path: object, kind: str = 'pro', ...) -> T`;
    None when pybind11 wrote none (a class without a constructor)."""
    doc = fn.__doc__ or ""
    assert "Overloaded function." not in doc, name + " is overloaded: say how to stand it in here"
    m = re.match(r"%s\((.*)\)( -> .*)?$" % re.escape(name), doc.splitlines()[0] if doc else "")
    if not m:
        return None
    out = []
    for p in split_params(m.group(1)):
        head, _, default = p.partition(" = ")
        pname = head.split(":")[0].strip()
        out.append(pname + ("=" + default if default else ""))
    return ", ".join(out)


def stand_in_source():
    """The module as Python source: its classes, functions, properties and
    exceptions, each function with pybind11's parameters."""
    lines = ["__version__ = %r" % dmxusb.__version__]

    def function(fn, name, indent):
        params = python_params(fn, name)
        if params is not None:
            lines.append("%sdef %s(%s): pass" % (indent, name, params))

    exceptions = [n for n in dir(dmxusb) if inspect.isclass(getattr(dmxusb, n))
                  and issubclass(getattr(dmxusb, n), BaseException)]
    # Bases first.
    for name in sorted(exceptions, key=lambda n: len(getattr(dmxusb, n).__mro__)):
        cls = getattr(dmxusb, name)
        lines.append("class %s(%s): pass" % (name, cls.__bases__[0].__name__))
    for name in dir(dmxusb):
        obj = getattr(dmxusb, name)
        if name.startswith("_") or name in exceptions:
            continue
        if inspect.isclass(obj):
            lines.append("class %s:" % name)
            lines.append("    pass")
            for member, value in vars(obj).items():
                if isinstance(value, property):
                    lines.append("    %s = property(lambda self: None)" % member)
                elif callable(value) and (not member.startswith("_") or member in (
                        "__init__", "__enter__", "__exit__", "__getitem__", "__setitem__", "__len__",
                        "__iter__", "__repr__")):
                    function(value, member, "    ")
        elif callable(obj):
            function(obj, name, "")
    return "\n".join(lines) + "\n"


@pytest.mark.skipif(not has_stubtest(), reason="no mypy here (Debian: python3-mypy)")
def test_stubtest_holds_the_stubs_to_the_modules_signatures(tmp_path):
    runtime = tmp_path / "runtime"
    stubs = tmp_path / "stubs"
    runtime.mkdir()
    stubs.mkdir()
    (runtime / "dmxusb.py").write_text(stand_in_source())
    shutil.copy(STUBS, stubs / "dmxusb.pyi")
    env = child_env()
    env["PYTHONPATH"] = str(runtime)
    env["MYPYPATH"] = str(stubs)
    # Its cache in the test's own folder.
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "dmxusb", "--mypy-config-file", os.devnull],
                       capture_output=True, text=True, env=env, timeout=240, cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_stand_in_has_the_signatures_of_the_module():
    source = stand_in_source()
    # A few that are known, so that a parser gone wrong cannot pass unseen.
    assert "def __init__(self, path, kind='pro', rate=40, break_us=176, mab_us=16, slots=512, " \
           "realtime=False, reconnect=True, input='all', output=True, detect_ms=1000): pass" in source
    assert "def discover(self, limit=None, allow_incomplete=False): pass" in source
    assert "def list_interfaces(probe=False, sysfs=None, dev=None): pass" in source
    assert "class RdmIncomplete(Error): pass" in source
