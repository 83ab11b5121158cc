import asyncio
import os
import signal
import subprocess

import numpy as np
import pytest

import kx

from test_kx import SILENT_PORT, device_on, run_script


def run(coroutine):
    return asyncio.run(coroutine)


@pytest.mark.parametrize("kind, action, attribute, value", [
    ("microscope", ("goto", 1200), "position", 1200),
    ("stage", ("setPosition", "x", 500), "positionX", 500),
])
def test_async_device_round_with_its_events(kind, action, attribute, value):
    async def scenario(port):
        found = await kx.devices_async(ports=[port])
        device = device_on(found.microscopes if kind == "microscope" else found.stages, port)
        seen = []
        async with device.events() as events:
            await device.activate_async()
            assert device.is_active
            await device.act_async(*action)
            async for event in events:
                seen.append(event)
                if event == {"event": "update", "attribute": attribute, "value": value}:
                    break
            await device.deactivate_async()
            async for event in events:
                seen.append(event)
                if event["event"] == "deactivated":
                    break
        assert {"event": "activated", "success": True} in seen
        assert seen[-1] == {"event": "deactivated", "success": True}
        assert not device.is_active
        return device

    with kx.simulate(kind) as port:
        run(scenario(port))


def test_removed_device_ends_its_events():
    async def scenario():
        with kx.simulate("microscope") as port:
            microscope = device_on((await kx.devices_async(ports=[port])).microscopes, port)
            await microscope.activate_async()
            events = microscope.events()
        # The firmware ended with the block: the device goes, and the stream with it.
        last = None
        async for event in events:
            last = event
        assert last == {"event": "removed"}

    run(asyncio.wait_for(scenario(), 60))


def test_async_actions_are_checked():
    async def scenario(port):
        microscope = device_on((await kx.devices_async(ports=[port])).microscopes, port)
        await microscope.activate_async()
        with pytest.raises(kx.UsageError):
            await microscope.act_async("goto", "far")
        await microscope.deactivate_async()

    with kx.simulate("microscope", model="RZ31") as port:
        run(scenario(port))


@pytest.fixture(scope="module")
def camera():
    with [c for c in kx.cameras(virtual=True) if c.virtual][0].open() as camera:
        yield camera


def test_async_snapshot_is_the_blocking_ones_picture(camera):
    async def scenario():
        return await camera.snapshot_async(flip="mirrored")

    snapshot = run(scenario())
    array = np.asarray(snapshot)
    assert not array.flags.owndata and snapshot.timestamp is None
    # The virtual camera's frames are all alike.
    assert np.array_equal(array, np.asarray(camera.snapshot(flip="mirrored")))
    camera.snapshot(flip="normal")


def test_snapshot_matches_the_tools_picture_of_the_same_camera(camera, tmp_path):
    # kxscope writes the frame's bytes as they are into Netpbm (RGB, no alpha), in C++; the
    # virtual camera shows the same picture in every frame, so one of its frames stands for
    # any other.
    path = tmp_path / "tool.ppm"
    subprocess.run([os.environ["KXSCOPE"], "camera", "snapshot", "--virtual", "--flip", "mirrored,upsideDown",
                    str(path)], check=True, capture_output=True, timeout=60)
    data = path.read_bytes()
    magic, width, height, depth, pixels = data.split(maxsplit=4)
    assert (magic, depth) == (b"P6", b"255")
    tool = np.frombuffer(pixels, np.uint8).reshape(int(height), int(width), 3)
    ours = np.asarray(camera.snapshot(flip="mirrored,upsideDown"))
    camera.snapshot(flip="normal")
    assert ours.shape[:2] == tool.shape[:2]
    assert np.array_equal(ours[:, :, 2::-1], tool)
    assert (ours[:, :, 3] == 255).all()


def test_frames_drop_what_a_slow_consumer_misses(camera):
    async def scenario():
        stamps = []
        async with camera.frames() as frames:
            async for frame in frames:
                array = np.asarray(frame)
                assert array.shape == (camera.height, camera.width, 4) and not array.flags.owndata
                stamps.append(frame.timestamp)
                if len(stamps) == 4:
                    break
                # Ten frames' time at 30 per second: the ones between are dropped.
                await asyncio.sleep(0.33)
        return stamps

    stamps = run(asyncio.wait_for(scenario(), 30))
    gaps = np.diff(stamps)
    assert (gaps > 0.2).all(), stamps


def test_async_save_and_convert(camera, tmp_path):
    async def scenario():
        picture = np.asarray(await camera.snapshot_async())
        saved = await kx.media.save_image_async(picture, info="async")
        converted = await kx.media.convert_async(saved, str(tmp_path / "async.tiff"))
        with pytest.raises(kx.Error):
            await kx.media.convert_async(saved, converted)
        return saved, converted

    kx.media.set_directory("image", str(tmp_path))
    saved, converted = run(scenario())
    assert saved.endswith("_async.png") and os.path.getsize(converted) > 0
    assert kx.media.list("image") == [converted, saved]


def test_watch_reports_changes_until_closed(tmp_path):
    async def next_batch(stream):
        return await asyncio.wait_for(stream.__anext__(), 15)

    async def scenario():
        events = []
        async with kx.media.watch(str(tmp_path), latency=0.01) as stream:
            (tmp_path / "sub").mkdir()
            (tmp_path / "sub" / "new.txt").write_text("x")
            while not any(e["path"] == str(tmp_path / "sub" / "new.txt") and "created" in e["flags"] for e in events):
                events += await next_batch(stream)
        (tmp_path / "after.txt").write_text("x")
        await asyncio.sleep(0.2)
        with pytest.raises(StopAsyncIteration):
            while True:
                for event in await stream.__anext__():
                    assert event["path"] != str(tmp_path / "after.txt")
        return events

    events = run(scenario())
    assert any(e["path"] == str(tmp_path / "sub") and "directory" in e["flags"] for e in events)


def test_async_recording_is_a_movie_also_when_cancelled(camera, tmp_path):
    async def scenario():
        whole = await camera.record_async(0.5, str(tmp_path / "whole.mov"))
        cut = asyncio.ensure_future(camera.record_async(60, str(tmp_path / "cut.mov")))
        await asyncio.sleep(0.5)
        cut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cut
        return whole

    whole = run(asyncio.wait_for(scenario(), 60))
    for path in [whole, str(tmp_path / "cut.mov")]:
        assert open(path, "rb").read(12)[4:8] == b"ftyp", path


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_snapshot_wait_times_out_with_its_exception(camera, form):
    with pytest.raises(kx.TimeoutError):
        if form == "blocking":
            camera.snapshot(timeout=0)
        else:
            run(camera.snapshot_async(timeout=0))
    # The late picture is dropped and the camera still answers.
    assert camera.snapshot().width == camera.width


def test_async_search_times_out_with_its_exception():
    status, out, err = run_script(SILENT_PORT + """
    import asyncio, time
    start = time.monotonic()
    try:
        asyncio.run(kx.devices_async(ports=[silent], timeout=1))
    except kx.TimeoutError:
        print("timeout", round(time.monotonic() - start))
    """)
    assert status == 0, err
    assert out.split() == ["timeout", "1"]


def test_callbacks_may_call_kx_again():
    # An event consumer runs on the loop, not the library thread: calling back in cannot hang.
    async def scenario(port):
        microscope = device_on((await kx.devices_async(ports=[port])).microscopes, port)
        async with microscope.events() as events:
            await microscope.activate_async()
            async for event in events:
                if event["event"] == "activated":
                    assert microscope.values["model"] == "RZ47" or microscope.values
                    assert microscope.is_active
                    break
        await microscope.deactivate_async()

    with kx.simulate("microscope") as port:
        run(asyncio.wait_for(scenario(port), 60))


@pytest.mark.parametrize("waiting", [
    "kx.devices_async(ports=[silent], timeout=60)",
    # A task that the main one gathered is cancelled with it.
    "asyncio.gather(asyncio.sleep(60), kx.devices_async(ports=[silent], timeout=60))",
    "asyncio.gather(next_event(microscope), kx.devices_async(ports=[silent], timeout=60))",
])
def test_interrupted_async_script_deactivates_its_device(waiting):
    # ^C comes when the device center first writes to the silent port; asyncio.run() cancels the
    # main task, and the device is given back before KeyboardInterrupt leaves it.
    status, out, err = run_script(SILENT_PORT + f"""
    import asyncio, signal, threading
    def interrupt_when_asked():
        os.read(master, 1)
        os.kill(os.getpid(), signal.SIGINT)
    async def next_event(device):
        async with device.events() as events:
            async for event in events:
                pass
    async def main(port):
        global microscope
        microscope = [m for m in (await kx.devices_async(ports=[port])).microscopes if m.port == port][0]
        await microscope.activate_async()
        threading.Thread(target=interrupt_when_asked, daemon=True).start()
        await {waiting}
    with kx.simulate("microscope") as port:
        try:
            asyncio.run(main(port))
        except KeyboardInterrupt:
            print("interrupted", microscope.is_active)
    """)
    assert status == 0, err
    assert out.split() == ["interrupted", "False"]


def test_other_cancellations_leave_the_device_active(tmp_path):
    # Even after a ^C that the script took itself, before the waits began.
    async def scenario(port):
        microscope = device_on((await kx.devices_async(ports=[port])).microscopes, port)
        await microscope.activate_async()
        os.kill(os.getpid(), signal.SIGINT)
        await asyncio.sleep(0)
        assert taken
        async with kx.media.watch(str(tmp_path)) as changes:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(changes.__anext__(), 0.2)
        # Cancelled at its wait, before the result can reach the loop.
        task = asyncio.ensure_future(microscope.act_async("goto", 100))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert microscope.is_active
        await microscope.deactivate_async()

    taken = []
    previous = signal.signal(signal.SIGINT, lambda *_: taken.append(True))
    try:
        with kx.simulate("microscope") as port:
            run(asyncio.wait_for(scenario(port), 60))
    finally:
        signal.signal(signal.SIGINT, previous)
