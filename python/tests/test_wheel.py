"""The package as pip installs it: a wheel built from the source into a fresh venv, offline,
with the README's examples run there. Slow (it builds the libraries once per build tree), so
it runs as a test of its own (KX_WHEEL_TEST names its build directory)."""
import os
import subprocess
import sys
import textwrap

import pytest

from readme import readme_examples

pytestmark = pytest.mark.skipif(not os.environ.get("KX_WHEEL_TEST"), reason="the wheel's own test runs it")

SOURCE = os.path.join(os.path.dirname(__file__), "..")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("venv")
    # Debian's NumPy is the dependency: the venv sees the system's packages, and pip no index.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(root)], check=True)
    environment = dict(os.environ, KX_WHEEL_BUILD_DIR=os.environ["KX_WHEEL_TEST"], PIP_NO_INDEX="1",
                       PIP_DISABLE_PIP_VERSION_CHECK="1")
    environment.pop("PYTHONPATH", None)
    wheels = root / "wheels"
    subprocess.run([str(root / "bin" / "pip"), "wheel", "--no-build-isolation", "--no-deps", "-w", str(wheels),
                    SOURCE], check=True, env=environment)
    [wheel] = list(wheels.iterdir())
    subprocess.run([str(root / "bin" / "pip"), "install", "--no-build-isolation", str(wheel)], check=True,
                   env=environment)
    return root, wheel, environment


def run_in(venv, source):
    root, _, environment = venv
    # Away from the source tree, so that only the installed package can be imported.
    return subprocess.run([str(root / "bin" / "python"), "-c", textwrap.dedent(source)], capture_output=True,
                          text=True, timeout=120, env=environment, cwd=str(root))


def test_the_wheel_holds_the_extension_and_its_libraries_with_relative_run_paths(venv):
    import zipfile
    _, wheel, _ = venv
    names = zipfile.ZipFile(wheel).namelist()
    assert any(name.startswith("kx/_kx.cpython-") for name in names)
    libraries = [name for name in names if name.startswith("kx/_libs/libKX")]
    assert any("libKXMediaKit.so" in name for name in libraries) and any("imagecodecs.so" in name for name in names)
    result = run_in(venv, """
        import glob, os, subprocess, kx
        folder = os.path.dirname(kx.__file__)
        for path in glob.glob(os.path.join(folder, "*.so")) + glob.glob(os.path.join(folder, "_libs", "*.so*")):
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
            paths = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
            assert all(p.startswith("$ORIGIN") for p in paths), (path, paths)
        print(folder)
    """)
    assert result.returncode == 0, result.stderr
    assert "site-packages" in result.stdout


def test_versions_agree(venv):
    result = run_in(venv, r"""
        import glob, importlib.metadata, os, re, kx
        names = [os.path.basename(p) for p in glob.glob(os.path.join(os.path.dirname(kx.__file__), "_libs", "libKXBase.so.*"))]
        [library] = [m.group(1) for m in map(re.compile(r"libKXBase\.so\.(\d+\.\d+\.\d+)$").match, names) if m]
        print(kx.__version__, importlib.metadata.version("kx"), library)
    """)
    assert result.returncode == 0, result.stderr
    version, metadata, library = result.stdout.split()
    assert version == metadata == library


@pytest.mark.parametrize("index", [0, 1])
def test_readme_examples_run_in_the_venv(venv, index):
    result = run_in(venv, readme_examples()[index])
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout
