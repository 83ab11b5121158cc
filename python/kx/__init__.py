"""The microscope viewer's devices, cameras and media from Python.

The libraries run on a thread of their own, started on first use; every call waits for it with
the GIL released and a timeout, so a script never hangs. ^C during a wait deactivates every
device the script activated before KeyboardInterrupt is raised.

Every operation that waits has a blocking form with a timeout and an asynchronous one named
with `_async`, whose awaitable completes on the caller's asyncio loop (`await
kx.devices_async()`, `await microscope.act_async("goto", 1200)`, `await camera.snapshot_async()`,
`await kx.media.convert_async(...)`). Reports come as asynchronous iterators on that loop:
`Device.events()`, `Camera.frames()` and `kx.media.watch()`. Neither results nor events are ever
handled on the library thread, so their consumers may call kx again.

The ^C guarantee holds for the asynchronous forms under asyncio.run() or an asyncio.Runner,
where ^C cancels the main task: a wait of the package (an `_async` call or the next item of one
of its iterators) cancelled that way deactivates what the script activated before the
cancellation goes on, so before asyncio.run() raises KeyboardInterrupt. Any other cancellation
leaves the devices active.
"""

import asyncio
import atexit
import contextlib
import typing

from ._version import __version__  # noqa: F401


def _import_extension():
    import glob
    import importlib
    import os
    import sys
    try:
        return importlib.import_module("._kx", __name__)
    except ImportError as error:
        built = sorted(os.path.basename(path) for path in glob.glob(os.path.join(os.path.dirname(__file__), "_kx.*.so")))
        this = f"{sys.implementation.cache_tag} ({sys.version.split()[0]})"
        if built and not any(sys.implementation.cache_tag in name for name in built):
            raise ImportError(f"kx's extension was built for another Python ({', '.join(built)}); this is {this}: "
                              f"run the interpreter it was built for, or build kx for this one") from None
        raise ImportError(f"kx's extension cannot be loaded into {this}: {error}") from error


_kx = _import_extension()
from ._kx import (  # noqa: F401  (the package's API)
    Camera,
    CameraError,
    Control,
    Controls,
    Device,
    DeviceError,
    Devices,
    Error,
    MediaError,
    MediaFileExistsError,
    MediaFileNotFoundError,
    Microscope,
    PortNotFoundError,
    Snapshot,
    Stage,
    TimeoutError,
    UsageError,
    cameras,
    devices,
)
from . import _aio
from . import _values as _values_module
from . import media  # noqa: F401

# kx.TimeoutError stays out of a star import, which would hide the built-in one (which it is too).
__all__ = [
    "Camera", "CameraError", "Control", "Controls", "Device", "DeviceError", "Devices", "Error", "MediaError",
    "MediaFileExistsError", "MediaFileNotFoundError", "Microscope", "PortNotFoundError", "Snapshot", "Stage",
    "UsageError", "cameras", "devices", "devices_async", "media", "simulate",
]

atexit.register(_kx._shutdown)


@contextlib.contextmanager
def simulate(kind, model=None):
    """Runs a firmware simulator ("microscope" or "stage") and gives its port's path.

    model is the microscope's model (RZ31, RZ31A, RZ33, RZ45, RZ47; RZ47 by default) or the
    stage's serial number. The firmware ends when the block does.
    """
    simulator = _kx.Simulator(kind, model)
    try:
        yield simulator.path
    finally:
        simulator.close()


async def devices_async(ports: "typing.Optional[typing.Sequence[str]]" = None, timeout: float = 20.0) -> Devices:
    """The asynchronous form of devices(): the same search, its end handed to the running loop."""
    return await _aio.run(lambda channel, token: _kx._search_start(channel, token, ports), timeout,
                          "the device search")


async def _activate_async(self, timeout=15.0):
    """The asynchronous form of activate()."""
    await _aio.run(self._activate_start, timeout, "the activation")


async def _deactivate_async(self, timeout=15.0):
    """The asynchronous form of deactivate()."""
    await _aio.run(self._deactivate_start, timeout, "the deactivation")


async def _act_async(self, name, *args, timeout=20.0):
    """The asynchronous form of act(): checks the words and sends the action."""
    await _aio.run(lambda channel, token: self._act_start(channel, token, name, *args), timeout, "the action")


def _events(self):
    """An asynchronous iterator of the device's reports, as dicts with "event" one of "update"
    (with "attribute" and "value", as the tool's watch prints them), "activated" or
    "deactivated" (with "success"), or "removed" (the device is gone: the last event). Use it in
    `async with` or aclose() it to stop the reports."""
    return _aio.EventStream(self._subscribe, end=lambda event: event["event"] == "removed")


def _values(self) -> "_values_module.Values":
    """The identity and the attributes by snake_case name ("serial_number", "current_fov" with its
    "working_distance", "fovs" the field-of-view table); camelCase names still read, with a
    DeprecationWarning, until the next minor version."""
    return _values_module.values_of(self._raw_values)


Device.values = property(_values)
Device.activate_async = _activate_async
Device.deactivate_async = _deactivate_async
Device.act_async = _act_async
Device.events = _events


async def _snapshot_async(self, flip=None, timeout=20.0):
    """The asynchronous form of snapshot()."""
    return await _aio.run(lambda channel, token: self._snapshot_start(channel, token, flip), timeout, "the snapshot")


@_aio.interruptible_coroutine
async def _record_async(self, seconds, path, timeout=20.0):
    """The asynchronous form of record(); cancelled, it still ends the movie."""
    _kx._check_recording_seconds(seconds)
    loop = asyncio.get_running_loop()
    started, finished = loop.create_future(), loop.create_future()

    def arrive(produce):
        # A camera that never started reports only the end.
        for future in (started, finished) if produce() == "finished" else (started,):
            if not future.done():
                future.set_result(None)

    with _aio.listening(arrive) as progress:
        recording = await _aio.run(lambda channel, token: self._record_begin_start(channel, token, path, progress),
                                   timeout, "the recording's start")

        async def finish():
            await _aio.run(self._record_finish_start, timeout, "the recording's end")
            await _aio.wait(finished, timeout, "the recording's end")

        try:
            await _aio.wait(started, timeout, "the recording's start")
            await asyncio.sleep(seconds)
        except BaseException:
            # Cancelled, or a camera that never started: the movie is ended all the same.
            with contextlib.suppress(Exception):
                await asyncio.shield(finish())
            raise
        await finish()
    recording.check()
    return recording.path


def _frames(self):
    """An asynchronous iterator of the camera's frames as they come, unflipped: each a Snapshot
    (with its timestamp) over the frame's own memory. A frame not taken yet when the next one
    comes is dropped, so a slow consumer always gets the newest. aclose() it, or leave its
    `async with`, to stop the frames."""
    return _aio.EventStream(self._subscribe_frames, latest_only=True)


Camera.snapshot_async = _snapshot_async
Camera.record_async = _record_async
Camera.frames = _frames
