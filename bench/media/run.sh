#!/bin/sh
# Media: saving a 4K snapshot against libvips in the same process; converting a 4K picture with
# the tool against `vips copy` and ImageMagick; listing 10,000 and 100,000 files newest first
# against `ls -t --time=birth`; re-wrapping a movie of more than 1 GB against `ffmpeg -c copy`
# and `cp` (remux.sh; the movie is cached in /var/tmp/kx-bench); every hostile picture file of the
# media tests through media info and media convert, against the limits of 1 s and 64 MB
# (hostile.py). Everything else in a temporary directory, with the bookmark store there too
# (XDG_DATA_HOME), never the user's.
set -e
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
"$BUILD_DIR/bench/media/kx-bench-media" save "$work/save"
python3 "$here/tools.py" "$BUILD_DIR" "$work"
python3 "$here/hostile.py" "$BUILD_DIR" "$work"
"$here/remux.sh"
