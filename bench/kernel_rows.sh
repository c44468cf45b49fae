#!/usr/bin/env bash
# The DSP and DSD kernel rows of the real-time headroom table, each beside
# its anchor measured in the same run: libsoxr VHQ for the closed-form
# resampler, the plain reference loops for the modulators. Every figure is
# the median of three runs of sonaveil_bench pinned with taskset to one CPU;
# the rows that start threads run once more on three CPUs.
#
# usage: bench/kernel_rows.sh [BENCH [BEFORE]]
#   BENCH   the benchmark program (default build/bench/sonaveil_bench)
#   BEFORE  a second build of it (an older tree): its figures are printed
#           beside, each of its runs taken right after one of BENCH's
# SONAVEIL_BENCH_CPU picks the CPU (default: the last one this shell may
# use); SONAVEIL_BENCH_CPUS the three for the threaded rows.
# SONAVEIL_ROWS_SETS lists the kernel sets to measure, each forced through
# SONAVEIL_KERNELS for its runs (default "avx2 best": what an AVX2+FMA CPU
# runs, and this CPU's best); any of scalar, sse2, avx2, avx512, best. Each
# table says which set ran, as the benchmark program reports it.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows_lib.sh
rows_programs "${1:-}" "${2:-}"

rows_cpus
three="${SONAVEIL_BENCH_CPUS:-${cpus[-3]},${cpus[-2]},${cpus[-1]}}"
out="$(mktemp -d /tmp/sonaveil_rows_XXXXXX)"
trap 'rm -rf "$out"' EXIT

one='^BM_(DsdPcmToDsd/mult:256/threads:1|DsdDownsample/from:512|DsdRateConvert/from:64|DsdClans8|SdmConverterRate|Resampler_Tier/tier:2/|Resampler_SoxrVhqDirect|HqDacVx8x)'
many='^BM_(DsdPcmToDsd/mult:256|DsdDownsample/from:512)'
rows_sets
run() {  # binary tag pass cpus filter set
  SONAVEIL_KERNELS="$(rows_force "$6")" taskset -c "$4" "$1" --benchmark_filter="$5" --benchmark_min_time=0.5 \
    --benchmark_format=json >"$out/$2-$6.$3.json" 2>/dev/null
}
for i in 1 2 3; do
  for s in $sets; do
    run "$bench" "after" "one$i" "$cpu" "$one" "$s"
    [ -z "$before" ] || run "$before" "before" "one$i" "$cpu" "$one" "$s"
    run "$bench" "after" "many$i" "$three" "$many" "$s"
    [ -z "$before" ] || run "$before" "before" "many$i" "$three" "$many" "$s"
  done
done

for s in $sets; do
python3 - "$out" "$cpu" "$three" "$s" <<'EOF'
import os, sys
sys.path.insert(0, "bench")
from bench_rows import cpu_model, kernel_set, load_runs, med
out, cpu, three, kset = sys.argv[1:5]

def load(tag, pas):
    return load_runs(os.path.join(out, f"{tag}-{kset}.{pas}*.json"))

model = cpu_model()

P2D = "BM_DsdPcmToDsd/mult:256/threads:1/real_time"
# label, benchmark, counter, target (x real time, or ratio to the anchor),
# anchor benchmark and counter, what the anchor is
rows = [
    ("PCM-to-DSD256 converter alone, 44.1 kHz stereo", P2D, "rtf", 5.0, None,
     "BM_SdmConverterRate/dsd:256/kernel:0", "RTF", "CIFF7 reference loop at DSD256"),
    ("DSD downsampler 512 to 256", "BM_DsdDownsample/from:512/to:256/real_time", "rtf", 3.0, None,
     "BM_DsdClans8/out:256/kernel:0", "rtf", "CLANS-8 reference loop at DSD256"),
    ("DSD downsampler 512 to 64", "BM_DsdDownsample/from:512/to:64/real_time", "rtf", 3.0, None,
     "BM_DsdClans8/out:64/kernel:0", "rtf", "CLANS-8 reference loop at DSD64"),
    ("DSD rate converter 64 to 256", "BM_DsdRateConvert/from:64/to:256/real_time", "rtf", 4.0, None,
     "BM_SdmConverterRate/dsd:256/kernel:0", "RTF", "CIFF7 reference loop at DSD256"),
    ("DSD rate converter 64 to 128", "BM_DsdRateConvert/from:64/to:128/real_time", "rtf", 8.0, None,
     "BM_SdmConverterRate/dsd:128/kernel:0", "RTF", "CIFF7 reference loop at DSD128"),
    ("Closed-form tier 44.1 to 352.8 kHz", "BM_Resampler_Tier/tier:2/out:352800", "RTF", None, 0.5,
     "BM_Resampler_SoxrVhqDirect/out:352800", "RTF", "libsoxr VHQ"),
    ("Closed-form tier 44.1 to 384 kHz", "BM_Resampler_Tier/tier:2/out:384000", "RTF", None, 0.5,
     "BM_Resampler_SoxrVhqDirect/out:384000", "RTF", "libsoxr VHQ"),
]

def figures(runs):
    res = []
    for label, name, ctr, tx, tr, aname, actr, _ in rows:
        v, a = med(runs, name, ctr), med(runs, aname, actr)
        if tr is not None:
            res.append((v / a if v and a else None, a))
        else:
            res.append((v, a))
    return res

after, before = load("after", "one"), load("before", "one")
fa = figures(after)
fb = figures(before) if before else None
ran = kernel_set(os.path.join(out, f"after-{kset}.one*.json"))
ran_before = kernel_set(os.path.join(out, f"before-{kset}.one*.json")) if before else None
print(f"\n## Kernel set {ran} (asked for: {kset})" + (f"; before: {ran_before}" if before else ""))
print(f"CPU: {model}; one core (CPU {cpu}); medians of {len(after)} runs")
print()
hdr = "| path | now | target | anchor, same run |" + (" before (same run) |" if fb else "")
print(hdr)
print("|---|---|---|---|" + ("---|" if fb else ""))
for i, (label, name, ctr, tx, tr, aname, actr, what) in enumerate(rows):
    v, a = fa[i]
    def show(x):
        if x is None:
            return "n/a"
        return f"{x:.2f}x soxr" if tr is not None else f"{x:.2f}x real time"
    target = f">= {tr}x soxr" if tr is not None else f">= {tx}x"
    ok = v is not None and v >= (tr if tr is not None else tx)
    anchor = f"{what}: {a:.1f}x real time" if a else what + ": n/a"
    line = f"| {label} | {show(v)} {'(met)' if ok else '(short)'} | {target} | {anchor} |"
    if fb:
        line += f" {show(fb[i][0])} |"
    print(line)

vx = med(after, "BM_HqDacVx8x/real_time", "cpu_s_per_audio_s")
if vx is not None:
    line = f"\nVX DAC 8x requantizer alone (HqDac, 44.1 to 352.8 kHz): {vx:.3f} CPU s per audio s"
    if before:
        vb = med(before, "BM_HqDacVx8x/real_time", "cpu_s_per_audio_s")
        if vb is not None:
            line += f" (before, same run: {vb:.3f})"
    print(line + "; the whole-engine row is measured by BM_EngineExclusivePlay.")

print(f"\nThreads, three CPUs ({three}), medians:")
for tag, runs in (("now", load("after", "many")), ("before", load("before", "many"))):
    if not runs:
        continue
    one_t = med(runs, P2D, "rtf")
    two_t = med(runs, "BM_DsdPcmToDsd/mult:256/threads:2/real_time", "rtf")
    d256 = med(runs, "BM_DsdDownsample/from:512/to:256/real_time", "rtf")
    d64 = med(runs, "BM_DsdDownsample/from:512/to:64/real_time", "rtf")
    fmt = lambda x: "n/a" if x is None else f"{x:.2f}x"
    print(f"  {tag}: PCM-to-DSD256 one thread {fmt(one_t)}, two workers {fmt(two_t)}; "
          f"downsampler with its helper 512 to 256 {fmt(d256)}, 512 to 64 {fmt(d64)}")
EOF
done
