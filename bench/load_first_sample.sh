#!/usr/bin/env bash
# Load-to-first-sample of a local FLAC (web play_path to the first sample at
# the device) on the exclusive and shared routes, beside MPD's play to the
# first byte at its fifo output, the same file, in the same run. Everything
# runs in a private network namespace, pinned to two cores.
#   bench/load_first_sample.sh [path/to/Sonaveil_x64] [runs] [path/to/older/Sonaveil_x64]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(realpath "${1:-$here/../build/Sonaveil_x64}")"
runs="${2:-7}"
before="${3:+$(realpath "$3")}"
cpus="${SONAVEIL_BENCH_CPUS:-2,3}"
exec timeout -k 5 900 unshare -rn sh -c 'ip link set lo up && exec taskset -c "$0" /usr/bin/python3 "$1" "$2" "$3" $4' \
  "$cpus" "$here/load_first_sample.py" "$exe" "$runs" "$before"
