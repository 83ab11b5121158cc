import builtins
from typing import Any, Callable, Optional

def set_directory(kind: str, path: str) -> None:
    """Makes an existing directory the "image" or "video" directory; kept between runs."""

def save_image(array: Any, kind: str = "image", type: str = "png", info: Optional[str] = None,
               pixel_size: Optional[float] = None, channels: str = "bgra") -> str:
    """Saves a (height, width, 4) uint8 array under a time-stamped name; returns the path."""

def list(kind: str) -> builtins.list[str]:
    """The files of the kind's directory, newest first."""

def convert(src: str, dst: str, progress: Optional[Callable[[float], None]] = None,
            timeout: float = 600.0) -> str:
    """Converts a picture or a movie by the types the extensions name; returns the new path."""
