#!/usr/bin/env bash
# Re-wrapping a movie of more than 1 GB with `kxscope media convert` (VideoConverter), against
# `ffmpeg -c copy` with the same options (MP4 with +faststart; MKV without CRC-32 elements) and,
# for MKV, against `cp --reflink=never` of the same file. The goal rows compare whole commands,
# each with its own start-up; the rows of VideoConverter in process (kx-bench-remux: from the
# call to the completion) show the re-wrap alone, and a row of its own the tool's start-up
# against ffmpeg's (the tool does not load the image codecs for a movie).
# The source is H.264 and AAC in QuickTime, as the camera records: 640x360 frames of noise at
# 30 fps, so the packets are as big as a high-bit-rate recording's (about 110 KB, 26 Mbit/s).
# It is made once and cached in $KX_BENCH_CACHE (default /var/tmp/kx-bench); the outputs go to
# the same file system. One warm-up of every command, so the source is in the page cache, then
# each pair alternated nine times, `sync` (not timed) before every run; medians.
set -euo pipefail

build="${BUILD_DIR:?BUILD_DIR is the build directory}"
kxscope="$build/tools/kxscope/kxscope"
remux="$build/bench/media/kx-bench-remux"
cache=${KX_BENCH_CACHE:-/var/tmp/kx-bench}
source="$cache/remux-source.mov"
frames=10000
mkdir -p "$cache"
if [ ! -s "$source" ]; then
	echo "media remux: making the $((frames / 30)) s source movie in $cache (once)" >&2
	head -c $((640 * 360 * 3 / 2 * frames)) /dev/urandom |
		ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s 640x360 -r 30 -i - \
			-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$((frames / 30 + 1))" \
			-map 0:v -map 1:a -shortest -c:v libx264 -preset ultrafast -crf 30 -threads 4 -c:a aac -b:a 128k \
			-f mov -y "$source.part"
	mv "$source.part" "$source"
fi

work=$(mktemp -d "$cache/run-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$kxscope" "$remux" "$source" "$work" "$build/bench/media/kx-bench-oiio-start" <<'PY'
import os, statistics, subprocess, sys, time

kxscope, remux, source, work, oiio_start = sys.argv[1:6]
repetitions = 9
size = os.path.getsize(source)
if size < 1 << 30:
    sys.exit(f"media remux: the cached source {source} is under 1 GB; delete it to have it made again")

def command(kind, output):
    if kind == "ours":
        return [remux, source, output]
    if kind == "tool":
        return [kxscope, "media", "convert", source, output]
    if kind == "ffmpeg":
        # The options VideoConverter gives these muxers.
        options = ["-movflags", "+faststart"] if output.endswith(".mp4") else ["-write_crc32", "0"]
        return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", source, "-map", "0",
                "-c", "copy", *options, "-y", output]
    return ["cp", "--reflink=never", source, output]

def timed(kind, extension):
    output = os.path.join(work, f"{kind}.{extension}")
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    done = subprocess.run(command(kind, output), check=True, stdout=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    os.remove(output)
    # The in-process program reports the conversion alone.
    return float(done.stdout) if kind == "ours" else elapsed

def startup(words):
    start = time.perf_counter()
    subprocess.run(words, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

whole = "whole commands, start-ups included"
inside = "VideoConverter in process, without the start-up, against the whole command"
pairs = [("mp4", "tool", "ffmpeg", "<=1.05", "kxscope-convert-mp4-vs-ffmpeg", whole),
         ("mkv", "tool", "cp", "<=2", "kxscope-convert-mkv-vs-cp", whole),
         ("mkv", "tool", "ffmpeg", "-", "kxscope-convert-mkv-vs-ffmpeg", whole),
         ("mp4", "ours", "ffmpeg", "-", "remux-mp4-vs-ffmpeg", inside),
         ("mkv", "ours", "ffmpeg", "-", "remux-mkv-vs-ffmpeg", inside),
         ("mkv", "ours", "cp", "-", "remux-mkv-vs-cp", inside)]
for extension, ours, peer, *_ in pairs:
    timed(ours, extension), timed(peer, extension)

def startups():
    tool, oiio, ffmpeg = [], [], []
    for run in range(repetitions):
        commands = [(tool, [kxscope, "version"]), (oiio, [oiio_start]), (ffmpeg, ["ffmpeg", "-hide_banner", "-version"])]
        for times, words in (commands if run % 2 == 0 else reversed(commands)):
            times.append(startup(words))
    return statistics.median(tool), statistics.median(oiio), statistics.median(ffmpeg)

tool_start, oiio_start_time, ffmpeg_start = startups()
peer_start = {"ffmpeg": ffmpeg_start, "cp": 0.0}
print(f"media remux: source {size / 1e9:.2f} GB, {repetitions} alternated runs per pair")
for extension, ours, peer, goal, name, note in pairs:
    ours_times, peer_times = [], []
    for run in range(repetitions):
        if run % 2 == 0:
            ours_times.append(timed(ours, extension))
            peer_times.append(timed(peer, extension))
        else:
            peer_times.append(timed(peer, extension))
            ours_times.append(timed(ours, extension))
    ratios = [o / p for o, p in zip(ours_times, peer_times)]
    o, p = statistics.median(ours_times), statistics.median(peer_times)
    bound = float(goal[2:]) if goal.startswith("<=") else None
    if bound is not None and o / p > bound:
        # Take each command's start-up away (cp's is too small to matter).
        net = (o - tool_start) / (p - peer_start[peer])
        note += (f"; MISSED: the tool's start-up is {tool_start:.3f} s, ffmpeg's {ffmpeg_start:.3f} s; without the "
                 f"start-ups the ratio is {net:.2f}, {'within' if net <= bound else 'still over'} the goal")
    print(f"BENCH name={name} ours={o:.3f} peer={p:.3f} unit=s ratio={o / p:.2f} goal={goal} "
          f'spread={min(ratios):.2f}..{max(ratios):.2f} note="{note}"', flush=True)

print(f"BENCH name=startup-kxscope-vs-ffmpeg ours={tool_start:.3f} peer={ffmpeg_start:.3f} unit=s "
      f"ratio={tool_start / ffmpeg_start:.2f} goal=<=1.2 "
      f'note="kxscope version against ffmpeg -version, median of {repetitions}; a program that only links '
      f'OpenImageIO 2.4 (which the tool no longer loads at start) takes {oiio_start_time:.3f} s"', flush=True)
PY
