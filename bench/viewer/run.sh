#!/usr/bin/env python3
"""The example viewer's preview of the simulated microscope's virtual camera at 1920x1080 and 30
frames per second, shown at 960x540 in Xvfb, under GTK's default renderer and its cairo renderer.

Each measurement runs a fresh process for KX_BENCH_VIEWER_SECONDS (default 10) once it shows
pictures, and the three kinds alternate over KX_BENCH_VIEWER_ROUNDS (default 3) rounds:
  - the viewer with its preview shown (`--preview-size 960x540`);
  - the same viewer with its preview hidden (`--hide-preview`): the camera and its session run,
    the preview's widget is unmapped;
  - the peer: gst-launch-1.0 showing the same test stream in a GTK window (gtksink) of 960x540.
The preview's own cost is the median of shown minus hidden, as a share of one core (goal: at
most 3 %); the whole viewer is compared with the peer (goal: at most 1.0 times its CPU)."""

import ctypes
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(os.environ["BUILD_DIR"])
SECONDS = float(os.environ.get("KX_BENCH_VIEWER_SECONDS", "10"))
ROUNDS = int(os.environ.get("KX_BENCH_VIEWER_ROUNDS", "3"))
TICKS = os.sysconf("SC_CLK_TCK")
WIDTH, HEIGHT = 960, 540
# Why the goals are missed, measured with perf on this machine (docs/camera-gtk.md, What it costs).
NOTES = {
    "default": ("GTK 4.8 repaints the whole window for every frame under GL on llvmpipe (no buffer age), "
                "about a core whatever the preview draws",
                "the same full-window repaints; GTK 3's gtksink draws through Xlib and the X server scales and "
                "composites in its own process"),
    "cairo": ("the bilinear scaler about 1.5 to 2 %, the rest GTK's passes over the preview's pixels per frame "
              "(offscreen clear, background, the cairo node's replay, the upload to X)",
              "gtksink leaves scaling and compositing to the X server, whose CPU is not the process's"),
}
SOURCE = ("videotestsrc is-live=true pattern=smpte-rp-219 ! "
          "video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = ":" + os.read(read_end, 16).decode().strip()
    os.close(read_end)
    return xvfb, display


def wait_for_output(process, marker, what):
    """Reads the process's output until a line holds the marker."""
    deadline = time.monotonic() + 60
    output = b""
    while marker not in output:
        if time.monotonic() > deadline or process.poll() is not None:
            sys.exit(f"{what} did not start:\n" + output.decode(errors="replace"))
        if select.select([process.stdout], [], [], 1.0)[0]:
            output += os.read(process.stdout.fileno(), 65536)


def resize_window(display, title):
    """Gives the top-level window of that title the benchmark's size (there is no window manager)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    deadline = time.monotonic() + 30
    while True:
        tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True,
                              text=True).stdout
        line = next((l for l in tree.splitlines() if f'"{title}"' in l), None)
        if line:
            break
        if time.monotonic() > deadline:
            sys.exit(f"no window {title}:\n{tree}")
        time.sleep(0.2)
    window = int(line.split()[0], 16)
    connection = x11.XOpenDisplay(display.encode())
    x11.XResizeWindow(connection, window, WIDTH, HEIGHT)
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)
    for _ in range(50):
        geometry = subprocess.run(["xwininfo", "-id", hex(window), "-display", display], capture_output=True,
                                  text=True).stdout
        if f"Width: {WIDTH}" in geometry and f"Height: {HEIGHT}" in geometry:
            return
        time.sleep(0.1)
    sys.exit(f"the window {title} did not take {WIDTH}x{HEIGHT}")


def measure(command, env, marker, what, after_start=None):
    """The process's CPU over SECONDS once it shows its marker, as a share of one core (%)."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        if marker:
            wait_for_output(process, marker, what)
        if after_start:
            after_start()
        time.sleep(1.5)
        start_cpu, start = cpu_seconds(process.pid), time.monotonic()
        time.sleep(SECONDS)
        return 100 * (cpu_seconds(process.pid) - start_cpu) / (time.monotonic() - start)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    xvfb, display = start_xvfb()
    scratch = Path(tempfile.mkdtemp(prefix="kx-bench-viewer-"))
    for name in ("images", "videos", "data"):
        (scratch / name).mkdir()
    viewer = [str(BUILD / "examples/viewer/kxviewer"), "--simulate", "--format", "1920x1080",
              "--images", str(scratch / "images"), "--videos", str(scratch / "videos")]
    peer = ["gst-launch-1.0", "-q"] + SOURCE.split() + ["!", "videoconvert", "!", "gtksink"]
    try:
        for renderer in ("default", "cairo"):
            env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="1", GTK_A11Y="none",
                       XDG_DATA_HOME=str(scratch / "data"))
            env.pop("GSK_RENDERER", None)
            if renderer == "cairo":
                env["GSK_RENDERER"] = "cairo"
            shown, hidden, peers = [], [], []
            for _ in range(ROUNDS):
                # The first scale bar needs a frame on screen; the hidden preview has none.
                shown.append(measure(viewer + ["--preview-size", f"{WIDTH}x{HEIGHT}"], env, b"scale bar",
                                     "kxviewer"))
                hidden.append(measure(viewer + ["--hide-preview"], env, b"open at", "kxviewer --hide-preview"))
                peers.append(measure(peer, env, None, "gst-launch-1.0",
                                     lambda: resize_window(display, "Gtk+ Cairo renderer")))
            own = [s - h for s, h in zip(shown, hidden)]
            ratios = [s / p for s, p in zip(shown, peers)]
            print(f"viewer {renderer}: shown {shown}, hidden {hidden}, gtksink {peers} (% of a core)", flush=True)
            cost = statistics.median(own)
            why = NOTES[renderer]
            print(f"BENCH name=viewer.preview-own-cpu-{renderer} ours={cost:.2f} peer=100 unit=%core "
                  f"ratio={cost / 100:.4f} goal=<=0.03 spread={min(own) / 100:.4f}..{max(own) / 100:.4f} "
                  f'note="shown at {WIDTH}x{HEIGHT} minus hidden, median of {ROUNDS}; {why[0]}"')
            ours, theirs = statistics.median(shown), statistics.median(peers)
            print(f"BENCH name=viewer.process-vs-gtksink-{renderer} ours={ours:.1f} peer={theirs:.1f} unit=%core "
                  f"ratio={ours / theirs:.3f} goal=<=1.0 spread={min(ratios):.3f}..{max(ratios):.3f} "
                  f'note="the whole viewer against gst-launch-1.0 videotestsrc ! gtksink at {WIDTH}x{HEIGHT}; {why[1]}"')
    finally:
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", str(scratch)])


main()
