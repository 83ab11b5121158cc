"""What a Python user relies on: time-outs, refusals of inactive devices, exception classes with
their reasons, paths as os.PathLike, and star imports that leave the built-ins alone."""
import asyncio
import math
import os
import pathlib
import time

import numpy as np
import pytest

import kx


def device_on(found, port):
    return [d for d in found if d.port == port][0]


@pytest.fixture(scope="module")
def microscope():
    with kx.simulate("microscope", model="RZ47") as port:
        yield device_on(kx.devices(ports=[port]).microscopes, port)


@pytest.fixture(scope="module")
def camera():
    with [c for c in kx.cameras(virtual=True) if c.virtual][0].open() as camera:
        yield camera


@pytest.mark.parametrize("timeout", [float("inf"), 1e16, 1e300, None])
def test_huge_and_missing_timeouts_wait_for_ever(camera, microscope, timeout):
    assert camera.snapshot(timeout=timeout).width == camera.width
    microscope.activate(timeout=timeout)
    microscope.act("goto", 100, timeout=timeout)
    microscope.deactivate(timeout=timeout)
    assert asyncio.run(camera.snapshot_async(timeout=timeout)).width == camera.width


@pytest.mark.parametrize("timeout", [float("nan"), -1, -0.5])
def test_nan_and_negative_timeouts_are_refused(camera, timeout):
    with pytest.raises(ValueError):
        camera.snapshot(timeout=timeout)
    with pytest.raises(ValueError):
        kx.devices(ports=[], timeout=timeout)
    with pytest.raises(ValueError):
        asyncio.run(camera.snapshot_async(timeout=timeout))


def test_actions_of_an_inactive_device_raise(microscope):
    with pytest.raises(kx.DeviceError, match="not active") as raised:
        microscope.act("goto", 1500)
    assert raised.value.reason == "notActive"
    microscope.activate()
    microscope.act("goto", 10)
    microscope.deactivate()
    with pytest.raises(kx.DeviceError, match="not active"):
        asyncio.run(microscope.act_async("goto", 1500))


def test_a_vanished_microscope_ends_its_activation():
    with kx.simulate("microscope") as port:
        microscope = device_on(kx.devices(ports=[port]).microscopes, port)
        microscope.activate()
    start = time.monotonic()
    while microscope.is_active and time.monotonic() - start < 10:
        time.sleep(0.02)
    assert not microscope.is_active
    with pytest.raises(kx.DeviceError) as raised:
        microscope.act("goto", 10)
    assert raised.value.reason == "disconnected"
    with pytest.raises(kx.DeviceError) as raised:
        microscope.activate(timeout=30)
    assert raised.value.reason == "disconnected"


def test_bad_ports_are_device_errors(tmp_path):
    regular = tmp_path / "file"
    regular.write_text("")
    cases = [("/dev/null", kx.DeviceError, "notATerminal"), (str(regular), kx.DeviceError, "notATerminal"),
             (str(tmp_path / "missing"), FileNotFoundError, "noSuchPort")]
    for port, error, reason in cases:
        with pytest.raises(error) as raised:
            kx.devices(ports=[port])
        assert isinstance(raised.value, kx.DeviceError)
        assert raised.value.reason == reason
        assert "--" not in str(raised.value)


def test_file_failures_are_media_errors_of_the_os_kinds(camera, tmp_path):
    existing = tmp_path / "movie.mov"
    existing.write_bytes(b"")
    garbage = tmp_path / "garbage.png"
    garbage.write_bytes(b"not a picture")
    cases = [
        (lambda: camera.record(0.2, str(existing)), FileExistsError, "fileExists"),
        (lambda: camera.record(0.2, str(tmp_path / "no" / "movie.mov")), FileNotFoundError, "folderNotFound"),
        (lambda: kx.media.convert(str(tmp_path / "missing.png"), str(tmp_path / "a.jpg")), FileNotFoundError,
         "inputFileNotFound"),
        (lambda: kx.media.convert(str(tmp_path / "missing.mov"), str(tmp_path / "a.mkv")), FileNotFoundError,
         "inputFileNotFound"),
        (lambda: kx.media.convert(str(garbage), str(tmp_path / "b.jpg")), kx.MediaError, "invalidInput"),
        (lambda: kx.media.convert(str(garbage), str(existing)), FileExistsError, "fileExists"),
    ]
    for call, error, reason in cases:
        with pytest.raises(error) as raised:
            call()
        assert isinstance(raised.value, kx.MediaError), raised.value
        assert raised.value.reason == reason, raised.value
    assert not (tmp_path / "b.jpg").exists()


def test_unknown_flip_names_no_option(camera):
    with pytest.raises(kx.UsageError) as raised:
        camera.snapshot(flip="sideways")
    assert "--" not in str(raised.value)


def test_paths_may_be_path_objects(camera, tmp_path):
    kx.media.set_directory("image", tmp_path)
    saved = kx.media.save_image(np.zeros((8, 8, 4), np.uint8))
    converted = kx.media.convert(pathlib.Path(saved), tmp_path / "copy.jpg")
    assert converted == str(tmp_path / "copy.jpg")
    movie = camera.record(0.3, tmp_path / "movie.mov")
    assert os.path.getsize(movie) > 0


def test_star_imports_leave_the_builtins_alone():
    for module in ["kx", "kx.media"]:
        names = {}
        exec(f"from {module} import *", names)
        assert "TimeoutError" not in names and "list" not in names, module
    import builtins
    assert {"TimeoutError", "list"} & set(vars(builtins))
    names = {}
    exec("from kx import *", names)
    assert "DeviceError" in names and "media" in names


def test_a_wait_on_another_thread_does_not_abort_the_exit():
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent("""
        import os, threading, time, kx
        master, slave = os.openpty()
        silent = os.ttyname(slave)
        kx.cameras()
        threading.Thread(target=lambda: kx.devices(ports=[silent], timeout=60), daemon=True).start()
        time.sleep(0.5)
        # Objects enough that tearing them down outlasts the waiting thread's slice of 50 ms.
        keep = [{"n": n} for n in range(3_000_000)]
        print("ending")
    """)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stdout.split()) == (0, ["ending"]), result.stderr[-2000:]
        assert "terminate" not in result.stderr


@pytest.mark.parametrize("environment, calls, expected", [
    ({"KX_VIRTUAL_CAMERA": "1"}, ["kx.cameras()", "kx.cameras(virtual=True)", "kx.cameras()"], [1, 1, 1]),
    ({}, ["kx.cameras()", "kx.cameras(virtual=True)", "kx.cameras(virtual=True)"], [0, 1, 1]),
])
def test_one_virtual_camera_as_the_environment_or_the_call_asks(environment, calls, expected):
    import subprocess
    import sys
    script = "import kx\n" + "".join(
        f"print(sum(c.name == 'Virtual Camera' for c in {call}))\n" for call in calls)
    env = {k: v for k, v in os.environ.items() if k != "KX_VIRTUAL_CAMERA"} | environment
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr[-2000:]
    assert [int(n) for n in result.stdout.split()] == expected


@pytest.mark.parametrize("seconds", [-1, 0, float("nan"), float("inf")])
def test_recording_lengths_are_checked(camera, tmp_path, seconds):
    movie = tmp_path / "movie.mov"
    with pytest.raises(kx.UsageError):
        camera.record(seconds, movie)
    with pytest.raises(kx.UsageError):
        asyncio.run(camera.record_async(seconds, movie))
    assert not movie.exists()


def test_a_movie_is_named_mov(camera, tmp_path):
    with pytest.raises(kx.UsageError):
        camera.record(0.2, tmp_path / "m.txt")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("type", ["png", "PNG", ".png", ".PNG"])
def test_picture_types_are_taken_with_or_without_a_dot(tmp_path, type):
    kx.media.set_directory("image", str(tmp_path))
    assert kx.media.save_image(np.zeros((4, 4, 4), np.uint8), type=type).endswith(".png")


def test_values_have_python_names_and_the_old_ones_still_read(microscope):
    import warnings
    microscope.activate()
    try:
        values = microscope.values
        assert values["current_fov"]["working_distance"] == microscope.fov["working_distance"]
        assert isinstance(values["fovs"], list) and len(values["fovs"]) > 1
        assert set(values["fovs"][0]) == {"value", "working_distance", "position"}
        assert "serial_number" in values and "lens_type" in values
        assert all(key == key.lower() for key in values)
        with pytest.warns(DeprecationWarning, match="current_fov"):
            assert values["currentFov"]["workingDistance"] == values["current_fov"]["working_distance"]
        with pytest.warns(DeprecationWarning):
            assert "serialNumber" in values and values.get("serialNumber") == values["serial_number"]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert values.get("noSuchValue") is None and "noSuchValue" not in values
            with pytest.raises(KeyError):
                values["noSuchValue"]
    finally:
        microscope.deactivate()


def test_devices_and_snapshots_say_what_they_are(camera, microscope):
    found = kx.devices(ports=[microscope.port])
    assert repr(found).startswith("<kx.Devices microscopes=[<kx.Microscope ")
    snapshot = camera.snapshot()
    assert repr(snapshot) == f"<kx.Snapshot {camera.width}x{camera.height} BGRA>"


def test_streams_keep_the_type_of_what_they_yield():
    hints = typing_hints(kx._aio.EventStream.__anext__)
    assert hints["return"] is kx._aio._Event
    wrapped = kx._aio.interruptible_coroutine
    assert "return" in typing_hints(wrapped) and "function" in typing_hints(wrapped)


def typing_hints(function):
    import typing
    return typing.get_type_hints(function)


def test_a_snapshot_carries_the_microscopes_scale_into_its_file(camera, microscope, tmp_path):
    with pytest.raises(kx.DeviceError) as raised:
        microscope.wait_zoom_settled()
    assert raised.value.reason == "notActive"
    microscope.activate()
    try:
        microscope.act("goto", 1200)
        fov = microscope.wait_zoom_settled(timeout=10)
        assert microscope.values["position"] == 1200 and fov == microscope.fov
        snapshot = camera.snapshot(scale_from=microscope)
        scale = snapshot.scale
        assert scale["pixel_width"] == pytest.approx(fov["value"] * 1000 / snapshot.width)
        assert (scale["zoom_position"], scale["working_distance"]) == (1200, fov["working_distance"])
        lens = microscope.values["lens_type"]
        corrected = camera.snapshot(scale_from=microscope, fov_factors={lens: 1.5}).scale
        assert corrected["pixel_width"] == pytest.approx(1.5 * scale["pixel_width"])
        for factors in [{"x7": 1.0}, {lens: 0}, {lens: float("nan")}]:
            with pytest.raises(kx.UsageError):
                camera.snapshot(scale_from=microscope, fov_factors=factors)
        assert camera.snapshot().scale is None
        kx.media.set_directory("image", tmp_path)
        saved = pathlib.Path(kx.media.save_image(snapshot))
        assert f"pixel-width-um={scale['pixel_width']}".encode()[:24] in saved.read_bytes()
    finally:
        microscope.deactivate()


def test_an_interpreter_the_extension_was_not_built_for_is_told_so(tmp_path):
    import shutil
    import subprocess
    import sys
    package = tmp_path / "kx"
    shutil.copytree(os.path.dirname(kx.__file__), package, symlinks=True)
    for extension in package.glob("_kx.*.so"):
        extension.rename(package / "_kx.cpython-39-x86_64-linux-gnu.so")
    result = subprocess.run([sys.executable, "-c", "import kx"], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd=str(tmp_path))
    assert result.returncode != 0
    message = result.stderr.strip().splitlines()[-1]
    assert "built for another Python" in message and "cpython-39" in message, message
    assert "circular" not in result.stderr


def test_actions_of_a_vanished_stage_raise():
    with kx.simulate("stage") as port:
        stage = device_on(kx.devices(ports=[port]).stages, port)
        stage.activate()
    start = time.monotonic()
    while time.monotonic() - start < 10:
        try:
            stage.act("setPosition", "x", 500)
        except kx.DeviceError as error:
            assert error.reason == "disconnected"
            break
        time.sleep(0.05)
    else:
        pytest.fail("the vanished stage took actions for 10 s")
