#!/usr/bin/env python3
"""Camera benchmark on the virtual camera (colour bars, BGRA, 30 frames per second).

- snapshot latency at 1920x1080 from the call to the photo's report, 60 calls at random phase to
  the frame clock; peer = one frame interval (33.3 ms).
- CPU of frame delivery (video data output, 10 s) and of a 10 s recording at 1920x1080, each
  against gst-launch-1.0 running the same live source, caps, tee, leaky queue, flip and encoder
  settings; three alternating runs, the median ratio. The peer's sink hands frames nowhere
  (gst-launch has no application); ours hands each to the delegate's queue without a copy.
- frames in the 10 s recording (300 expected) and gaps in its frame sequence.
- resident memory while previewing and recording 3840x2160 for 60 s: growth from 10 s to 60 s
  against one frame (33.2 MB), and the peak against gst-launch-1.0 running the same source, tee,
  leaky queues, conversion, flip, encoder settings and muxer for 60 s, previewing to a fakesink.
- a PipeWire camera (a private daemon; a producer process publishes MJPEG 1920x1080 at 30 fps):
  snapshot latency as above, and CPU of a 10 s recording against gst-launch-1.0 with pipewiresrc
  and the same decode, conversion, queue, flip, encoder and muxer settings; three alternating runs.
  The producer's own CPU (encoding the JPEG frames) counts for neither.
- a frozen PipeWire camera (its producer stopped before the camera is opened): the longest time
  the main context waits while an application opens it, starts the session, changes the format,
  adds frames and a preview layer, stops, starts again and destroys the CameraUtil; goal 50 ms."""

import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("BUILD_DIR", "build/default")
BENCH = os.path.join(BUILD, "bench", "camera", "kx-bench-camera")
FRAME_1080 = 1920 * 1080 * 4
FRAME_4K = 3840 * 2160 * 4
SOURCE = ("videotestsrc is-live=true pattern=smpte-rp-219 num-buffers=300 ! "
          "video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 ! tee allow-not-linked=true ! ")
RESERVED = "reserved-max-duration=14400000000000 reserved-moov-update-period=1000000000"
# The muxer settings of our recordings today.
FRAGMENTED = "fragment-duration=1000 fragment-mode=first-moov-then-finalise"


def gst_launch(pipeline, *options):
    return ["gst-launch-1.0", "-q", *options, *pipeline.split()]


def children_cpu(command, env=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, env=env).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, output


def figures(text):
    return dict(item.split("=", 1) for item in text.split() if "=" in item)


def resident_megabytes(pid):
    # VmRSS and VmHWM of a running process, in MB; None once it has gone.
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return None
    if "VmRSS" not in fields:
        return None
    return (int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024)


def peer_memory(pipeline, seconds):
    # Polled every 0.1 s like ours: resident memory 10 s in and at the end of the time (before
    # the end of stream tears the pipeline down), and the peak.
    process = subprocess.Popen(gst_launch(pipeline, "-e"), stdout=subprocess.DEVNULL)
    start = time.monotonic()
    at10 = at_end = peak = 0.0
    while process.poll() is None:
        time.sleep(0.1)
        figures_now = resident_megabytes(process.pid)
        if not figures_now:
            continue
        elapsed = time.monotonic() - start
        peak = max(peak, figures_now[1])
        if at10 == 0 and elapsed >= 10:
            at10 = figures_now[0]
        if elapsed < seconds:
            at_end = figures_now[0]
    if process.wait() != 0:
        raise RuntimeError("the peer pipeline failed")
    return at10, at_end, peak


def frames_in(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
    return int(out or 0)


def gaps_in(path):
    # Frame times in the file: a gap is a step longer than one and a half frame intervals.
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", path],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    times = sorted(float(t) for t in out if t not in ("", "N/A"))
    return sum(1 for a, b in zip(times, times[1:]) if b - a > 1.5 / 30)


def pipewire_rows(scratch):
    camera = "kxbench"
    server = subprocess.Popen([BENCH, "pipewire", camera], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline().strip()
        if not line.startswith("runtime="):
            raise RuntimeError("the PipeWire daemon of the benchmark did not start")
        env = dict(os.environ, XDG_RUNTIME_DIR=line.split("=", 1)[1], PIPEWIRE_DEBUG="1")
        for variable in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(variable, None)
        result = figures(subprocess.run([BENCH, "latency", "60", "node:" + camera], check=True, env=env,
                                        stdout=subprocess.PIPE, text=True).stdout)
        median, p95 = float(result["median"]), float(result["p95"])
        bench(f"name=camera.pipewire_mjpeg_1080p.snapshot.latency.median ours={median:.2f} peer=33.33 unit=ms "
              f"ratio={median / 33.33:.3f} goal=<=1.5")
        bench(f"name=camera.pipewire_mjpeg_1080p.snapshot.latency.p95 ours={p95:.2f} peer=33.33 unit=ms "
              f"ratio={p95 / 33.33:.3f} goal=-")
        record, ours_frames, peer_frames = [], [], []
        for run in range(3):
            ours_file = os.path.join(scratch, f"pw-ours{run}.mov")
            peer_file = os.path.join(scratch, f"pw-peer{run}.mov")
            ours, _ = children_cpu([BENCH, "record", "10", ours_file, "node:" + camera], env)
            peer, _ = children_cpu(gst_launch(
                f"pipewiresrc target-object={camera} num-buffers=300 ! "
                "image/jpeg,width=1920,height=1080,framerate=30/1 ! jpegdec ! videoconvert ! "
                "video/x-raw,format=BGRA ! tee allow-not-linked=true ! "
                f"queue leaky=downstream max-size-buffers=3 max-size-bytes={3 * FRAME_1080} max-size-time=0 ! "
                "videoconvert ! video/x-raw,format=I420 ! videoflip ! "
                "x264enc tune=zerolatency speed-preset=superfast bitrate=8000 ! "
                f"qtmux {FRAGMENTED} ! filesink location={peer_file} sync=false async=false buffer-mode=unbuffered",
                "-e"), env)
            record.append((ours, peer))
            ours_frames.append(frames_in(ours_file))
            peer_frames.append(frames_in(peer_file))
        ratios = [o / p for o, p in record]
        bench(f"name=camera.pipewire_mjpeg_1080p.cpu.recording_10s ours={statistics.median(o for o, _ in record):.2f} "
              f"peer={statistics.median(p for _, p in record):.2f} unit=s-cpu ratio={statistics.median(ratios):.3f} "
              f"spread={min(ratios):.3f}..{max(ratios):.3f} goal=<=1.1"
              f' note="ours includes opening the camera and handing each decoded frame by reference into the'
              f' recording\'s own pipeline; frames recorded: ours {ours_frames}, peer {peer_frames} (300 expected)"')
    finally:
        server.stdin.close()
        server.wait(timeout=30)


def frozen_rows():
    producer = os.path.join(BUILD, "KXCameraKit", "kx-modes-producer")
    result = figures(subprocess.run([BENCH, "frozen", producer], check=True, stdout=subprocess.PIPE,
                                    text=True).stdout)
    wait = float(result["longestWait"])
    bench(f"name=camera.pipewire_frozen.main_context_block ours={wait:.1f} peer=50 unit=ms ratio={wait / 50:.3f} "
          f'goal=<=1 note="the peer is the goal; longest call {result["longestCall"]} ms '
          f'({result["longestCallName"]}), all calls with the loop turning between them {result["seconds"]} s"')


def bench(line):
    print("BENCH " + line, flush=True)


def main():
    result = figures(subprocess.run([BENCH, "latency", "60"], check=True, stdout=subprocess.PIPE,
                                    text=True).stdout)
    median, p95 = float(result["median"]), float(result["p95"])
    bench(f"name=camera.snapshot.latency.median ours={median:.2f} peer=33.33 unit=ms "
          f"ratio={median / 33.33:.3f} goal=<=1.5")
    bench(f"name=camera.snapshot.latency.p95 ours={p95:.2f} peer=33.33 unit=ms ratio={p95 / 33.33:.3f} goal=-")

    with tempfile.TemporaryDirectory() as scratch:
        deliver, record = [], []
        recorded_frames, recorded_gaps, peer_frames = [], [], []
        for run in range(3):
            ours, _ = children_cpu([BENCH, "deliver", "10"])
            peer, _ = children_cpu(gst_launch(SOURCE +
                                              f"queue leaky=downstream max-size-buffers=2 max-size-bytes={2 * FRAME_1080} "
                                              "max-size-time=0 ! videoflip ! fakesink sync=false"))
            deliver.append((ours, peer))

            ours_file = os.path.join(scratch, f"ours{run}.mov")
            peer_file = os.path.join(scratch, f"peer{run}.mov")
            ours, _ = children_cpu([BENCH, "record", "10", ours_file])
            peer, _ = children_cpu(gst_launch(SOURCE +
                                              f"queue leaky=downstream max-size-buffers=3 max-size-bytes={3 * FRAME_1080} "
                                              "max-size-time=0 ! videoconvert ! video/x-raw,format=I420 ! videoflip ! "
                                              "x264enc tune=zerolatency speed-preset=superfast bitrate=8000 ! "
                                              f"qtmux {RESERVED} ! filesink location={peer_file}", "-e"))
            record.append((ours, peer))
            recorded_frames.append(frames_in(ours_file))
            recorded_gaps.append(gaps_in(ours_file))
            peer_frames.append(frames_in(peer_file))

        notes = {
            "camera.cpu.frame_delivery_10s": "ours hands each frame to the delegate's queue without a copy (the "
                                             "frame keeps the sample); the peer's fakesink hands it nowhere",
            "camera.cpu.recording_10s": "ours hands each frame by reference into the recording's own pipeline "
                                        "(appsrc), which keeps a failing recording away from the session; the peer "
                                        "encodes in place",
        }
        for name, runs in (("camera.cpu.frame_delivery_10s", deliver), ("camera.cpu.recording_10s", record)):
            ratios = [o / p for o, p in runs]
            ours = statistics.median(o for o, _ in runs)
            peer = statistics.median(p for _, p in runs)
            bench(f"name={name} ours={ours:.2f} peer={peer:.2f} unit=s-cpu ratio={statistics.median(ratios):.3f} "
                  f'spread={min(ratios):.3f}..{max(ratios):.3f} goal=<=1.1 note="{notes[name]}"')
        frames = statistics.median(recorded_frames)
        bench(f"name=camera.recording_1080p.frames ours={frames:.0f} peer={statistics.median(peer_frames):.0f} "
              f"unit=frames ratio={frames / 300:.3f} goal=-"
              f' note="10 s at 30 fps is 300 frames; ours records from the first frame after its start report,'
              f' so a frame or two more; gaps in our files: {max(recorded_gaps)}"')

        result = figures(subprocess.run([BENCH, "memory", "60", os.path.join(scratch, "4k.mov")], check=True,
                                        stdout=subprocess.PIPE, text=True).stdout)
        # The session's branches (preview and recording, two frames each) and the recording's own
        # two-frame input; the settings ours picks above 1080p (ultrafast, 20 Mbit/s, two threads).
        branch = f"queue leaky=downstream max-size-buffers=2 max-size-bytes={2 * FRAME_4K} max-size-time=0"
        peer_file = os.path.join(scratch, "peer4k.mov")
        peer10, peer_end, peer_peak = peer_memory(
            "videotestsrc is-live=true pattern=smpte-rp-219 num-buffers=1800 ! "
            "video/x-raw,format=BGRA,width=3840,height=2160,framerate=30/1 ! tee name=t allow-not-linked=true "
            f"t. ! {branch} ! videoflip ! fakesink sync=false "
            f"t. ! {branch} ! {branch} ! videoconvert n-threads=2 ! video/x-raw,format=I420 ! videoflip ! "
            "x264enc tune=zerolatency speed-preset=ultrafast bitrate=20000 ! "
            f"qtmux {RESERVED} ! filesink location={peer_file} sync=false async=false", 60)
        growth = float(result["rssEnd"]) - float(result["rss10"])
        frame_mb = FRAME_4K / 1e6
        bench(f"name=camera.memory_4k.growth_10s_to_60s ours={growth:.1f} peer={frame_mb:.1f} unit=MB "
              f"ratio={growth / frame_mb:.3f} goal=<=1"
              f' note="against one frame; the peer grew {peer_end - peer10:.1f} MB"')
        peak = float(result["peak"])
        bench(f"name=camera.memory_4k.peak ours={peak:.1f} peer={peer_peak:.1f} unit=MB ratio={peak / peer_peak:.3f}"
              f' goal=<=1.1 note="60 s of 3840x2160 at 30 fps previewed and recorded; the peer previews to a fakesink'
              f' and records through the same queues; ours hands frames to the recording by reference; 4K frames recorded'
              f' {result["recorded"]} (the peer {frames_in(peer_file)}), dropped {result["dropped"]} of about 1800"')

        pipewire_rows(scratch)
    frozen_rows()
    return 0


if __name__ == "__main__":
    sys.exit(main())
