import os
import tempfile

# The media directories are kept in a bookmark store under the home directory: the tests keep
# away from the user's.
_home = tempfile.mkdtemp(prefix="kx-python-home-")
os.environ["HOME"] = _home
os.environ["XDG_CONFIG_HOME"] = os.path.join(_home, ".config")
os.environ["XDG_DATA_HOME"] = os.path.join(_home, ".local", "share")
