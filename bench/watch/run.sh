#!/usr/bin/env bash
# The file monitor against inotifywait -m -r (inotify-tools), one after the other (the per-user
# watch limit does not hold both trees at once), on tmpfs (/dev/shm) and on disk (/tmp):
# - set-up: ours from start() to the end of a sync flush after the walk, the peer from its start
#   to "Watches established."; trees of 10,000 and 100,000 directories, the cache warmed by one
#   untimed walk, median of 5; with the peak resident memory growth of both;
# - the longest main-thread stall while MediaManager::setDirectory sets the 100,000-directory tree
#   and it is walked (the main loop turning every millisecond), median of 3, against a budget of
#   20 ms;
# - delivery delay from the first event of a quiet period to the handler at latency 0.1 s, 95th
#   percentile, against the latency itself;
# - CPU (user + system) of the watcher while another process creates 100,000 files, median of 3;
# - four writers at a fixed total rate: overflows of ours against the peer's.
set -euo pipefail

bin="${BUILD_DIR:?BUILD_DIR is the build directory}/bench/watch/watch_bench"
command -v inotifywait >/dev/null || { echo "watch: inotifywait is missing (inotify-tools)" >&2; exit 1; }

exec /usr/bin/python3 - "$bin" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

bin = sys.argv[1]
ticks = os.sysconf("SC_CLK_TCK")
median = statistics.median


def bench(name, ours, peer, unit, goal, fmt=".4f"):
    ratio = ours / peer if peer else float("nan")
    print(f"BENCH name={name} ours={ours:{fmt}} peer={peer:{fmt}} unit={unit} ratio={ratio:.2f} goal={goal}", flush=True)


def make_tree(root, directories):
    # 100 top-level directories, each with the rest spread below it in groups of 100.
    made = 0
    top = 100
    per_top = directories // top
    for t in range(top):
        base = os.path.join(root, f"t{t}")
        os.mkdir(base)
        made += 1
        if per_top <= 100:
            for s in range(per_top - 1):
                os.mkdir(os.path.join(base, f"s{s}"))
                made += 1
        else:
            groups = per_top // 100
            for g in range(groups):
                group = os.path.join(base, f"g{g}")
                os.mkdir(group)
                made += 1
                for s in range(99 if g < groups - 1 else 98):
                    os.mkdir(os.path.join(group, f"s{s}"))
                    made += 1
    return made


def warm(root):
    for _ in os.walk(root):
        pass


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wait_quiet(pid, quiet=0.5):
    """Waits until the process has used no CPU for `quiet` seconds; its CPU time then."""
    last, since = cpu_seconds(pid), time.monotonic()
    while time.monotonic() - since < quiet:
        time.sleep(0.05)
        now = cpu_seconds(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def start_peer(root, out=subprocess.DEVNULL):
    start = time.monotonic()
    peer = subprocess.Popen(["inotifywait", "-m", "-r", root],
                            stdout=out, stderr=subprocess.PIPE, text=True)
    for line in peer.stderr:
        if "Watches established." in line:
            return peer, time.monotonic() - start
    raise SystemExit(f"watch: inotifywait ended before its watches were established: {peer.wait()}")


def stop_peer(peer):
    peer.send_signal(signal.SIGINT)
    try:
        peer.wait(timeout=10)
    except subprocess.TimeoutExpired:
        peer.kill()
        peer.wait()


def ours_setup(root):
    result = subprocess.run([bin, "setup", root], check=True, capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in result.split())
    return float(fields["seconds"]), int(fields["rss_kb"])


def ours_stall(root, directories):
    with tempfile.TemporaryDirectory(prefix="kx-watch-data-") as data:
        result = subprocess.run([bin, "stall", root, str(directories)], check=True, capture_output=True, text=True,
                                env=dict(os.environ, XDG_DATA_HOME=data)).stdout
    return {key: float(value) for key, value in (item.split("=") for item in result.split())}


def watch_limit():
    with open("/proc/sys/fs/inotify/max_user_watches") as limit:
        return int(limit.read())


places = [("tmpfs", "/dev/shm"), ("disk", "/tmp")]
print(f"watch: nproc={os.cpu_count()} max_user_watches={watch_limit()}", flush=True)

empty = tempfile.mkdtemp(prefix="kx-watch-empty-")
baseline_peer, _ = start_peer(empty)
peer_baseline_kb = peak_rss_kb(baseline_peer.pid)
stop_peer(baseline_peer)
shutil.rmtree(empty)

for label, place in places:
    for size in (10_000, 100_000):
        if size + 1000 > watch_limit():
            print(f"watch: {size} directories do not fit max_user_watches={watch_limit()}; skipped", flush=True)
            continue
        root = tempfile.mkdtemp(prefix="kx-watch-", dir=place)
        try:
            made = make_tree(root, size)
            warm(root)
            ours_t, ours_kb, peer_t, peer_kb = [], [], [], []
            for _ in range(5):
                seconds, kb = ours_setup(root)
                ours_t.append(seconds)
                ours_kb.append(kb)
                peer, seconds = start_peer(root)
                peer_t.append(seconds)
                peer_kb.append(peak_rss_kb(peer.pid) - peer_baseline_kb)
                stop_peer(peer)
            print(f"watch: {label} {made} directories: ours {sorted(ours_t)} s, peer {sorted(peer_t)} s", flush=True)
            bench(f"setup_{label}_{size}", median(ours_t), median(peer_t), "s", "<=1.2")
            bench(f"setup_rss_{label}_{size}", median(ours_kb), median(peer_kb), "KiB", "-", ".0f")
            if size == 100_000:
                stalls = [ours_stall(root, made + 1) for _ in range(3)]
                stall_ms = median(s["stall_ms"] for s in stalls)
                print(f"watch: {label} setDirectory stalls {sorted(s['stall_ms'] for s in stalls)} ms", flush=True)
                note = (f"longest gap between main-loop turns (1 ms apart) while MediaManager::setDirectory sets "
                        f"{made + 1} directories: the call {median(s['call_ms'] for s in stalls):.1f} ms (of it "
                        f"up to 10 ms waiting for the walk), then the walk goes on for "
                        f"{median(s['walk_s'] for s in stalls):.2f} s off the main thread; peer is the budget")
                print(f"BENCH name=set_directory_stall_{label}_{size} ours={stall_ms:.2f} peer=20 unit=ms "
                      f"ratio={stall_ms / 20:.3f} goal=<=1.0 note=\"{note}\"", flush=True)
        finally:
            shutil.rmtree(root, ignore_errors=True)

for label, place in places:
    root = tempfile.mkdtemp(prefix="kx-watch-", dir=place)
    try:
        make_tree(root, 1000)
        out = subprocess.run([bin, "delay", root, "40"], check=True, capture_output=True, text=True).stdout
        delays = sorted(float(line) for line in out.split())
        p95 = delays[min(len(delays) - 1, int(round(0.95 * len(delays))) - 1)]
        print(f"watch: {label} delays {delays[0]:.4f}..{delays[-1]:.4f} s", flush=True)
        bench(f"delivery_delay_p95_{label}", p95, 0.1, "s", "<=1.2")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def cpu_run(root, tag, watcher):
    """CPU of the watcher over the creation of 100,000 files below root."""
    if watcher == "ours":
        process = subprocess.Popen([bin, "watch", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline().strip() == "ready"
    else:
        process, _ = start_peer(root)
    before = cpu_seconds(process.pid)
    subprocess.run([bin, "create", root, "100000", "0", tag], check=True)
    used = wait_quiet(process.pid) - before
    if watcher == "ours":
        process.stdin.close()
        process.wait()
    else:
        stop_peer(process)
    return used


root = tempfile.mkdtemp(prefix="kx-watch-", dir="/dev/shm")
try:
    make_tree(root, 1000)
    ours_cpu, peer_cpu = [], []
    for repetition in range(3):
        ours_cpu.append(cpu_run(root, f"o{repetition}", "ours"))
        peer_cpu.append(cpu_run(root, f"p{repetition}", "peer"))
    print(f"watch: CPU for 100000 creations: ours {ours_cpu} s, peer {peer_cpu} s", flush=True)
    bench("cpu_100k_creations_tmpfs", median(ours_cpu), median(peer_cpu), "s", "<=1.0")

    # Four writers at a fixed total rate.
    rate, per_writer = 40_000, 50_000
    overflows = {}
    for watcher in ("ours", "peer"):
        log = tempfile.TemporaryFile(mode="w+")
        if watcher == "ours":
            process = subprocess.Popen([bin, "watch", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert process.stdout.readline().strip() == "ready"
        else:
            process, _ = start_peer(root, out=log)
        writers = [subprocess.Popen([bin, "create", root, str(per_writer), str(rate / 4), f"{watcher}w{w}"])
                   for w in range(4)]
        for writer in writers:
            if writer.wait() != 0:
                raise SystemExit("watch: a writer failed")
        wait_quiet(process.pid)
        if watcher == "ours":
            process.stdin.close()
            fields = dict(item.split("=") for item in process.stdout.read().split())
            process.wait()
            overflows[watcher] = int(fields["overflows"])
        else:
            stop_peer(process)
            log.seek(0)
            overflows[watcher] = sum("OVERFLOW" in line for line in log)
    print(f"watch: four writers at {rate}/s in all (nproc={os.cpu_count()}): overflows {overflows}", flush=True)
    # +1 on both sides, so "none where the peer has none" reads as a ratio of 1.
    print(f"BENCH name=paced_overflows_4x{rate // 4}_per_s ours={overflows['ours']} peer={overflows['peer']}"
          f" unit=overflows ratio={(overflows['ours'] + 1) / (overflows['peer'] + 1):.2f} goal=<=1.0", flush=True)
finally:
    shutil.rmtree(root, ignore_errors=True)
PY
