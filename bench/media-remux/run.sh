#!/usr/bin/env bash
# Re-wrapping a movie of more than 1 GB with VideoConverter, against `ffmpeg -c copy` with the
# same options (MP4 with +faststart; MKV without CRC-32 elements) and, for MKV, against `cp --reflink=never` of the same
# file. "ours" is the conversion in process (kx-bench-remux: from the call to the completion),
# the peers are whole commands, so they carry their own start-up (ffmpeg's is about 0.04 s);
# `kxscope media convert` is measured too, with the tool's start-up shown in a row of its own.
# The source is H.264 and AAC in QuickTime, as the camera records: 640x360 frames of noise at
# 30 fps, so the packets are as big as a high-bit-rate recording's (about 110 KB, 26 Mbit/s).
# It is made once and cached in $KX_BENCH_CACHE (default /var/tmp/kx-bench); the outputs go to
# the same file system. One warm-up of every command, so the source is in the page cache, then
# each pair alternated five times, `sync` (not timed) before every run; medians.
set -euo pipefail

build="${BUILD_DIR:?BUILD_DIR is the build directory}"
kxscope="$build/tools/kxscope/kxscope"
remux="$build/bench/media-remux/kx-bench-remux"
cache=${KX_BENCH_CACHE:-/var/tmp/kx-bench}
source="$cache/remux-source.mov"
frames=10000
mkdir -p "$cache"
if [ ! -s "$source" ]; then
	echo "media-remux: making the $((frames / 30)) s source movie in $cache (once)" >&2
	head -c $((640 * 360 * 3 / 2 * frames)) /dev/urandom |
		ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -s 640x360 -r 30 -i - \
			-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$((frames / 30 + 1))" \
			-map 0:v -map 1:a -shortest -c:v libx264 -preset ultrafast -crf 30 -threads 4 -c:a aac -b:a 128k \
			-f mov -y "$source.part"
	mv "$source.part" "$source"
fi

work=$(mktemp -d "$cache/run-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$kxscope" "$remux" "$source" "$work" <<'PY'
import os, statistics, subprocess, sys, time

kxscope, remux, source, work = sys.argv[1:5]
repetitions = 5
size = os.path.getsize(source)
if size < 1 << 30:
    sys.exit(f"media-remux: the cached source {source} is under 1 GB; delete it to have it made again")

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

pairs = [("mp4", "ours", "ffmpeg", "<=1.05", "remux-mp4-vs-ffmpeg", ""),
         ("mkv", "ours", "ffmpeg", "<=1.05", "remux-mkv-vs-ffmpeg", ""),
         ("mkv", "ours", "cp", "<=2", "remux-mkv-vs-cp", ""),
         ("mp4", "tool", "ffmpeg", "-", "kxscope-convert-mp4-vs-ffmpeg", "whole commands, start-ups included"),
         ("mkv", "tool", "cp", "-", "kxscope-convert-mkv-vs-cp", "whole commands, start-ups included")]
for extension, ours, peer, *_ in pairs:
    timed(ours, extension), timed(peer, extension)

print(f"media-remux: source {size / 1e9:.2f} GB, {repetitions} alternated runs per pair")
for extension, ours, peer, goal, name, note in pairs:
    ours_times, peer_times = [], []
    for _ in range(repetitions):
        ours_times.append(timed(ours, extension))
        peer_times.append(timed(peer, extension))
    ratios = [o / p for o, p in zip(ours_times, peer_times)]
    o, p = statistics.median(ours_times), statistics.median(peer_times)
    noted = f' note="{note}"' if note else ""
    print(f"BENCH name={name} ours={o:.3f} peer={p:.3f} unit=s ratio={o / p:.2f} goal={goal} "
          f"spread={min(ratios):.2f}..{max(ratios):.2f}{noted}", flush=True)

tool, ffmpeg = [], []
for _ in range(repetitions):
    tool.append(startup([kxscope, "version"]))
    ffmpeg.append(startup(["ffmpeg", "-hide_banner", "-version"]))
o, p = statistics.median(tool), statistics.median(ffmpeg)
print(f"BENCH name=startup-kxscope-vs-ffmpeg ours={o:.3f} peer={p:.3f} unit=s ratio={o / p:.2f} goal=- "
      f'note="kxscope version against ffmpeg -version: loading the libraries"', flush=True)
PY
