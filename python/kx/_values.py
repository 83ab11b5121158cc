"""Device values with Python's names: snake_case keys, the camelCase ones of earlier versions
still read, with a DeprecationWarning, until the next minor version."""

import re
import warnings

_boundary = re.compile(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])")


def snake_case(name):
    """"workingDistance" -> "working_distance", "speedLevelXAccel" -> "speed_level_x_accel"."""
    return _boundary.sub("_", name).lower()


class Values(dict):
    """A dict of a device's values by snake_case name; a camelCase name of earlier versions
    still reads its value, with a DeprecationWarning."""

    def _renamed(self, key):
        if isinstance(key, str) and key not in self.keys():
            new = snake_case(key)
            if new != key and new in self.keys():
                warnings.warn(f"the value {key!r} is named {new!r} now; {key!r} goes in the next minor version",
                              DeprecationWarning, stacklevel=3)
                return new
        return None

    def __missing__(self, key):
        new = self._renamed(key)
        if new is None:
            raise KeyError(key)
        return dict.__getitem__(self, new)

    def __contains__(self, key):
        return dict.__contains__(self, key) or self._renamed(key) is not None

    def get(self, key, default=None):
        return self[key] if key in self else default


def values_of(raw):
    """The Values of a record made by the extension, nested records and lists too."""
    if isinstance(raw, dict):
        return Values((snake_case(key), values_of(value)) for key, value in raw.items())
    if isinstance(raw, list):
        return [values_of(item) for item in raw]
    return raw
