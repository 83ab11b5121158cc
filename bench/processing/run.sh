#!/bin/sh
# Processing: the focus measures' time per 1080p frame of the station's camera, against their
# budget of 5 ms each.
set -e
"$BUILD_DIR/bench/processing/kx-bench-processing"
# The autofocus: 200 random starts on the station, in about four minutes.
"$BUILD_DIR/bench/processing/kx-bench-autofocus" 200
