#!/usr/bin/env bash
# The VX DAC's real-time captures at full length: ten minutes (or $1 seconds)
# of mode 1 at 2x, 4x and 8x the source rate on a virtual endpoint that runs
# in real time, each checked whole, on time and without a silent run (the CI
# runs the same test for 4 s). The three run side by side; the 8x capture
# takes 6.8 GB of /tmp while it is checked.
#   bench/vx_long_capture.sh [seconds] [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
build="${2:-build-test}"
cmake --build "$build" --target test_engine -j4 >/dev/null
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy SONAVEIL_VX_CAPTURE_S="$seconds"
pids=()
for ratio in x2x x4x x8x; do
  "$build/tests/test_engine" --gtest_filter="Ratios/FFmpegPlayerExclVx.RealTimeCaptureIsWholeAndUnbroken/$ratio" \
    >"$build/vx_long_$ratio.txt" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
grep -h "\[ vx   \]" "$build"/vx_long_x*.txt
exit $status
