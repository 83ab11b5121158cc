#!/usr/bin/env bash
# Serial request round trips per second and CPU time per exchange of KXSerial::SerialPort, each
# side on its own pty served by the same instant echoing peer process.
#
# The goal is set against the floor of this machine's pty: a bare write, poll and read loop in C,
# which no client can beat and whose speed is the kernel's and the scheduler's, not ours. Ours and
# the bare loop alternate, the order swapped every round, so that a change of the machine's load
# falls on both; the rates are the medians over all rounds, and the spread is the range of the
# rounds' own ratios. pySerial stays beside them as the peer a Python program would use: framing
# the answer by its CR (read_until), as our descriptor does, and, for information, reading a known
# length.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="${BUILD_DIR:?BUILD_DIR is the build directory}/bench/serial"
python=/usr/bin/python3 # Debian's interpreter, which has python3-serial
rounds=7
repetitions=3
# About as long a repetition as one of ours (1000 exchanges an iteration, a few iterations).
bare_exchanges=3000
pyserial_exchanges=1000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ours() {
	"$bin/serial_echo_peer" "$bin/serial_round_trip" --benchmark_repetitions="$repetitions" \
		--benchmark_out="$work/ours-$1.json" --benchmark_out_format=json >&2
}
bare() {
	"$bin/serial_echo_peer" "$bin/serial_bare_round_trip" "$bare_exchanges" "$repetitions" >"$work/bare-$1.jsonl"
}

for round in $(seq "$rounds"); do
	if ((round % 2)); then
		ours "$round"
		bare "$round"
	else
		bare "$round"
		ours "$round"
	fi
	for mode in until fixed; do
		"$bin/serial_echo_peer" "$python" "$here/pyserial_round_trip.py" "$mode" "$pyserial_exchanges" \
			"$repetitions" >"$work/$mode-$round.jsonl"
	done
done

"$python" - "$work" "$rounds" <<'PY'
import json, statistics, sys

work, rounds = sys.argv[1], int(sys.argv[2])
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
median = statistics.median

def ours(round_):
    rate, cpu = [], []
    for run in json.load(open(f"{work}/ours-{round_}.json"))["benchmarks"]:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        per = int(run["exchanges_per_iteration"])
        rate.append(per / (run["real_time"] * scale[run["time_unit"]]))
        cpu.append(run["rusage_cpu_us_per_exchange"])
    return rate, cpu

def jsonl(mode, round_):
    rate, cpu = [], []
    for line in open(f"{work}/{mode}-{round_}.jsonl"):
        run = json.loads(line)
        rate.append(run["exchanges"] / run["wall"])
        cpu.append(run["cpu"] / run["exchanges"] * 1e6)
    return rate, cpu

sides = {"ours": ours, "bare": lambda r: jsonl("bare", r), "until": lambda r: jsonl("until", r),
         "fixed": lambda r: jsonl("fixed", r)}
rate = {side: [] for side in sides}
cpu = {side: [] for side in sides}
round_ratios = []
for round_ in range(1, rounds + 1):
    per_round = {}
    for side, read in sides.items():
        side_rate, side_cpu = read(round_)
        if not side_rate:
            sys.exit(f"serial: {side} produced no measurement in round {round_}")
        rate[side] += side_rate
        cpu[side] += side_cpu
        per_round[side] = median(side_rate)
    round_ratios.append(per_round["ours"] / per_round["bare"])

def line(name, ours, peer, unit, goal, spread="", note=""):
    spread = f" spread={spread}" if spread else ""
    note = f' note="{note}"' if note else ""
    print(f"BENCH name={name} ours={ours:.1f} peer={peer:.1f} unit={unit} ratio={ours / peer:.2f} goal={goal}"
          f"{spread}{note}")

print(f"serial: {rounds} alternating rounds of {len(rate['ours']) // rounds} repetitions a side;"
      f" ours/bare by round: {' '.join(f'{ratio:.3f}' for ratio in round_ratios)}")
goal = 0.97
floor = median(rate["bare"])
ratio = median(rate["ours"]) / floor
note = "the floor: write, poll, read in C on the same pty"
if round(ratio, 2) < goal:
    note = f"MISSED: {note}; ours makes {ratio:.3f} of it"
line("serial_round_trips_vs_bare_loop", median(rate["ours"]), floor, "exchanges/s", f">={goal}",
     f"{min(round_ratios):.2f}..{max(round_ratios):.2f}", note)
line("serial_cpu_per_exchange_vs_bare_loop", median(cpu["ours"]), median(cpu["bare"]), "us", "-")
line("serial_round_trips_vs_pyserial", median(rate["ours"]), median(rate["until"]), "exchanges/s", "-",
     note="pySerial framing the answer by its CR (read_until), as our descriptor does")
line("serial_cpu_per_exchange_vs_pyserial", median(cpu["ours"]), median(cpu["until"]), "us", "-")
line("serial_round_trips_vs_pyserial_fixed_length_read", median(rate["ours"]), median(rate["fixed"]),
     "exchanges/s", "-")
line("serial_cpu_per_exchange_vs_pyserial_fixed_length_read", median(cpu["ours"]), median(cpu["fixed"]), "us", "-")
PY
