#!/bin/sh
# Connection throughput against the ceiling of the mandated pause; CPU per exchange.
set -e
# The echo peer serves the pty from its own process and appends the pty path.
"$BUILD_DIR/bench/serial/serial_echo_peer" "$BUILD_DIR/bench/connection/kx-bench-connection" "${KX_BENCH_SCALE:-1}"
