"""The README's install command, run as it stands on a copy of the source
tree (no build in it, no network), and the README's example run with the
interpreter it installed into, against the emulator."""
import os
import re
import shlex
import shutil
import subprocess

from conftest import DMXEMU, SOURCE_DIR, child_env


def readme():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        return f.read()


def test_the_readme_install_command_installs_a_module_that_lights_the_emulator(tmp_path):
    text = readme()
    install = next(line.strip() for line in text.splitlines()
                   if re.match(r"    (/usr/bin/)?python3 -m venv", line) and "pip install" in line)
    run = re.search(r"\(`(\./build/testbench/dmxemu [^`]*examples/python/readme\.py @NODE@)`\)", text).group(1)
    clone = tmp_path / "clone"
    shutil.copytree(SOURCE_DIR, str(clone), symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build*", "npm", "corpus-run", "__pycache__"))
    venv = str(tmp_path / "env")
    env = child_env()
    env.pop("PYTHONPATH", None)
    env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
    if shutil.which("ccache"):
        env["CMAKE_ARGS"] = "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    r = subprocess.run(install.replace("~/dmxusb-env", shlex.quote(venv)), shell=True, cwd=str(clone),
                       env=env, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    python = os.path.join(venv, "bin", "python")
    where = subprocess.run([python, "-c", "import dmxusb; print(dmxusb.__file__)"], env=env,
                           capture_output=True, text=True, cwd=str(tmp_path))
    assert where.stdout.startswith(venv), where.stdout + where.stderr
    site = os.path.dirname(where.stdout.strip())
    assert os.path.exists(os.path.join(site, "dmxusb.pyi"))
    command = run.replace("./build/testbench/dmxemu", DMXEMU).replace("~/dmxusb-env", venv)
    r = subprocess.run(shlex.split(command), cwd=str(clone), env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("slots 1-5: [255, 128, 64, 255, 255]"), r.stdout + r.stderr
    assert re.search(r"dmxemu: dmx 1 \(512 slots\): ", r.stderr)
    assert re.search(r"dmxemu: dmx \d+: .*4-5=255$", r.stderr, re.M), r.stderr
