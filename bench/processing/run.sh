#!/bin/sh
# Processing: the focus measures' time per 1080p frame of the station's camera, against their
# budget of 5 ms each, and the focus stack's merge; then stitching against libvips's mosaic and
# merging against enfuse (compare.py), in a work directory under /var/tmp (the 30x30 grid's
# dataset takes about 6 GB), removed after.
set -e
here=$(dirname "$0")
"$BUILD_DIR/bench/processing/kx-bench-processing"
# The autofocus: 200 random starts on the station at 1920x1080, where its frames come slowest,
# in about four minutes.
"$BUILD_DIR/bench/processing/kx-bench-autofocus" 200 normalisedVariance 1920x1080
work=$(mktemp -d /var/tmp/kx-bench-processing-XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 "$here/compare.py" "$BUILD_DIR" "$work"
