"""The extension module under kx; import kx instead."""

import os
import types
from builtins import TimeoutError as builtins_TimeoutError
from typing import Any, Iterator, Mapping, Optional, Sequence, Union

from ._aio import EventStream
from ._values import Values

# A timeout is in seconds; None or inf waits for ever, NaN or a negative number is a ValueError.

class Error(Exception):
    """A failure of the devices, cameras or media; reason holds the library's cause."""
    reason: Optional[str]

class TimeoutError(Error, builtins_TimeoutError):  # type: ignore[misc]
    """A wait that ran out of its timeout."""

class UsageError(Error, ValueError):
    """An action, argument or name that the library does not take."""

class DeviceError(Error): ...
class CameraError(Error): ...
class MediaError(Error): ...
class PortNotFoundError(DeviceError, FileNotFoundError): ...  # type: ignore[misc]
class MediaFileNotFoundError(MediaError, FileNotFoundError): ...  # type: ignore[misc]
class MediaFileExistsError(MediaError, FileExistsError): ...  # type: ignore[misc]

class Simulator:
    def __init__(self, kind: str, model: Optional[str] = None) -> None: ...
    @property
    def path(self) -> str: ...
    def close(self) -> None: ...

class Device:
    @property
    def name(self) -> str: ...
    @property
    def model(self) -> str:
        """The microscope's model (RZ47, ...) or "QD640"."""
    @property
    def port(self) -> str:
        """The path of the serial port it is on."""
    @property
    def is_active(self) -> bool: ...
    @property
    def values(self) -> Values:
        """Identity and attributes by snake_case name; "fovs" is the field-of-view table. The
        camelCase names of earlier versions still read, with a DeprecationWarning."""
    def activate(self, timeout: Optional[float] = 15.0) -> None:
        """Takes the device into PC mode and reads its attributes. Raises DeviceError, TimeoutError."""
    def deactivate(self, timeout: Optional[float] = 15.0) -> None:
        """Gives the device back to its own controls."""
    def act(self, name: str, *args: Any, timeout: Optional[float] = 20.0) -> None:
        """Performs an action in kxscope's words: act("goto", 1200), act("zoomIn", True); returns
        once it is sent. Raises UsageError for an unknown action, a bad argument or a missing
        capability, DeviceError when the device is not active."""
    async def activate_async(self, timeout: Optional[float] = 15.0) -> None:
        """The asynchronous form of activate(), completed on the running loop."""
    async def deactivate_async(self, timeout: Optional[float] = 15.0) -> None:
        """The asynchronous form of deactivate()."""
    async def act_async(self, name: str, *args: Any, timeout: Optional[float] = 20.0) -> None:
        """The asynchronous form of act()."""
    def events(self) -> EventStream[dict[str, Any]]:
        """An asynchronous iterator of the device's reports on the running loop, as dicts:
        {"event": "update", "attribute": ..., "value": ...}, {"event": "activated" or
        "deactivated", "success": ...}, and {"event": "removed"}, the last one. Call it on the
        loop; `async with` or aclose() ends the reports."""

class Microscope(Device):
    @property
    def fov(self) -> Optional[dict[str, float]]:
        """The field of view at the present zoom (value, working_distance, position), or None."""
    def wait_zoom_settled(self, timeout: Optional[float] = 5.0) -> dict[str, float]:
        """Waits until the zoom has settled and gives its field of view. Raises DeviceError when
        inactive or without a table for the lens, TimeoutError when the zoom still moves."""

class Stage(Device): ...

class Devices:
    @property
    def microscopes(self) -> list[Microscope]: ...
    @property
    def stages(self) -> list[Stage]: ...

def devices(ports: Optional[Sequence[str]] = None, timeout: Optional[float] = 20.0) -> Devices:
    """Starts the device center (once), adds the ports given by path and waits until every
    candidate port holds a device or was given up."""

class _LoopChannel:
    """Hands the library thread's results to one asyncio loop."""
    @property
    def fd(self) -> int: ...
    def take(self) -> list[tuple[int, Any]]: ...

class _Subscription:
    def close(self) -> None: ...

class Snapshot:
    """A camera's picture; numpy.asarray(snapshot) is a read-only (height, width, 4) uint8 BGRA
    array over the picture's own memory, which it keeps alive."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def bytes_per_row(self) -> int: ...
    @property
    def timestamp(self) -> Optional[float]:
        """A frame's presentation time in seconds; None for a snapshot."""
    @property
    def settings(self) -> dict[str, Optional[float]]:
        """The camera's exposure_time (s), gain, white_balance_temperature (K), auto_exposure and
        auto_white_balance when the snapshot was asked for; None where unknown."""
    @property
    def scale(self) -> Optional[dict[str, Any]]:
        """pixel_width and pixel_height (µm), zoom_position, working_distance (mm) and label, for
        a snapshot taken with scale_from; else None."""
    def __buffer__(self, flags: int) -> memoryview: ...

class Control:
    """One control of a camera, with the value read back from it."""
    name: str
    label: str
    kind: str
    value: float
    minimum: float
    maximum: float
    step: float
    default: float
    unit: str
    auto_control: str
    active: bool
    read_only: bool
    menu: list[tuple[float, str]]

class Controls:
    """The open camera's controls by name: read back from the camera on every access;
    assigning sets one live and keeps it in the camera's profile."""
    def __getitem__(self, name: str) -> Control: ...
    def __setitem__(self, name: str, value: float) -> None: ...
    def set(self, name: str, value: float) -> float:
        """Sets the control (moved into its range) and returns the value the camera reads back."""
    def __contains__(self, name: str) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def keys(self) -> list[str]: ...
    def values(self) -> list[Control]: ...

class Camera:
    @property
    def unique_id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def virtual(self) -> bool: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def is_open(self) -> bool: ...
    @property
    def formats(self) -> list[tuple[int, int]]:
        """The (width, height) of every format."""
    @property
    def controls(self) -> Controls:
        """The open camera's controls; raises CameraError when it is not open."""
    def open(self, flip: Optional[str] = None, size: Optional[tuple[int, int]] = None) -> Camera:
        """Opens the camera and starts its session, in the format of that size if given."""
    def close(self) -> None: ...
    def __enter__(self) -> Camera: ...
    def __exit__(self, *args: Any) -> None: ...
    def snapshot(self, flip: Optional[str] = None, timeout: Optional[float] = 20.0, *,
                 scale_from: Optional[Microscope] = None, fov_factors: Mapping[str, float] = ...) -> Snapshot:
        """The next picture; with scale_from, taken once the microscope's zoom has settled and
        carrying its scale (fov_factors corrects the table per lens). Raises CameraError,
        DeviceError, TimeoutError."""
    def record(self, seconds: float, path: Union[str, os.PathLike[str]], timeout: Optional[float] = 20.0) -> str:
        """Records that many seconds into a new file (H.264 in QuickTime), named .mov; returns its
        path. UsageError for any other name."""
    async def snapshot_async(self, flip: Optional[str] = None, timeout: Optional[float] = 20.0) -> Snapshot:
        """The asynchronous form of snapshot(), completed on the running loop."""
    async def record_async(self, seconds: float, path: Union[str, os.PathLike[str]], timeout: Optional[float] = 20.0) -> str:
        """The asynchronous form of record(); cancelled, it still ends the movie."""
    def frames(self) -> EventStream[Snapshot]:
        """An asynchronous iterator of the open camera's frames, unflipped, each over the frame's
        own memory; a frame not taken before the next one comes is dropped. Call it on the loop;
        `async with` or aclose() ends the frames."""

def cameras(virtual: bool = False) -> list[Camera]: ...

media: types.ModuleType

def _shutdown() -> None: ...
