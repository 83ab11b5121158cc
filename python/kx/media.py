"""The media directories: saving arrays as pictures, listing and converting files."""

from ._kx.media import convert, list, save_image, set_directory  # noqa: F401

__all__ = ["convert", "list", "save_image", "set_directory"]
