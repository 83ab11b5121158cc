#!/bin/sh
# Simulated station: frames the camera renders per second at 1280x720 on two threads and on one,
# against the 30 frames per second it serves.
set -e
"$BUILD_DIR/bench/station/kx-bench-station"
