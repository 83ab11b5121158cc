#!/usr/bin/env python3
"""The media benchmark rows that run programs: picture conversion and directory listing."""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

RUNS = 5
# The whole-command rows: medians of nine alternated runs.
COMMAND_RUNS = 9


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
    for run in range(COMMAND_RUNS):
        for name in (order if run % 2 == 0 else reversed(order)):
            times[name].append(timed(commands[name]()))
    medians = {name: statistics.median(values) for name, values in times.items()}
    fastest = min(("vips", "magick"), key=lambda name: medians[name])
    ratios = [o / p for o, p in zip(times["ours"], times[fastest])]

    # Start-up: the tool doing nothing against ffmpeg doing nothing; for the notes, a program that
    # does nothing but link the image library (its 2.4 build on Debian loads about 260 shared
    # libraries), which only the image codecs plugin loads (PNG and JPEG never need it), and the
    # fastest peer's.
    peer_version = ["vips", "--version"] if fastest == "vips" else ["/usr/bin/convert", "-version"]
    startup_commands = {"ours": [str(tool), "version"], "ffmpeg": ["ffmpeg", "-hide_banner", "-version"],
                        "oiio": [str(build / "bench/media/kx-bench-oiio-start")], "peer": peer_version}
    startup = {name: [] for name in startup_commands}
    for run in range(COMMAND_RUNS):
        for name in (list(startup_commands) if run % 2 == 0 else reversed(list(startup_commands))):
            startup[name].append(timed(startup_commands[name]))
    start = {name: statistics.median(values) for name, values in startup.items()}
    start_ratios = [o / p for o, p in zip(startup["ours"], startup["ffmpeg"])]

    sizes = {name: (out / f"{name}.jpg").stat().st_size / 1e6 for name in commands}
    ratio = medians["ours"] / medians[fastest]
    why = ""
    if ratio > 1.0:
        why = (f"; MISSED: of the command's {medians['ours']:.3f} s the tool's own start takes {start['ours']:.3f} s, "
               f"the peer's {start['peer']:.3f} s")
    row("convert-png-to-jpeg-4k", medians["ours"], medians[fastest], "s", "<=1.0", ratios,
        f"kxscope media convert vs the fastest peer ({fastest}; vips copy {medians['vips']:.3f} s, "
        f"/usr/bin/convert {medians['magick']:.3f} s), whole commands, median of {COMMAND_RUNS}; JPEG Q90, 4:2:0, "
        f"standard Huffman tables, baseline on all sides; files {sizes['ours']:.2f}, {sizes['vips']:.2f}, "
        f"{sizes['magick']:.2f} MB; PNG read and JPEG written by the media library itself (libpng with libdeflate, libjpeg-turbo), "
        f"the image codecs plugin and OpenImageIO not loaded{why}")
    row("kxscope-start-up", start["ours"], start["ffmpeg"], "s", "<=1.2", start_ratios,
        f"kxscope version vs ffmpeg -version, median of {COMMAND_RUNS}: libpng, libjpeg-turbo and libtiff load with the "
        f"media library, the image codecs plugin does not; a program that only links OpenImageIO 2.4 takes {start['oiio']:.3f} s, {' '.join(peer_version)} "
        f"{start['peer']:.3f} s")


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
