#!/usr/bin/env python3
"""Stitching and merging side by side with their peers, every run on two cores (taskset -c 0,1):
a 10x10 grid of 1080p tiles at 15 % overlap with injected stage error, ours against libvips's
pairwise mosaic chained over the same tiles; the time per tile over 5x5, 10x10 and 30x30 grids
and the 30x30's peak memory; `kxscope focus-stack` against `enfuse` on the same 20 planes, both
whole commands with their files in the page cache, timed best of three, and both merges' SSIM
against the station's all-in-focus picture. Prints BENCH lines for bench/run.

usage: compare.py BUILD_DIR WORK_DIR"""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

build, work = Path(sys.argv[1]), Path(sys.argv[2])
bench = build / "bench" / "processing" / "kx-bench-stitch"
kxscope = build / "tools" / "kxscope" / "kxscope"
# Two cores; KX_BENCH_CORES names other two where 0 and 1 are busy.
pin = ["taskset", "-c", os.environ.get("KX_BENCH_CORES", "0,1")]
sigma = 5


def fields(text):
    return {key: float(value) for key, value in re.findall(r"(\w+)=([-0-9.e]+)", text)}


def run(arguments, env=None):
    result = subprocess.run(arguments, check=True, capture_output=True, text=True, env=env)
    return fields(result.stdout)


def row(name, ours, peer, unit, goal, note, ratio=None):
    ratio = ours / peer if ratio is None else ratio
    print(f'BENCH name={name} ours={ours:.4g} peer={peer:.4g} unit={unit} ratio={ratio:.3f} goal={goal} note="{note}"', flush=True)


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


sizes = [int(n) for n in os.environ.get("KX_BENCH_GRIDS", "5 10 30").split()]
stitched = {}
for n in sizes:
    run([str(bench), "grid", str(n), str(work)])
    warm([work / f"grid-{n}.ome.tif"])
    stitched[n] = run(pin + [str(bench), "stitch", str(n), str(work)])
    if n != 10:
        (work / f"grid-{n}.ome.tif").unlink()

ours = stitched[10]
peer = run(pin + [str(bench), "vips", "10", str(work)], env=dict(os.environ, VIPS_CONCURRENCY="2"))
(work / "grid-10.ome.tif").unlink()
setting = "10x10 tiles of 1920x1080 at 15 % overlap, stage error sigma 5 px + 10 px backlash on leftward rows, two cores"
row("stitch-10x10-1080p-time", ours["seconds"], peer["seconds"], "s", "<=1",
    f"{setting}; dataset to tiled pyramidal OME-TIFF (registration {ours['register']:.1f} s); "
    f"the peer is vips_mosaic chained pairwise (rows, then the rows) and tiffsave as a pyramid; budget 30 s")
row("stitch-10x10-1080p-budget", ours["seconds"], 30, "s", "<=1", f"{setting}; the peer is the budget")
row("stitch-10x10-textured-max-error", ours["texturedMax"], peer["texturedMax"], "px", "<=1",
    f"largest error of the {int(ours['textured'])} tiles whose field is all stained, after the one best-fitting translation; "
    f"the peer is vips_mosaic's chain (whole pixels)")
row("stitch-10x10-textured-within-1px", ours["texturedMax"], 1, "px", "<=1",
    f"{int(ours['unregisteredTextured'])} stained tiles left unregistered; {int(ours['kept'])} of {int(ours['measured'])} overlaps kept; the peer is the budget")
row("stitch-10x10-blank-max-error", ours["blankMax"], 3 * sigma, "px", "<=1",
    f"largest error of the {int(ours['blank'])} all-blank tiles, placed from the stage model; the peer is 3 sigma")
if 30 in stitched:
    big = stitched[30]
    row("stitch-30x30-peak-memory", big["peakMB"], 1024, "MB", "<=1",
        f"peak resident size stitching 900 tiles ({big['megapixels']:.0f} megapixels) from the dataset to the mosaic in {big['seconds']:.0f} s; "
        f"largest error of the {int(big['textured'])} stained tiles {big['texturedMax']:.2f} px, of the {int(big['blank'])} blank ones {big['blankMax']:.1f} px; the peer is the budget")
for n in sizes:
    if n == 10:
        continue
    a, b = stitched[n]["perTile"], ours["perTile"]
    row(f"stitch-time-per-tile-{n}x{n}", a, b, "s/tile", "<=1.2",
        f"against the 10x10 grid's time per tile; the ratio is the larger over the smaller (goal within 20 %)", ratio=max(a, b) / min(a, b))

# The focus stack, whole commands.
run([str(bench), "stack", str(work)])
planes = sorted(work.glob("plane-*.tif"))
warm([work / "stack.ome.tif"] + planes)


def best_of(command, output, tries=3):
    times = []
    for _ in range(tries):
        output.unlink(missing_ok=True)
        start = time.monotonic()
        subprocess.run(pin + command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - start)
    return min(times)


merged, fused = work / "merged.ome.tif", work / "enfused.tif"
ours_time = best_of([str(kxscope), "focus-stack", str(work / "stack.ome.tif"), "--out", str(merged)], merged)
enfuse_time = best_of(["enfuse", "--exposure-weight=0", "--saturation-weight=0", "--contrast-weight=1", "--hard-mask",
                       "--contrast-window-size=5", "--gray-projector=luminance", "--depth=8", f"--output={fused}"]
                      + [str(p) for p in planes], fused)
reference = work / "all-in-focus.tif"
ours_ssim = run([str(bench), "ssim", str(reference), str(merged)])["ssim"]
enfuse_ssim = run([str(bench), "ssim", str(reference), str(fused)])["ssim"]
stack = "20 planes of 1920x1080 RGB at the RZ47's highest zoom, two cores, best of 3, files in the page cache"
row("focus-stack-vs-enfuse-time", ours_time, enfuse_time, "s", "<=1",
    f"{stack}; kxscope focus-stack (dataset to pyramidal OME-TIFF) against enfuse --hard-mask on contrast alone, 20 TIFF files in, one out")
row("focus-stack-vs-enfuse-ssim", ours_ssim, enfuse_ssim, "SSIM", ">=1",
    f"{stack}; both merges against the station's all-in-focus picture")
