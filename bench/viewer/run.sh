#!/usr/bin/env python3
"""CPU of the example viewer previewing the simulated microscope's virtual camera at 1920x1080
and 30 frames per second in Xvfb, over KX_BENCH_VIEWER_SECONDS (default 10) once the preview
runs, against a goal of a quarter of a core."""

import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(os.environ["BUILD_DIR"])
SECONDS = float(os.environ.get("KX_BENCH_VIEWER_SECONDS", "10"))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def main():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    display = ":" + os.read(read_end, 16).decode().strip()
    os.close(read_end)
    scratch = Path(tempfile.mkdtemp(prefix="kx-bench-viewer-"))
    for name in ("images", "videos", "data"):
        (scratch / name).mkdir()
    env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", GSK_RENDERER="cairo", NO_AT_BRIDGE="1",
               GTK_A11Y="none", XDG_DATA_HOME=str(scratch / "data"))
    viewer = subprocess.Popen([str(BUILD / "examples/viewer/kxviewer"), "--simulate", "--format", "1920x1080",
                               "--images", str(scratch / "images"), "--videos", str(scratch / "videos")],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        # Measured once the preview shows pictures: the first scale bar needs a frame.
        deadline = time.monotonic() + 60
        output = b""
        while b"scale bar" not in output:
            if time.monotonic() > deadline or viewer.poll() is not None:
                sys.exit("kxviewer did not start previewing:\n" + output.decode(errors="replace"))
            if select.select([viewer.stdout], [], [], 1.0)[0]:
                output += os.read(viewer.stdout.fileno(), 65536)
        time.sleep(1)
        start_cpu, start = cpu_seconds(viewer.pid), time.monotonic()
        time.sleep(SECONDS)
        share = 100 * (cpu_seconds(viewer.pid) - start_cpu) / (time.monotonic() - start)
        # The peer is one whole core: the ratio is the share of a core. The note's parts were
        # measured by leaving out the drawing, then the fitting too.
        note = ("the viewer fits each frame to the preview (under 1 % of a core) and GTK draws it unscaled in "
                "software (cairo renderer, pixman) in Xvfb (about 4 %); the simulated camera's 1080p source and "
                "its preview branch, which run in the viewer, took about 7 % with drawing left out")
        print(f"BENCH name=viewer.preview-1080p30-cpu ours={share:.1f} peer=100 unit=%core ratio={share / 100:.3f} "
              f'goal=<=0.25 note="{note}"')
    finally:
        viewer.terminate()
        viewer.wait(10)
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", str(scratch)])


main()
