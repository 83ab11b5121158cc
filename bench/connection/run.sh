#!/bin/sh
# Connection throughput against the ceiling of the mandated pause; CPU per exchange.
set -e
"$BUILD_DIR/bench/connection/kx-bench-connection" "${KX_BENCH_SCALE:-1}"
