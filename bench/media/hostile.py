#!/usr/bin/env python3
"""The hostile-file rows: each hostile picture file (made by kx-bench-hostile-files, as the media
tests make them) through `kxscope media info` and `media convert` to every format, as whole
commands. Goals: at most 1 s each, and at most 64 MB of peak resident memory beyond the same
command on a 16x16 picture and the picture the file decodes to (none when refused)."""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

FORMATS = ["tif", "bmp", "gif", "jpg", "png", "jp2"]
SECONDS_LIMIT = 1.0
MEMORY_LIMIT_MB = 64


def measured(command):
    """Wall seconds, peak resident MB and exit status of one whole command."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return time.perf_counter() - start, usage.ru_maxrss / 1024, process.returncode, output


def commands(tool, source, out):
    yield "info", lambda: [str(tool), "media", "info", str(source), "--json"]
    for extension in FORMATS:
        def convert(extension=extension):
            target = out / f"converted.{extension}"
            target.unlink(missing_ok=True)
            return [str(tool), "media", "convert", str(source), str(target)]
        yield extension, convert


def decoded_mb(tool, source):
    """The decoded picture's size, or 0 for a refused file."""
    _, _, status, output = measured([str(tool), "media", "info", str(source), "--json"])
    if status != 0:
        return 0.0, "refused"
    info = json.loads(output.decode().splitlines()[0])
    return info["width"] * info["height"] * 4 / 1e6, f"{info['width']}x{info['height']}"


def main():
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    tool = build / "tools/kxscope/kxscope"
    files = work / "hostile"
    names = subprocess.run([str(build / "bench/media/kx-bench-hostile-files"), str(files)], check=True,
                           capture_output=True, text=True).stdout.split()
    out = work / "hostile-out"
    out.mkdir()
    # The baseline: each command on a small, sound picture (the plugin loaded where it is).
    small = work / "small.png"
    subprocess.run([str(build / "bench/media/kx-bench-hostile-files"), str(work / "seeds"), "--small"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([str(tool), "media", "convert", str(work / "seeds/png-many-texts"), str(small)], check=True,
                   stdout=subprocess.DEVNULL)
    baseline = {name: max(measured(make())[1] for _ in range(3)) for name, make in commands(tool, small, out)}
    for name in names:
        source = files / name
        picture_mb, outcome = decoded_mb(tool, source)
        worst_seconds, worst_beyond, slowest = 0.0, 0.0, ""
        for command, make in commands(tool, source, out):
            seconds, peak, _, _ = measured(make())
            beyond = max(0.0, peak - baseline[command] - picture_mb)
            if seconds > worst_seconds:
                worst_seconds, slowest = seconds, command
            worst_beyond = max(worst_beyond, beyond)
        size = source.stat().st_size
        print(f'BENCH name=hostile-{name} ours={worst_seconds:.4f} peer={SECONDS_LIMIT} unit=s '
              f'ratio={worst_seconds / SECONDS_LIMIT:.3f} goal=<=1 note="{size} bytes, {outcome}; the slowest of media info '
              f'and media convert to {", ".join(FORMATS)} ({slowest}), whole commands"', flush=True)
        print(f'BENCH name=hostile-{name}-memory ours={worst_beyond:.1f} peer={MEMORY_LIMIT_MB} unit=MB '
              f'ratio={worst_beyond / MEMORY_LIMIT_MB:.3f} goal=<=1 note="peak resident size beyond the same command on '
              f'a 16x16 picture and the {picture_mb:.0f} MB of the decoded picture, the worst of the seven commands"', flush=True)


if __name__ == "__main__":
    main()
