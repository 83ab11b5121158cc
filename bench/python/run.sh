#!/usr/bin/env python3
"""Python against C++ on the same operations, measured in the same run.

- microscope: one activation and deactivation of a simulated RZ47 (kx.simulate's firmware on a
  pty of the process, no wire timing) per round, through kx's blocking calls against the
  libraries' own calls on the main loop (kx-bench-python-peer); median of 30 rounds.
- snapshot: a 1920x1080 snapshot of the virtual camera, each asked for as the previous one came
  (so each waits for the next frame, alike on both sides), through kx against the libraries;
  median of 30. The Python side also checks that numpy's view is the frame's own memory.
Three alternating runs; the median ratio, and its spread."""

import os
import statistics
import subprocess
import sys

BUILD = os.environ.get("BUILD_DIR", "build/default")
PEER = os.path.join(BUILD, "bench", "python", "kx-bench-python-peer")
PYTHON = "/usr/bin/python3"
ROUNDS = 30

OURS = r"""
import sys, time, statistics
import numpy as np
import kx
what, count = sys.argv[1], int(sys.argv[2])
times = []
if what == "microscope":
    with kx.simulate("microscope", model="RZ47") as port:
        microscope = [m for m in kx.devices(ports=[port]).microscopes if m.port == port][0]
        for _ in range(count):
            start = time.perf_counter()
            microscope.activate()
            microscope.deactivate()
            times.append(time.perf_counter() - start)
else:
    camera = [c for c in kx.cameras(virtual=True) if c.virtual][0]
    with camera.open(size=(1920, 1080)):
        camera.snapshot()
        for _ in range(count):
            start = time.perf_counter()
            snapshot = camera.snapshot()
            array = np.asarray(snapshot)
            times.append(time.perf_counter() - start)
        again = np.asarray(snapshot)
        same = array.__array_interface__["data"][0] == again.__array_interface__["data"][0]
        print(f"shape={array.shape[1]}x{array.shape[0]} owndata={array.flags.owndata} same_address={same}")
print(f"median_ms={statistics.median(times) * 1e3:.4f}")
"""


def figures(command):
    output = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))).stdout
    found = dict(item.split("=", 1) for line in output.splitlines() for item in line.split() if "=" in item)
    return found


def main():
    for what, unit_note in [("microscope", "activation+deactivation round"), ("snapshot", "1080p snapshot")]:
        ours, peers, ratios, extra = [], [], [], {}
        for _ in range(3):
            python = figures([PYTHON, "-c", OURS, what, str(ROUNDS)])
            cxx = figures([PEER, what, str(ROUNDS)])
            ours.append(float(python["median_ms"]))
            peers.append(float(cxx["median_ms"]))
            ratios.append(ours[-1] / peers[-1])
            extra = python
        ratio = statistics.median(ratios)
        index = ratios.index(ratio)
        note = f"{unit_note}, median of {ROUNDS}, 3 alternating runs"
        if what == "snapshot":
            note += f"; numpy view {extra['shape']} owndata={extra['owndata']} same_address={extra['same_address']}"
            if extra["owndata"] != "False" or extra["same_address"] != "True":
                print("the snapshot's pixels were copied", file=sys.stderr)
                sys.exit(1)
        print(f"python {what}: ours {ours} ms, C++ {peers} ms")
        print(f'BENCH name=python.{what} ours={ours[index]:.3f} peer={peers[index]:.3f} unit=ms ratio={ratio:.3f} '
              f'goal=<=1.1 spread={min(ratios):.3f}..{max(ratios):.3f} note="{note}"')


if __name__ == "__main__":
    main()
