#!/bin/sh
# Simulated station: frames the camera renders per second at 1280x720 and 1920x1080, on the default
# four threads, two and one, against the 30 frames per second it serves.
set -e
"$BUILD_DIR/bench/station/kx-bench-station"
