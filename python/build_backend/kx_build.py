"""A PEP 517 backend that builds the kx wheel with the project's own CMake build.

CMake configures the source tree with the package's layout as its install layout: the extension
in kx/, the libraries and the image codecs plugin in kx/_libs/, each with a run path relative to
itself ($ORIGIN), so the wheel works wherever pip puts it. Only the extension and what it links
are built, once per build directory (KX_WHEEL_BUILD_DIR, else build/wheel in the source tree),
with KX_WHEEL_JOBS (4) jobs. The version is the CMake project's.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

_python_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_source_dir = os.path.dirname(_python_dir)
_libs = "kx/_libs"


def _version():
    text = open(os.path.join(_source_dir, "CMakeLists.txt"), encoding="utf-8").read()
    return re.search(r"project\(KX VERSION ([0-9.]+)", text).group(1)


def _tag():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: kx\nVersion: {version}\n"
            "Summary: The microscope viewer's devices, cameras and media from Python\n"
            "Requires-Python: ==3.11.*\nRequires-Dist: numpy\n")


def _run(*command):
    print("kx_build:", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def _build_tree(staging):
    """Builds the extension and installs it with the libraries it needs into staging."""
    build = os.environ.get("KX_WHEEL_BUILD_DIR") or os.path.join(_source_dir, "build", "wheel")
    _run("cmake", "-S", _source_dir, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKX_TESTS=OFF", "-DKX_BENCHMARKS=OFF", "-DKX_EXAMPLES=OFF", "-DKX_CAMERA_GTK=OFF", "-DKX_PYTHON=ON",
         f"-DPython3_EXECUTABLE={sys._base_executable}",
         f"-DCMAKE_INSTALL_LIBDIR={_libs}", "-DKX_PYTHON_INSTALL_DIR=kx")
    _run("cmake", "--build", build, "--target", "_kx", "-j", os.environ.get("KX_WHEEL_JOBS", "4"))
    components = ["python3-kx"] + [f"{name}_runtime" for name in
                                   ("KXBase", "KXSerial", "KXDeviceKit", "KXCameraKit", "KXMediaKit", "KXSimulators")]
    for component in components:
        _run("cmake", "--install", build, "--prefix", staging, "--component", component)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(staging, wheel_directory, version, editable_path=None):
    dist_info = f"kx-{version}.dist-info"
    name = f"kx-{version}-{_tag()}.whl"
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(path, data, mode=0o644):
            info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (mode | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            records.append(_record_line(path, data))

        for root, directories, files in os.walk(os.path.join(staging, "kx")):
            directories.sort()
            for file in sorted(files):
                full = os.path.join(root, file)
                if os.path.islink(full):
                    # A library's name links: the wheel holds the file under each name it is loaded by.
                    full = os.path.realpath(full)
                relative = os.path.relpath(os.path.join(root, file), staging)
                with open(full, "rb") as source:
                    add(relative, source.read(), 0o755 if os.access(full, os.X_OK) else 0o644)
        add(f"{dist_info}/METADATA", _metadata(version).encode())
        add(f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: kx_build\nRoot-Is-Purelib: false\n"
                                   f"Tag: {_tag()}\n").encode())
        records.append(f"{dist_info}/RECORD,,")
        wheel.writestr(f"{dist_info}/RECORD", "\n".join(records) + "\n")
    return name


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    """The dist-info without a build: pip reads it before it builds the wheel."""
    dist_info = f"kx-{_version()}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w", encoding="utf-8") as metadata:
        metadata.write(_metadata(_version()))
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """Builds the extension with CMake and packs it, its libraries and the Python files."""
    version = _version()
    with tempfile.TemporaryDirectory(prefix="kx-wheel-") as staging:
        _build_tree(staging)
        # The Python files as the source has them (configured ones come from the install).
        for file in os.listdir(os.path.join(_python_dir, "kx")):
            target = os.path.join(staging, "kx", file)
            if not file.endswith(".in") and not os.path.exists(target):
                shutil.copy(os.path.join(_python_dir, "kx", file), target)
        return _write_wheel(staging, wheel_directory, version)


def build_sdist(sdist_directory, config_settings=None):
    raise NotImplementedError("kx is built from its source tree; pip install <source>/python")
