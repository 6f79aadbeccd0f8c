"""Builds the extension module dmxusb with the project's own CMake build (the
library, the module and its stubs), for pip: see pyproject.toml.

CMAKE_ARGS (split like a shell's words) goes to the configure step, and
CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: every CPU).
"""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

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
