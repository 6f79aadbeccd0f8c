"""setup.py says what is missing when the interpreter has no build tool,
instead of setuptools' "invalid command 'bdist_wheel'"."""
import os
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, child_env

SETUP = os.path.join(SOURCE_DIR, "python", "setup.py")


def run_setup(hidden, *args):
    """setup.py ARGS with the modules `hidden` made unimportable."""
    script = ("import sys\n"
              "for name in %r: sys.modules[name] = None\n"
              "sys.argv = ['setup.py'] + %r\n"
              "exec(compile(open(%r).read(), 'setup.py', 'exec'), {'__file__': %r, '__name__': '__main__'})\n"
              % (hidden, list(args), SETUP, SETUP))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_env(),
                          cwd=os.path.dirname(SETUP), timeout=60)


@pytest.mark.parametrize("hidden, args, said", [
    (["wheel"], ["bdist_wheel"], "building a wheel needs the package wheel"),
    (["setuptools"], ["bdist_wheel"], "building the module needs setuptools"),
])
def test_a_missing_build_tool_is_named(hidden, args, said):
    r = run_setup(hidden, *args)
    assert r.returncode != 0
    assert said in r.stderr and sys.executable in r.stderr and "/usr/bin/python3 -m venv" in r.stderr
    assert "invalid command" not in r.stderr


def test_with_every_tool_it_goes_on_to_setuptools():
    r = run_setup([], "--version")
    assert r.returncode == 0 and r.stdout.strip().split(".")[0].isdigit(), r.stderr
