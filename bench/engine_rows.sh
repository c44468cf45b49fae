#!/usr/bin/env bash
# The whole-engine rows of the real-time headroom table: CPU seconds per
# second of audio of the file engine on one core (DoP at DSD256 and DSD128,
# VX DAC mode 1 at 352.8 kHz, all to an exclusive endpoint clocked at twice
# real time; the DSD256 row also to a free-running one, for comparison), and
# the whole player playing at real time to a paced endpoint (direct, VX DAC
# off) beside MPD playing the same FLAC file to its null output in sync,
# pinned to the same CPU, in the same run. Medians of three runs each.
#
# usage: bench/engine_rows.sh [BENCH [BEFORE]]
#   BENCH   the benchmark program (default build/bench/sonaveil_bench)
#   BEFORE  a second build of it (an older tree): its figures are printed
#           beside, each of its runs taken right after one of BENCH's (this
#           machine's figures wander too much between runs minutes apart)
# SONAVEIL_BENCH_CPU picks the CPU (default: the last one this shell may
# use). Without mpd on PATH the MPD anchor is left out (say so, not 0).
# SONAVEIL_ROWS_SETS lists the kernel sets the engine rows run with, each
# forced through SONAVEIL_KERNELS (default "avx2 best"); the VX DAC row's
# anchor (libsoxr VHQ and a plain order-9 error-feedback requantizer, paced
# and measured like the row) runs beside each, and so does the requantizer
# alone as the exclusive route runs it (HqDac mode 1 at 352.8 kHz, the
# engine's settings, its blocks back to back and at the engine's pace), to
# tell the requantizer from the rest of the engine.
# The paced whole-player row
# and MPD run once, with the CPU's best set.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows_lib.sh
rows_programs "${1:-}" "${2:-}"
rows_cpus
rows_sets
out="$(mktemp -d /tmp/sonaveil_engine_rows_XXXXXX)"
mpd_pid=""
cleanup() {
  rows_mpd_stop
  rm -rf "$out"
}
trap cleanup EXIT
mkdir -p "$out/music"
export SONAVEIL_ENGINE_BENCH_FILE="$out/music/tone.flac"

free='^BM_(EngineExclusive(Free)?Play/(dop_dsd256|dop_dsd128|vxdac_mode1_352k)/|VxAnchorSoxrEf9|HqDacMode1At352k)'
paced='^BM_EngineExclusivePacedPlay/direct_44k/'
run() {  # binary tag
  local s
  for s in $sets; do
    SONAVEIL_KERNELS="$(rows_force "$s")" taskset -c "$cpu" "$1" --benchmark_filter="$free" \
      --benchmark_format=json >"$out/$2free-$s.$i.json" 2>/dev/null
  done
  taskset -c "$cpu" "$1" --benchmark_filter="$paced" --benchmark_format=json >"$out/$2paced.$i.json" 2>/dev/null
}
for i in 1 2 3; do
  run "$bench" ""
  [ -z "$before" ] || run "$before" "before-"
done

# MPD: its own folder, a unix socket, the null output in sync (real time).
if rows_mpd_start "$out" "$SONAVEIL_ENGINE_BENCH_FILE"; then
  python3 - "$out" "$mpd_pid" <<'EOF' || echo "MPD run failed: $(tail -3 "$out/mpd.log" 2>/dev/null)" >&2
import json, sys, time
sys.path.insert(0, "bench")
from bench_rows import Mpd
out, pid = sys.argv[1], int(sys.argv[2])
m = Mpd(out, pid)
m.update()
info = m.cmd('lsinfo "tone.flac"')
duration = float(info.get("duration", info.get("Time", 0)) or 0)
runs = []
for i in range(3):
    m.cmd("clear")
    m.cmd('add "tone.flac"')
    c0, t0 = m.cpu(), time.time()
    m.cmd("play")
    deadline = time.time() + 60
    while True:
        st = m.cmd("status")
        if st.get("state") == "stop" or time.time() > deadline:
            break
        time.sleep(0.05)
    runs.append({"cpu": m.cpu() - c0, "wall": time.time() - t0, "duration": duration})
with open(f"{out}/mpd.json", "w") as fh:
    json.dump(runs, fh)
EOF
fi

python3 - "$out" "$cpu" "$sets" <<'EOF'
import json, os, statistics, sys
sys.path.insert(0, "bench")
from bench_rows import cpu_model, kernel_set, load_runs, med
out, cpu, sets = sys.argv[1], sys.argv[2], sys.argv[3].split()

def runs(tag):
    return load_runs(os.path.join(out, f"{tag}.*.json"))

def spread(rs, name, ctr):
    vals = sorted(r[name][ctr] for r in rs if name in r and ctr in r[name])
    return f" [{vals[0]:.3f}..{vals[-1]:.3f}]" if len(vals) > 1 else ""

model = cpu_model()
fmt = lambda x: "n/a" if x is None else f"{x:.3f}"
paced, bpaced = runs("paced"), runs("before-paced")
ANCHOR = "BM_VxAnchorSoxrEf9"
for kset in sets:
    free, bfree = runs(f"free-{kset}"), runs(f"before-free-{kset}")
    ran = kernel_set(os.path.join(out, f"free-{kset}.*.json"))
    print(f"\n## Kernel set {ran} (asked for: {kset})")
    print(f"CPU: {model}; one core (CPU {cpu}); medians of {len(free)} runs [range]")
    print()
    print("Endpoint clocked at twice real time; underruns: the stream's, while the file still had audio (sum of the runs)")
    print()
    extra = " before, same run (without the output side) |" if bfree else ""
    print("| path | CPU s per audio s (whole process) | without the output side | target | anchor, same run | audio s per wall s | underruns |" + extra)
    print("|---|---|---|---|---|---|---|" + ("---|" if bfree else ""))
    for label, name, target, anchor in (
        ("exclusive feed, DoP at DSD256 from 44.1 kHz, whole engine", "BM_EngineExclusivePlay/dop_dsd256", 0.30, None),
        ("exclusive feed, DoP at DSD128, whole engine", "BM_EngineExclusivePlay/dop_dsd128", 0.15, None),
        ("VX DAC mode 1 to 352.8 kHz, whole engine", "BM_EngineExclusivePlay/vxdac_mode1_352k", 0.05, ANCHOR),
    ):
        v = med(free, name, "cpu_s_per_audio_s")
        ok = v is not None and v <= target
        under = sum(r[name].get("underruns", 0) for r in free if name in r)
        a = f"libsoxr VHQ + plain order-9 error feedback with TPDF: {fmt(med(free, anchor, 'cpu_s_per_audio_s'))}" if anchor else "-"
        tail = f" {fmt(med(bfree, name, 'cpu_s_per_audio_s'))} ({fmt(med(bfree, name, 'feed_cpu_s_per_audio_s'))}) |" if bfree else ""
        print(f"| {label} | {fmt(v)}{spread(free, name, 'cpu_s_per_audio_s')} {'(met)' if ok else '(short)'} "
              f"| {fmt(med(free, name, 'feed_cpu_s_per_audio_s'))} | <= {target} | {a} | {fmt(med(free, name, 'rtf'))} | {under:.0f} |" + tail)
    alone = "BM_HqDacMode1At352k/pace:0/min_time:2.000/real_time"
    paced_alone = "BM_HqDacMode1At352k/pace:2/min_time:2.000/real_time"
    print(f"\nVX DAC mode 1 requantizer alone at 352.8 kHz (the engine's settings, same run), CPU s per audio s: "
          f"blocks back to back {fmt(med(free, alone, 'cpu_s_per_audio_s'))}{spread(free, alone, 'cpu_s_per_audio_s')}; "
          f"blocks at twice real time, sleeping between them as the engine's feed does "
          f"{fmt(med(free, paced_alone, 'cpu_s_per_audio_s'))}{spread(free, paced_alone, 'cpu_s_per_audio_s')}")
    name = "BM_EngineExclusiveFreePlay/dop_dsd256"
    print(f"\nDoP DSD256 to a free-running endpoint (the next period as soon as the last was written, so the worker pads "
          f"silence whenever the feed is behind): {fmt(med(free, name, 'cpu_s_per_audio_s'))} CPU s per audio s, "
          f"{fmt(med(free, name, 'feed_cpu_s_per_audio_s'))} without the output side")

ours = med(paced, "BM_EngineExclusivePacedPlay/direct_44k", "cpu_s_per_audio_s")
line = f"\nExclusive direct (PCM, VX DAC off), whole player at real time, paced endpoint: {fmt(ours)} CPU s per audio s"
mpd_file = os.path.join(out, "mpd.json")
if os.path.exists(mpd_file):
    with open(mpd_file) as fh:
        m = json.load(fh)
    per = [r["cpu"] / r["duration"] for r in m if r["duration"] > 0]
    anchor = statistics.median(per) if per else None
    line += f"; MPD, same file, null output in sync: {fmt(anchor)}"
    if ours is not None and anchor:
        ratio = ours / anchor
        line += f"; ratio {ratio:.2f}x (target <= 1.0x, {'met' if ratio <= 1.0 else 'short'})"
    line += f" [MPD CPU is clock ticks of /proc: {1.0 / os.sysconf('SC_CLK_TCK'):.2f} s resolution per run]"
else:
    line += "; MPD anchor not measured (mpd not installed or its run failed)"
print(line)
name = "BM_EngineExclusivePacedPlay/direct_44k"
print(f"  of which the thread waiting for the end (a frame loop's stand-in): "
      f"{fmt(med(paced, name, 'main_cpu_s_per_audio_s'))}; context switches per audio second: "
      f"{fmt(med(paced, name, 'switches_per_audio_s'))}")
if bpaced:
    print(f"  before, same run: {fmt(med(bpaced, name, 'cpu_s_per_audio_s'))} CPU s per audio s")
EOF
