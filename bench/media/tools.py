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

    # The settings of our JPEG writer on every side: quality 90, 4:2:0 chroma, the standard
    # Huffman tables (ImageMagick optimises them unless told not to), baseline. ImageMagick's
    # /usr/bin/convert by full path: another `convert` may come first on the PATH.
    commands = {
        "ours": lambda: [str(tool), "media", "convert", str(picture), str(fresh("ours.jpg"))],
        "vips": lambda: ["vips", "copy", str(picture),
                         f"{fresh('vips.jpg')}[Q=90,subsample-mode=on,optimize-coding=false,interlace=false]"],
        "magick": lambda: ["/usr/bin/convert", str(picture), "-quality", "90", "-sampling-factor", "4:2:0",
                           "-define", "jpeg:optimize-coding=false", "-interlace", "none", str(fresh("magick.jpg"))],
    }
    times = {name: [] for name in commands}
    order = list(commands)
    for run in range(RUNS):
        for name in (order if run % 2 == 0 else reversed(order)):
            times[name].append(timed(commands[name]()))
    medians = {name: statistics.median(values) for name, values in times.items()}
    fastest = min(("vips", "magick"), key=lambda name: medians[name])
    ratios = [o / p for o, p in zip(times["ours"], times[fastest])]

    # Start-up: the tool doing nothing, against a program that does nothing but link the image
    # library (its 2.4 build on Debian loads about 260 shared libraries), and the fastest peer's.
    peer_version = ["vips", "--version"] if fastest == "vips" else ["/usr/bin/convert", "-version"]
    startup = {"ours": [], "oiio": [], "peer": []}
    startup_commands = {"ours": [str(tool), "version"], "oiio": [str(build / "bench/media/kx-bench-oiio-start")],
                        "peer": peer_version}
    for run in range(RUNS):
        for name in (list(startup_commands) if run % 2 == 0 else reversed(list(startup_commands))):
            startup[name].append(timed(startup_commands[name]))
    start = {name: statistics.median(values) for name, values in startup.items()}

    sizes = {name: (out / f"{name}.jpg").stat().st_size / 1e6 for name in commands}
    ratio = medians["ours"] / medians[fastest]
    why = ""
    if ratio > 1.5:
        without = (medians["ours"] - start["ours"]) / (medians[fastest] - start["peer"])
        why = (f"; MISSED by the tool's start-up: {start['ours']:.3f} s of it is loading the libraries, as long as a "
               f"program linking only OpenImageIO 2.4 takes ({start['oiio']:.3f} s); without the start-ups the ratio "
               f"is {without:.2f}, {'within' if without <= 1.5 else 'still over'} the goal")
    row("convert-png-to-jpeg-4k", medians["ours"], medians[fastest], "s", "<=1.5", ratios,
        f"kxscope media convert vs the fastest peer ({fastest}; vips copy {medians['vips']:.3f} s, "
        f"/usr/bin/convert {medians['magick']:.3f} s), whole commands; JPEG Q90, 4:2:0, standard Huffman tables, "
        f"baseline on all sides; files {sizes['ours']:.2f}, {sizes['vips']:.2f}, {sizes['magick']:.2f} MB{why}")
    print(f'BENCH name=kxscope-start-up ours={start["ours"]:.4f} peer={start["oiio"]:.4f} unit=s '
          f'ratio={start["ours"] / start["oiio"]:.3f} goal=- '
          f'note="kxscope version vs a program that only links OpenImageIO 2.4; '
          f'{" ".join(peer_version)} takes {start["peer"]:.3f} s"', flush=True)


def list_rows(build, work):
    bench = build / "bench/media/kx-bench-media"
    spawn = statistics.median(timed(["/bin/true"]) for _ in range(RUNS))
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
            f"MediaManager fileURLs(image) in process (median of 5 per run) vs LC_ALL=C ls -t --time=birth, a whole "
            f"process (starting /bin/true the same way takes {spawn * 1e3:.1f} ms); same directory, warm cache")


def main():
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    os.environ["LC_ALL"] = "C"
    convert_rows(build, work)
    list_rows(build, work)


if __name__ == "__main__":
    main()
