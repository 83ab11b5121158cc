import gc
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import kx
from readme import readme_examples


def wait_for(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def device_on(found, port):
    devices = [d for d in found if d.port == port]
    assert len(devices) == 1, f"{found} on {port}"
    return devices[0]


def run_script(source, timeout=60):
    """Runs a script in an interpreter of its own."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                            timeout=timeout)
    return result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize("model", ["RZ47", "RZ31"])
def test_microscope_is_found_activated_and_zoomed(model):
    with kx.simulate("microscope", model=model) as port:
        microscope = device_on(kx.devices(ports=[port]).microscopes, port)
        assert microscope.model == model
        microscope.activate()
        assert microscope.is_active
        wide = microscope.fov
        microscope.act("goto", 1200)
        assert wait_for(lambda: microscope.values["position"] == 1200)
        # The field of view follows the zoom: the entry of the optics table nearest to it.
        assert abs(microscope.fov["position"] - 1200) < abs(wide["position"] - 1200)
        assert microscope.fov["value"] != wide["value"]
        microscope.deactivate()
        assert not microscope.is_active


def test_actions_are_checked_before_anything_is_sent():
    with kx.simulate("microscope", model="RZ31") as port:
        microscope = device_on(kx.devices(ports=[port]).microscopes, port)
        microscope.activate()
        for words in [("fly",), ("goto",), ("goto", "far"), ("goto", 99999), ("setLedMode", "mode3")]:
            with pytest.raises(kx.UsageError):
                microscope.act(*words)
        assert microscope.values["position"] == 0
        microscope.deactivate()


def test_stage_moves():
    with kx.simulate("stage") as port:
        stage = device_on(kx.devices(ports=[port]).stages, port)
        assert stage.model == "QD640"
        stage.activate()
        stage.act("setPosition", "x", 500)
        assert wait_for(lambda: stage.values["positionX"] == 500)
        stage.deactivate()


def test_unknown_simulator():
    with pytest.raises(kx.UsageError):
        with kx.simulate("microscope", model="RZ99"):
            pass


@pytest.fixture(scope="module")
def camera():
    cameras = [c for c in kx.cameras(virtual=True) if c.virtual]
    assert len(cameras) == 1
    with cameras[0].open() as camera:
        yield camera


def test_snapshot_is_an_array_over_the_frame(camera):
    snapshot = camera.snapshot()
    array = np.asarray(snapshot)
    assert array.shape == (camera.height, camera.width, 4)
    assert array.dtype == np.uint8
    assert not array.flags.owndata and not array.flags.writeable
    # A second view has the same address: the pixels were never copied.
    assert np.asarray(snapshot).__array_interface__["data"][0] == array.__array_interface__["data"][0]
    assert array.strides == (snapshot.bytes_per_row, 4, 1)
    pixels = array.copy()
    del snapshot
    gc.collect()
    # The array keeps the frame alive.
    assert np.array_equal(array, pixels)


def test_snapshot_flips(camera):
    normal = np.asarray(camera.snapshot(flip="normal")).copy()
    mirrored = np.asarray(camera.snapshot(flip="mirrored")).copy()
    both = np.asarray(camera.snapshot(flip="mirrored,upsideDown")).copy()
    camera.snapshot(flip="normal")
    assert not np.array_equal(normal, mirrored)
    assert np.array_equal(mirrored, normal[:, ::-1])
    assert np.array_equal(both, normal[::-1, ::-1])
    with pytest.raises(kx.UsageError):
        camera.snapshot(flip="sideways")


def test_recording(camera, tmp_path):
    path = camera.record(1.0, str(tmp_path / "movie.mov"))
    assert path == str(tmp_path / "movie.mov")
    assert os.path.getsize(path) > 0
    with pytest.raises(kx.Error):
        camera.record(1.0, path)
    assert camera.record(0.5, str(tmp_path / "second.mov"))
    # Only QuickTime is written: another container's name is refused before anything records.
    with pytest.raises(kx.UsageError, match=r"\.mov"):
        camera.record(0.5, str(tmp_path / "movie.webm"))
    assert not (tmp_path / "movie.webm").exists()


def test_controls_are_read_and_set_live(camera):
    controls = camera.controls
    assert list(controls) == ["exposure_time_absolute", "gain"]
    exposure = controls["exposure_time_absolute"]
    assert (exposure.kind, exposure.default, exposure.unit) == ("integer", 333, "100 µs")
    before = np.asarray(camera.snapshot()).mean()
    controls["exposure_time_absolute"] = 166
    assert controls["exposure_time_absolute"].value == 166
    # Out of range: moved to the bound.
    assert controls.set("gain", 99) == 24
    controls["gain"] = 0
    # Frames in flight were exposed before the change.
    for _ in range(3):
        darker = np.asarray(camera.snapshot()).mean()
    assert darker < before
    controls["exposure_time_absolute"] = 333
    settings = camera.snapshot().settings
    assert settings["exposure_time"] == pytest.approx(0.0333)
    assert settings["gain"] == 0
    assert settings["white_balance_temperature"] is None
    assert "focus_absolute" not in controls
    with pytest.raises(KeyError):
        controls["focus_absolute"]
    with pytest.raises(kx.CameraError) as raised:
        controls["focus_absolute"] = 1
    assert raised.value.reason == "unknownControl"


def test_closed_camera_refuses_controls():
    closed = [c for c in kx.cameras(virtual=True) if c.virtual][0]
    with pytest.raises(kx.CameraError) as raised:
        closed.controls
    assert raised.value.reason == "notOpen"


def test_closed_camera_refuses_snapshots():
    closed = [c for c in kx.cameras(virtual=True) if c.virtual][0]
    with pytest.raises(kx.CameraError) as raised:
        closed.snapshot()
    assert raised.value.reason == "notOpen"


def test_save_list_and_convert(camera, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    kx.media.set_directory("image", str(images))
    picture = np.asarray(camera.snapshot())
    first = kx.media.save_image(picture, info="sample", pixel_size=2.5)
    second = kx.media.save_image(np.zeros((16, 32, 4), np.uint8), type="tiff")
    assert os.path.dirname(first) == str(images)
    assert first.endswith("_sample.png") and second.endswith(".tiff")
    assert kx.media.list("image") == [second, first]

    fractions = []
    converted = kx.media.convert(first, str(tmp_path / "sample.jpg"), progress=fractions.append)
    assert converted == str(tmp_path / "sample.jpg") and os.path.getsize(converted) > 0
    assert fractions == [1.0]
    with pytest.raises(kx.Error):
        kx.media.convert(first, converted)


@pytest.mark.parametrize("arguments, error, reason", [
    ({"info": "a/b"}, kx.MediaError, "invalidInfo"),
    ({"type": "webp"}, kx.UsageError, None),
    ({"kind": "video"}, kx.UsageError, None),
])
def test_save_failures_name_their_cause(tmp_path, arguments, error, reason):
    kx.media.set_directory("image", str(tmp_path))
    with pytest.raises(error) as raised:
        kx.media.save_image(np.zeros((4, 4, 4), np.uint8), **arguments)
    assert raised.value.reason == reason
    assert kx.media.list("image") == []


def test_save_takes_only_pixel_arrays(tmp_path):
    kx.media.set_directory("image", str(tmp_path))
    for array in [np.zeros((4, 4, 3), np.uint8), np.zeros((4, 4, 4), np.float32), np.zeros((4, 8, 4), np.uint8)[:, ::2]]:
        with pytest.raises(kx.UsageError):
            kx.media.save_image(array)


def test_converting_a_movie_leaves_interrupts_to_the_interpreter():
    # ^C after a movie conversion is still KeyboardInterrupt, not the end of the process.
    status, out, err = run_script("""
    import os, signal, tempfile, time, kx
    folder = tempfile.mkdtemp()
    with kx.cameras(virtual=True)[0].open() as camera:
        movie = camera.record(0.5, os.path.join(folder, "movie.mov"))
    kx.media.convert(movie, os.path.join(folder, "movie.mkv"))
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        print("interrupted")
    """)
    assert status == 0, err
    assert out.split() == ["interrupted"]


# A pseudo-terminal that nobody answers keeps the device center identifying it, so these run in
# an interpreter of their own.
SILENT_PORT = """
    import os, kx
    master, slave = os.openpty()
    silent = os.ttyname(slave)
"""


def test_wait_times_out_with_its_exception():
    status, out, err = run_script(SILENT_PORT + """
    import time
    start = time.monotonic()
    try:
        kx.devices(ports=[silent], timeout=1)
    except kx.TimeoutError as error:
        assert isinstance(error, TimeoutError)
        print("timeout", round(time.monotonic() - start))
    """)
    assert status == 0, err
    assert out.split() == ["timeout", "1"]


def test_interrupted_script_deactivates_its_device():
    # ^C comes when the device center first writes to the silent port: inside kx.devices().
    status, out, err = run_script(SILENT_PORT + """
    import signal, threading
    def interrupt_when_asked():
        os.read(master, 1)
        os.kill(os.getpid(), signal.SIGINT)
    with kx.simulate("microscope") as port:
        microscope = [m for m in kx.devices(ports=[port]).microscopes if m.port == port][0]
        microscope.activate()
        threading.Thread(target=interrupt_when_asked, daemon=True).start()
        try:
            kx.devices(ports=[silent], timeout=60)
        except KeyboardInterrupt:
            print("interrupted", microscope.is_active)
    """)
    assert status == 0, err
    assert out.split() == ["interrupted", "False"]




def test_readme_example_runs_as_written():
    status, out, err = run_script(readme_examples()[0])
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("RZ47 {")
    assert lines[1] == "(720, 1280, 4) False"
    assert lines[2].endswith("_sample.png']")


def test_readme_async_example_runs_as_written():
    status, out, err = run_script(readme_examples()[1])
    assert status == 0, err
    assert out.split() == ["1280", "True"]


def test_stubs_name_every_public_member():
    import ast
    stubs = {}
    for name in ["_kx.pyi", "media.pyi"]:
        tree = ast.parse(open(os.path.join(os.path.dirname(kx.__file__), name)).read())
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                stubs[node.name] = {item.name for item in node.body
                                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))}
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                stubs.setdefault(name, set()).add(node.name)
    for cls in [kx.Device, kx.Microscope, kx.Stage, kx.Camera, kx.Snapshot, kx.Devices]:
        inherited = set().union(*(stubs.get(base.__name__, set()) for base in cls.__mro__))
        public = {member for member in vars(cls) if not member.startswith("_")}
        assert public <= inherited, f"{cls.__name__}: {public - inherited}"
    assert set(kx.media.__all__) <= stubs["media.pyi"]


@pytest.fixture
def pipewire_bgra_camera():
    """A private PipeWire daemon with a BGRA camera node "kxPyBgra": its runtime directory."""
    helper = os.environ.get("KX_PIPEWIRE_CAMERA")
    if not helper:
        pytest.skip("KX_PIPEWIRE_CAMERA names no PipeWire fixture")
    fixture = subprocess.Popen([helper, "kxPyBgra", "BGRA", "320", "240", "30"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        first = fixture.stdout.readline().strip()
        if not first or first.startswith("unavailable"):
            pytest.skip(first or "the PipeWire fixture did not start")
        yield first
    finally:
        fixture.stdin.close()
        fixture.wait(timeout=30)


def test_frames_of_a_pipewire_camera_stay_readable_after_close(pipewire_bgra_camera):
    # BGRA needs no conversion, so the frames are the stream's own buffers, which go with it.
    script = """
        import asyncio, time
        import numpy as np
        import kx

        deadline = time.monotonic() + 15
        while not [c for c in kx.cameras() if c.unique_id == "node:kxPyBgra"] and time.monotonic() < deadline:
            time.sleep(0.05)
        camera = [c for c in kx.cameras() if c.unique_id == "node:kxPyBgra"][0]
        time.sleep(0.5)  # the test producer's first frames
        camera.open()

        async def collect():
            views = []
            async with camera.frames() as frames:
                async for frame in frames:
                    views.append((frame, memoryview(frame), np.asarray(frame)))
                    if len(views) == 4:
                        return views

        views = asyncio.run(asyncio.wait_for(collect(), 30))
        before = [int(array.sum()) for _, _, array in views]
        camera.close()
        time.sleep(0.5)
        assert [int(np.asarray(view).sum()) for _, view, _ in views] == before
        assert [int(array.sum()) for _, _, array in views] == before
        assert [int(np.asarray(frame).sum()) for frame, _, _ in views] == before
        print("read", len(views))
    """
    environment = dict(os.environ, XDG_RUNTIME_DIR=pipewire_bgra_camera)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=120, env=environment)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "read 4" in result.stdout
