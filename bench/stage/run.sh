#!/bin/sh
# Stage controller: activation load against the nominal pacing and the share spent in its
# mandated waits; main-thread CPU per frame at 1,000 frames a second against a bare listener.
set -e
"$BUILD_DIR/bench/stage/kx-bench-stage"
