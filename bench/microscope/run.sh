#!/bin/sh
# Microscope activation over a pty with wire timing, against the floor of the same exchange;
# CPU of an active, idle microscope (KX_BENCH_IDLE_SECONDS, default 30) against a budget of 0.2 %.
set -e
"$BUILD_DIR/bench/microscope/kx-bench-microscope"
