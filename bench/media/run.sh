#!/bin/sh
# Media: saving a 4K snapshot against libvips in the same process; converting a 4K picture with
# the tool against `vips copy` and ImageMagick; listing 10,000 and 100,000 files newest first
# against `ls -t --time=birth`. Everything in a temporary directory, with a bookmark store there.
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
"$BUILD_DIR/bench/media/kx-bench-media" save "$work/save"
python3 "$(dirname "$0")/tools.py" "$BUILD_DIR" "$work"
