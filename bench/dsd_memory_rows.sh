#!/usr/bin/env bash
# The player's peak memory on each DSD route: every route's benchmark in a
# process of its own, pinned to one CPU, its peak resident set over the
# playback (peak_rss_mb: reset once the bench's fixture file is written) and
# the whole process's (the fixture included, from /usr/bin/time). Native DSD
# goes to the virtual ASIO driver, DoP to the virtual exclusive endpoint.
#
# usage: bench/dsd_memory_rows.sh [BENCH [BEFORE]]
#   BENCH   the benchmark program (default build/bench/sonaveil_bench)
#   BEFORE  an older build: its whole-process peak beside (routes it lacks
#           say n/a)
# SONAVEIL_BENCH_CPU picks the CPU (default: the last one this shell may use).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows_lib.sh
rows_programs "${1:-}" "${2:-}"
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the whole-process peak" >&2; exit 1; }

rows_cpus
out="$(mktemp -d /tmp/sonaveil_memory_rows_XXXXXX)"
trap 'rm -rf "$out"' EXIT
export SONAVEIL_ENGINE_BENCH_FILE="$out/tone.flac"

routes=(
  "BM_NativeDsd64PassThrough"
  "BM_NativeDsd256PassThrough"
  "BM_NativeDsd256To64"
  "BM_DopSessionDsd128"
  "BM_EngineExclusivePlay/dop_dsd128"
  "BM_EngineExclusivePlay/dop_dsd256"
  "BM_EngineAsioPlay/dop_dsd128"
)
i=0
for r in "${routes[@]}"; do
  filter="^${r}(/|\$)"
  /usr/bin/time -o "$out/after.$i.time" -f %M taskset -c "$cpu" "$bench" --benchmark_filter="$filter" \
    --benchmark_out="$out/after.$i.json" --benchmark_out_format=json >/dev/null 2>&1 || true
  if [ -n "$before" ]; then
    /usr/bin/time -o "$out/before.$i.time" -f %M taskset -c "$cpu" "$before" --benchmark_filter="$filter" \
      --benchmark_out="$out/before.$i.json" --benchmark_out_format=json >/dev/null 2>&1 || true
  fi
  i=$((i + 1))
done

python3 - "$out" "$cpu" "${routes[@]}" <<'EOF'
import json, os, sys
sys.path.insert(0, "bench")
from bench_rows import cpu_model, kernel_set
out, cpu, routes = sys.argv[1], sys.argv[2], sys.argv[3:]

def figures(tag, i):
    peak = None
    try:
        with open(os.path.join(out, f"{tag}.{i}.json")) as fh:
            b = json.load(fh)["benchmarks"]
        if b:
            peak = b[0].get("peak_rss_mb")
        else:
            return None, None
    except (OSError, ValueError, KeyError):
        return None, None
    try:
        with open(os.path.join(out, f"{tag}.{i}.time")) as fh:
            whole = int(fh.read().split()[-1]) / 1024.0
    except (OSError, ValueError, IndexError):
        whole = None
    return peak, whole

fmt = lambda x: "n/a" if x is None else f"{x:.1f}"
has_before = os.path.exists(os.path.join(out, "before.0.time"))
print(f"CPU: {cpu_model()}; CPU {cpu}; kernel set {kernel_set(os.path.join(out, 'after.*.json'))}")
print()
print("| route | peak over the playback, MB | whole process, MB |" + (" before: whole process, MB |" if has_before else ""))
print("|---|---|---|" + ("---|" if has_before else ""))
for i, r in enumerate(routes):
    peak, whole = figures("after", i)
    line = f"| {r} | {fmt(peak)} | {fmt(whole)} |"
    if has_before:
        line += f" {fmt(figures('before', i)[1])} |"
    print(line)
EOF
