#!/usr/bin/env bash
# The long DoP run: a 44.1 kHz stereo FLAC file of ten minutes (or $1
# seconds) converted to DSD256 and played as DoP through a virtual exclusive
# endpoint whose clock runs at real time, pinned to one CPU. Prints the
# underruns the stream counted while the file still had audio (the figure
# that must be 0), those after its last frame (the end of the file), and the
# CPU seconds per audio second of the run.
#   bench/dop_long_run.sh [seconds] [BENCH]
#   BENCH  the benchmark program (default build/bench/sonaveil_bench)
# SONAVEIL_BENCH_CPU picks the CPU (default: the last one this shell may use).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
bench="${2:-build/bench/sonaveil_bench}"
[ -x "$bench" ] || { echo "no benchmark program at $bench (configure with -DSONAVEIL_BENCH=ON)" >&2; exit 1; }
cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read a b; do seq "$a" "${b:-$a}"; done))
cpu="${SONAVEIL_BENCH_CPU:-${cpus[-1]}}"
out="$(mktemp -d /tmp/sonaveil_dop_long_XXXXXX)"
trap 'rm -rf "$out"' EXIT
# The file is written before the clock starts (not timed).
SONAVEIL_DOP_LONG_S="$seconds" SONAVEIL_DOP_LONG_FILE="$out/long.flac" \
  taskset -c "$cpu" "$bench" --benchmark_filter='^BM_EngineDopLongRun/' --benchmark_format=json >"$out/run.json"
python3 - "$out/run.json" "$seconds" "$cpu" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
if not runs or runs[0].get("error_occurred"):
    sys.exit("the long run failed: " + (runs[0].get("error_message", "no result") if runs else "no result"))
r = runs[0]
print(f"DoP DSD256 from 44.1 kHz, {float(sys.argv[2]):.0f} s at real time on CPU {sys.argv[3]}: "
      f"underruns {int(r['underruns'])} (after the last frame: {int(r['tail_underruns'])}), "
      f"{r['cpu_s_per_audio_s']:.3f} CPU s per audio s, {r['rtf']:.3f} audio s per wall s")
sys.exit(0 if int(r["underruns"]) == 0 else 1)
PY
