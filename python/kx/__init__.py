"""The microscope viewer's devices, cameras and media from Python.

The libraries run on a thread of their own, started on first use; every call waits for it with
the GIL released and a timeout, so a script never hangs. ^C during a wait deactivates every
device the script activated before KeyboardInterrupt is raised.
"""

import atexit
import contextlib

from . import _kx
from ._kx import (  # noqa: F401  (the package's API)
    Camera,
    CameraError,
    Device,
    DeviceError,
    Devices,
    Error,
    MediaError,
    Microscope,
    Snapshot,
    Stage,
    TimeoutError,
    UsageError,
    cameras,
    devices,
)
from . import media  # noqa: F401

__all__ = [
    "Camera", "CameraError", "Device", "DeviceError", "Devices", "Error", "MediaError", "Microscope", "Snapshot",
    "Stage", "TimeoutError", "UsageError", "cameras", "devices", "media", "simulate",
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
