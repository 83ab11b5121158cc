#!/bin/sh
# Capture to file: the simulated microscope's capture button to the snapshot saved through the
# media manager and listed, PNG and JPEG from the virtual camera at 1920x1080 and 30 fps
# (KX_BENCH_PRESSES per format, default 40), against one frame interval plus libvips' encode of
# the same frame. Its own rows wait for the watcher's report as well, against that peer plus the
# watcher's collecting window, at the default latency and, with fewer presses, at none, to show
# what the window costs. Everything in a temporary directory, the bookmark store included.
set -e
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
presses=${KX_BENCH_PRESSES:-40}
bench="$BUILD_DIR/bench/capture-to-file/kx-bench-capture-to-file"
"$bench" "$work/default" "$presses"
"$bench" "$work/latency0" "$(( (presses + 1) / 2 ))" 0
