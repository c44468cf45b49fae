#!/usr/bin/env bash
# The window rows: the whole program with its window playing a 44.1 kHz FLAC
# at real time on the exclusive route (SDL's offscreen video, and an X
# server of its own, Xvfb), and idle with no track, beside MPD in the same
# run (the same file to its null output in sync, and MPD idle), all pinned
# to one CPU. Medians of three runs each; CPU is the whole process's.
#
# usage: bench/window_rows.sh [BENCH [BEFORE_EXE]]
#   BENCH       the benchmark program (default build/bench/sonaveil_bench)
#   BEFORE_EXE  an older build of Sonaveil_x64: its rows are printed beside,
#               each run right after one of the current program's
# The player announces itself on the network: the whole script runs in a
# private network namespace of its own (unshare -rn, loopback only).
# SONAVEIL_BENCH_CPU picks the CPU (default: the last one this shell may use).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${SONAVEIL_WINDOW_ROWS_NS:-}" ]; then
  exec env SONAVEIL_WINDOW_ROWS_NS=1 unshare -rn "$0" "$@"
fi
ip link set lo up
. bench/rows_lib.sh
rows_programs "${1:-}" "${2:-}"
rows_cpus
out="$(mktemp -d /tmp/sonaveil_window_rows_XXXXXX)"
mpd_pid=""
cleanup() {
  rows_mpd_stop
  rm -rf "$out"
}
trap cleanup EXIT
mkdir -p "$out/music"
export SONAVEIL_WINDOW_BENCH_FILE="$out/music/tone.flac"

filter='^BM_Window(Play|Idle)/'
for i in 1 2 3; do
  taskset -c "$cpu" "$bench" --benchmark_filter="$filter" --benchmark_format=json >"$out/now.$i.json" 2>/dev/null
  if [ -n "$before" ]; then
    SONAVEIL_WINDOW_BENCH_EXE="$before" taskset -c "$cpu" "$bench" --benchmark_filter="$filter" \
      --benchmark_format=json >"$out/before.$i.json" 2>/dev/null
  fi
done

if rows_mpd_start "$out" "$SONAVEIL_WINDOW_BENCH_FILE"; then
  python3 - "$out" "$mpd_pid" <<'PY' || echo "MPD run failed: $(tail -3 "$out/mpd.log" 2>/dev/null)" >&2
import json, sys, time
sys.path.insert(0, "bench")
from bench_rows import Mpd
out, pid = sys.argv[1], int(sys.argv[2])
m = Mpd(out, pid)
m.update()
play, idle = [], []
for i in range(3):
    # Idle: nothing queued, 20 s.
    m.cmd("clear")
    c0, t0 = m.cpu(), time.time()
    time.sleep(20)
    idle.append({"cpu": m.cpu() - c0, "wall": time.time() - t0})
    # Playing the track at real time, 20 s after 3 s of settling.
    m.cmd('add "tone.flac"')
    m.cmd("play")
    time.sleep(3)
    c0, t0 = m.cpu(), time.time()
    time.sleep(20)
    play.append({"cpu": m.cpu() - c0, "wall": time.time() - t0, "rss_mb": m.rss_mb()})
    m.cmd("stop")
with open(f"{out}/mpd.json", "w") as fh:
    json.dump({"play": play, "idle": idle}, fh)
PY
fi

python3 - "$out" "$cpu" <<'PY'
import json, os, statistics, sys
sys.path.insert(0, "bench")
from bench_rows import cpu_model, load_runs, med
out, cpu = sys.argv[1:3]
now = load_runs(os.path.join(out, "now.*.json"))
before = load_runs(os.path.join(out, "before.*.json"))
mpd = None
if os.path.exists(os.path.join(out, "mpd.json")):
    with open(os.path.join(out, "mpd.json")) as fh:
        mpd = json.load(fh)
fmt = lambda x, d=3: "n/a" if x is None else f"{x:.{d}f}"
mpd_play = statistics.median([r["cpu"] / r["wall"] for r in mpd["play"]]) if mpd else None
mpd_idle = statistics.median([100 * r["cpu"] / r["wall"] for r in mpd["idle"]]) if mpd else None
mpd_rss = statistics.median([r["rss_mb"] for r in mpd["play"] if r["rss_mb"]]) if mpd else None
kernels = "unknown"
try:
    with open(os.path.join(out, "now.1.json")) as fh:
        kernels = json.load(fh)["context"].get("kernels", kernels)
except (OSError, ValueError, KeyError):
    pass
print(f"CPU: {cpu_model()}; one core (CPU {cpu}); medians of {len(now)} runs; kernel set: {kernels}")
print("MPD: same file, null output in sync, same CPU, same run" if mpd else "MPD anchor not measured (mpd not installed or its run failed)")
print()
extra = " before |" if before else ""
print("| row | Sonaveil | target | MPD |" + extra)
print("|---|---|---|---|" + ("---|" if before else ""))
rows = (
    ("playing, offscreen video: CPU s per audio s", "BM_WindowPlay/offscreen", "cpu_s_per_audio_s", 0.015, mpd_play, 3),
    ("playing, Xvfb: CPU s per audio s", "BM_WindowPlay/xvfb", "cpu_s_per_audio_s", 0.04, mpd_play, 3),
    ("idle, offscreen video: % of a core", "BM_WindowIdle/offscreen", "idle_core_pct", 0.2, mpd_idle, 2),
    ("idle, Xvfb: % of a core", "BM_WindowIdle/xvfb", "idle_core_pct", 0.2, mpd_idle, 2),
    ("playing, Xvfb: resident MB", "BM_WindowPlay/xvfb", "rss_mb", 90, mpd_rss, 0),
)
for label, name, counter, target, anchor, d in rows:
    v = med(now, name, counter)
    ok = v is not None and v <= target
    tail = f" {fmt(med(before, name, counter), d)} |" if before else ""
    print(f"| {label} | {fmt(v, d)} ({'met' if ok else 'short'}) | <= {target} | {fmt(anchor, d)} |" + tail)
if mpd:
    print(f"\n[MPD CPU is clock ticks of /proc: {1.0 / os.sysconf('SC_CLK_TCK'):.2f} s resolution per run]")
PY
