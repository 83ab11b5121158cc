#!/usr/bin/env python3
"""The media benchmark rows that run programs: picture conversion and directory listing."""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

RUNS = 5


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def row(name, ours, peer, unit, goal, ratios, note):
    print(f'BENCH name={name} ours={ours:.4f} peer={peer:.4f} unit={unit} ratio={ours / peer:.3f} goal={goal} '
          f'spread={min(ratios):.2f}..{max(ratios):.2f} note="{note}"', flush=True)


def convert_rows(build, work):
    bench = build / "bench/media/kx-bench-media"
    tool = build / "tools/kxscope/kxscope"
    picture = work / "picture.png"
    subprocess.run([str(bench), "picture", str(picture)], check=True)
    out = work / "converted"
    out.mkdir()

    def fresh(name):
        path = out / name
        path.unlink(missing_ok=True)
        return path

    commands = {
        "ours": lambda: [str(tool), "media", "convert", str(picture), str(fresh("ours.jpg"))],
        "vips": lambda: ["vips", "copy", str(picture), f"{fresh('vips.jpg')}[Q=90,subsample-mode=on]"],
        "magick": lambda: ["/usr/bin/convert", str(picture), "-quality", "90", "-sampling-factor", "4:2:0",
                           str(fresh("magick.jpg"))],
    }
    times = {name: [] for name in commands}
    order = list(commands)
    for run in range(RUNS):
        for name in (order if run % 2 == 0 else reversed(order)):
            times[name].append(timed(commands[name]()))
    medians = {name: statistics.median(values) for name, values in times.items()}
    fastest = min(("vips", "magick"), key=lambda name: medians[name])
    ratios = [o / p for o, p in zip(times["ours"], times[fastest])]
    # Most of the tool's start-up is the dynamic loader binding OpenImageIO's dependencies.
    startup = statistics.median(timed([str(tool), "version"]) for _ in range(RUNS))
    row("convert-png-to-jpeg-4k", medians["ours"], medians[fastest], "s", "<=1.5", ratios,
        f"kxscope media convert vs the fastest peer ({fastest}; vips {medians['vips']:.3f} s, "
        f"ImageMagick {medians['magick']:.3f} s); JPEG Q90 4:2:0 on all sides; without the tool's "
        f"start-up ({startup:.3f} s) {(medians['ours'] - startup) / medians[fastest]:.2f} times")
    print(f'BENCH name=kxscope-start-up ours={startup:.4f} peer={startup:.4f} unit=s ratio=1.000 goal=n/a '
          f'note="kxscope version: the start-up share of the row above"', flush=True)


def list_rows(build, work):
    bench = build / "bench/media/kx-bench-media"
    for count in (10_000, 100_000):
        directory = work / f"list{count}"
        directory.mkdir()
        for index in range(count):
            (directory / f"{index:06d}.png").touch()
        ours, peer, ratios = [], [], []
        for run in range(RUNS):
            def run_ours():
                result = subprocess.run([str(bench), "list", str(directory), "image"], check=True,
                                        capture_output=True, text=True)
                return float(result.stdout.split()[0])

            def run_ls():
                return timed(["ls", "-t", "--time=birth", str(directory)])

            if run % 2 == 0:
                o, p = run_ours(), run_ls()
            else:
                p, o = run_ls(), run_ours()
            ours.append(o)
            peer.append(p)
            ratios.append(o / p)
        row(f"list-{count}-newest-first", statistics.median(ours), statistics.median(peer), "s", "<=1.5", ratios,
            "fileURLs in process vs LC_ALL=C ls -t --time=birth (a whole process)")


def main():
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    os.environ["LC_ALL"] = "C"
    convert_rows(build, work)
    list_rows(build, work)


if __name__ == "__main__":
    main()
