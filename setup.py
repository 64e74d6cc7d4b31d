"""Build step of the Python package (metadata: pyproject.toml).

The package is pure Python (ctypes); what it loads is the KOVRA module and its
batch library, built here with CMake from this source tree and copied into
the package, so that an installed kovra finds both with no path set by hand.
They are plain shared libraries, not Python extensions: the wheel is tagged
for the platform but for no Python version or ABI (py3-none-<platform>).
"""

import os
import re
import shutil

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))

# Files of CMake's Runtime install component that the package loads: the
# module, and the batch library behind teststat's 2-D form.
MODULE_FILES = ["libkovra.so.1", "libkovra_batch.so.1"]


def project_version():
    """The version of project(kovra VERSION ...) in CMakeLists.txt: one number
    for the module's SONAME, the CMake and pkg-config packages and this one."""
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*kovra\s+VERSION\s+([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt declares no project(kovra VERSION ...)")
    return found.group(1)


class build_py_with_module(build_py):
    """build_py, then the libraries: a Release build of the library targets alone,
    installed (Runtime component) into a staging prefix, from which the files
    the package loads are copied into it."""

    def run(self):
        super().run()
        build_dir = os.path.join(self.get_finalized_command("build").build_temp, "cmake")
        stage = os.path.join(build_dir, "stage")
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [cmake, "-S", HERE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DKOVRA_BUILD_TESTS=OFF", "-DKOVRA_BUILD_EXAMPLES=OFF",
                     "-DCMAKE_INSTALL_LIBDIR=lib"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        self.spawn(configure)
        self.spawn([cmake, "--build", build_dir, "--parallel"])
        shutil.rmtree(stage, ignore_errors=True)
        self.spawn([cmake, "--install", build_dir, "--component", "Runtime", "--prefix", stage,
                    "--strip"])
        package_dir = os.path.join(self.build_lib, "kovra")
        for name in MODULE_FILES:
            # The SONAME link's target, copied under the SONAME: the name the
            # package looks for, and a wheel holds no symbolic links.
            self.copy_file(os.path.realpath(os.path.join(stage, "lib", name)),
                           os.path.join(package_dir, name))


class platform_distribution(Distribution):
    """Holds platform code (the module), so it installs as platform files."""

    def has_ext_modules(self):
        return True


class platform_wheel(bdist_wheel):
    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(version=project_version(),
      package_dir={"": "python"},
      packages=["kovra"],
      license_files=["LICENSE"],
      distclass=platform_distribution,
      cmdclass={"build_py": build_py_with_module, "bdist_wheel": platform_wheel})
