#!/usr/bin/env bash
# Serial request round trips per second and CPU time per exchange: KXSerial::SerialPort against
# pySerial, each on its own pty served by the same instant echoing peer process. The goal is set
# against pySerial framing the answer by its CR (read_until), as our descriptor does; pySerial
# reading a known length is shown for information. Two rounds, alternating, five repetitions
# of each side; the medians are reported.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="${BUILD_DIR:?BUILD_DIR is the build directory}/bench/serial"
python=/usr/bin/python3 # Debian's interpreter, which has python3-serial
exchanges=1000
repetitions=5
rounds=2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for round in $(seq "$rounds"); do
	"$bin/serial_echo_peer" "$bin/serial_round_trip" --benchmark_repetitions="$repetitions" \
		--benchmark_out="$work/ours-$round.json" --benchmark_out_format=json
	for mode in until fixed; do
		"$bin/serial_echo_peer" "$python" "$here/pyserial_round_trip.py" "$mode" "$exchanges" "$repetitions" \
			>"$work/$mode-$round.jsonl"
	done
	"$bin/serial_echo_peer" "$bin/serial_bare_round_trip" "$exchanges" "$repetitions" >"$work/bare-$round.jsonl"
done

"$python" - "$work" "$exchanges" <<'PY'
import glob, json, statistics, sys

work, exchanges = sys.argv[1], int(sys.argv[2])
ours_rate, ours_cpu = [], []
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
for path in sorted(glob.glob(f"{work}/ours-*.json")):
    for run in json.load(open(path))["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        per = int(run["exchanges_per_iteration"])
        unit = scale[run["time_unit"]]
        ours_rate.append(per / (run["real_time"] * unit))
        ours_cpu.append(run["rusage_cpu_us_per_exchange"])
def pyserial(mode):
    rate, cpu = [], []
    for path in sorted(glob.glob(f"{work}/{mode}-*.jsonl")):
        for line in open(path):
            run = json.loads(line)
            rate.append(run["exchanges"] / run["wall"])
            cpu.append(run["cpu"] / run["exchanges"] * 1e6)
    return rate, cpu

peer_rate, peer_cpu = pyserial("until")
fixed_rate, fixed_cpu = pyserial("fixed")
bare_rate, bare_cpu = pyserial("bare")
if not ours_rate or not peer_rate or not fixed_rate or not bare_rate:
    sys.exit("serial: a side produced no measurement")

def line(name, ours, peer, unit, goal, note=""):
    note = f' note="{note}"' if note else ""
    print(f"BENCH name={name} ours={ours:.1f} peer={peer:.1f} unit={unit} ratio={ours / peer:.2f} goal={goal}{note}")

median = statistics.median
print(f"serial: {len(ours_rate)} KXSerial and {len(peer_rate)}+{len(fixed_rate)} pySerial repetitions"
      f" of {exchanges} exchanges")
floor = median(bare_rate)
why = ""
if median(ours_rate) / median(peer_rate) < 1.5:
    reach = floor / median(peer_rate)
    bound = "so no client can be 1.5 times pySerial here" if reach < 1.5 else "the least any client can do"
    why = (f"MISSED: a bare write, poll and read loop in C makes {floor:.0f} exchanges/s on this machine "
           f"({reach:.2f} times pySerial), {bound}; ours makes {median(ours_rate) / floor:.2f} of that floor")
line("serial_round_trips", median(ours_rate), median(peer_rate), "exchanges/s", ">=1.5", why)
line("serial_cpu_per_exchange", median(ours_cpu), median(peer_cpu), "us", "-")
line("serial_round_trips_vs_pyserial_fixed_length_read", median(ours_rate), median(fixed_rate), "exchanges/s", "-")
line("serial_cpu_per_exchange_vs_pyserial_fixed_length_read", median(ours_cpu), median(fixed_cpu), "us", "-")
line("serial_round_trips_vs_bare_loop", median(ours_rate), floor, "exchanges/s", "-",
     f"the floor: write, poll, read in C on the same pty, {median(bare_cpu):.1f} us of CPU an exchange")
PY
