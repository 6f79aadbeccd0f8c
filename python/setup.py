"""Builds the extension module dmxusb with the project's own CMake build (the
library, the module and its stubs), for pip: see pyproject.toml.

CMAKE_ARGS (split like a shell's words) goes to the configure step, and
CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every CPU).
"""
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

VENV_HINT = ("make the virtual environment with Debian's own interpreter, whose site packages hold it: "
             "/usr/bin/python3 -m venv --system-site-packages ENV (Debian: python3-setuptools "
             "python3-wheel), or install it into this one")


def missing(what, why):
    sys.exit("setup.py: %s needs %s, which %s does not have; %s" % (why, what, sys.executable, VENV_HINT))


if importlib.util.find_spec("setuptools") is None:
    missing("setuptools", "building the module")
# pip builds a wheel, which setuptools leaves to the package wheel (else
# "invalid command 'bdist_wheel'").
if "bdist_wheel" in sys.argv and importlib.util.find_spec("wheel") is None:
    missing("the package wheel", "building a wheel")
if "bdist_wheel" in sys.argv or "build_ext" in sys.argv:
    if shutil.which("cmake") is None:
        sys.exit("setup.py: building the module needs cmake on the PATH (Debian: cmake)")

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """The module comes out of `cmake --install --component python`."""

    def build_extension(self, ext):
        out = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build),
                     "-DCMAKE_BUILD_TYPE=Release", "-DENTTEC_BUILD_TESTS=OFF",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DENTTEC_PYTHON_DIR=."]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        env = dict(os.environ)
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        subprocess.check_call(configure, env=env)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "dmxusb_python"], env=env)
        subprocess.check_call(["cmake", "--install", str(build), "--component", "python",
                               "--prefix", str(out)], env=env)


setup(
    version=project_version(),
    ext_modules=[Extension("dmxusb", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
