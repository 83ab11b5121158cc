import builtins
import os
from typing import Any, Callable, Optional, Sequence, Union

from ._aio import EventStream

def set_directory(kind: str, path: Union[str, os.PathLike[str]]) -> None:
    """Makes an existing directory the "image" or "video" directory; kept between runs."""

def save_image(array: Any, kind: str = "image", type: str = "png", info: Optional[str] = None,
               pixel_size: Optional[float] = None, channels: str = "bgra", timeout: Optional[float] = 20.0) -> str:
    """Saves a (height, width, 4) uint8 array (or a Snapshot, with its scale) under a time-stamped
    name; type is png, PNG or .png alike; returns the path."""

async def save_image_async(array: Any, kind: str = "image", type: str = "png", info: Optional[str] = None,
                           pixel_size: Optional[float] = None, channels: str = "bgra",
                           timeout: Optional[float] = 20.0) -> str:
    """The asynchronous form of save_image(); the array must not change until it completes."""

def list(kind: str) -> builtins.list[str]:
    """The files of the kind's directory, newest first."""

def convert(src: Union[str, os.PathLike[str]], dst: Union[str, os.PathLike[str]], progress: Optional[Callable[[float], None]] = None,
            timeout: Optional[float] = 600.0) -> str:
    """Converts a picture or a movie by the types the extensions name; returns the new path."""

async def convert_async(src: Union[str, os.PathLike[str]], dst: Union[str, os.PathLike[str]], progress: Optional[Callable[[float], None]] = None,
                        timeout: Optional[float] = 600.0) -> str:
    """The asynchronous form of convert(), completed on the running loop."""

def watch(paths: Union[str, Sequence[str]], latency: float = 0.05) -> EventStream[builtins.list[dict[str, Any]]]:
    """An asynchronous iterator of the changes below the directory trees, one list of
    {"path", "flags"} dicts per batch; every change after it returns is reported. Call it on
    the loop; `async with` or aclose() ends the watch."""
