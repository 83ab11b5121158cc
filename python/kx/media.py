"""The media directories: saving arrays as pictures, listing, converting and watching files."""

from . import _aio
from ._kx import media as _media
from ._kx.media import convert, list, save_image, set_directory  # noqa: F401

# kx.media.list stays out of a star import, which would hide the built-in list.
__all__ = ["convert", "convert_async", "save_image", "save_image_async", "set_directory", "watch"]


async def save_image_async(array, kind="image", type="png", info=None, pixel_size=None, channels="bgra",
                           timeout=20.0):
    """The asynchronous form of save_image(); the array must not change until it completes."""
    def start(channel, token):
        _media._save_image_start(channel, token, array, kind, type, info, pixel_size, channels)
    # The closure holds the array until the picture is written: the library reads it in place.
    return await _aio.run(start, timeout, "the save")


async def convert_async(src, dst, progress=None, timeout=600.0):
    """The asynchronous form of convert()."""
    converted = await _aio.run(lambda channel, token: _media._convert_start(channel, token, src, dst), timeout,
                               "the conversion")
    if progress is not None:
        progress(1.0)
    return converted


def watch(paths, latency=0.05):
    """An asynchronous iterator of what changes in the directory trees: one list per batch of
    {"path": ..., "flags": [...]} dicts, flags among "created", "removed", "modified",
    "renamed", "metadataChanged", "file", "directory", "symlink", "rootChanged",
    "mustScanSubDirs" and the like. Call it on the running loop: every change after it returns is
    reported. latency is how long changes are collected into one batch, in
    seconds. aclose() it, or leave its `async with`, to stop watching."""
    if isinstance(paths, str):
        paths = [paths]
    paths = [str(path) for path in paths]
    return _aio.EventStream(lambda channel, token: _media._watch_start(channel, token, paths, latency))
