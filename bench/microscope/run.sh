#!/bin/sh
# Microscope activation over a pty with wire timing, against the floor of the same exchange;
# CPU of an active, idle microscope (KX_BENCH_IDLE_SECONDS, default 30) against a budget of 0.2 %,
# and the tool's idle watch on it (kxscope microscope --watch, as long) against the library's.
set -e
"$BUILD_DIR/bench/microscope/kx-bench-microscope" "$BUILD_DIR/tools/kxscope/kxscope"
