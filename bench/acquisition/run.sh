#!/bin/sh
# The acquisition runner on the simulated station: a time-lapse at 1 s (ACQUISITION_FRAMES time
# points, 120 by default, 600 for the full goal) alone and beside a preview taking 200 ms a frame,
# both at once in two processes; a 5x5 grid against its floor; and the dataset writer against
# vips_tiffsave on 4K planes.
set -e
frames="${ACQUISITION_FRAMES:-120}"
bench="$BUILD_DIR/bench/acquisition/kx-bench-acquisition"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bench" timelapse "$frames" > "$out/alone" &
alone=$!
"$bench" timelapse "$frames" 200 > "$out/preview" &
preview=$!
wait $alone
wait $preview
cat "$out/alone" "$out/preview"
"$bench" grid
# The writer on 4K planes (deflate 16-bit and uncompressed 8-bit, tiles of 256) against libvips.
mkdir -p "$out/dataset"
"$BUILD_DIR/bench/media/kx-bench-dataset" "$out/dataset"
