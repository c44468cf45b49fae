#!/usr/bin/env bash
# Time from SetAVTransportURI + Play to the first sample at the endpoint for
# a FLAC on a media server on loopback (target: under 500 ms). Everything
# runs in a private network namespace; the player is pinned to two cores.
#   bench/dlna_first_sample.sh [path/to/Sonaveil_x64] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(realpath "${1:-$here/../build/Sonaveil_x64}")"
runs="${2:-7}"
exec timeout -k 5 600 unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on &&
  ip route add 239.0.0.0/8 dev lo && exec taskset -c 2,3 /usr/bin/python3 "$0" "$1" "$2"' \
  "$here/dlna_first_sample.py" "$exe" "$runs"
