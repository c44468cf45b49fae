#!/usr/bin/env bash
# Runs a built suite three times in a row while stress-ng keeps half the
# cores busy, as a developer's busy machine would: a test that needs spare
# CPU to pass fails here.
#
#   tests/stress_suite.sh BUILD_DIR [CTEST-ARGS...]
#   e.g. tests/stress_suite.sh build-test
#        tests/stress_suite.sh build-asan
#        tests/stress_suite.sh build-tsan -R Thread
#
# Environment: SONAVEIL_STRESS_CPUS (stress-ng workers, default half of
# nproc), SONAVEIL_STRESS_RUNS (default 3), SONAVEIL_JOBS (ctest -j, default
# 6), SONAVEIL_KERNELS (default avx2 in a sanitized build, as scripts/test.sh
# runs it; the CPU's best otherwise). Each run's output goes to
# BUILD_DIR/stress/run-N.log; the summary lists each run's result and time.
# Exits 0 only when every run passed. stress-ng is stopped at the end,
# whatever happens (failure, ^C).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR [CTEST-ARGS...]  (a configured and built build folder)" >&2
  exit 2
fi
build="$1"
shift
command -v stress-ng >/dev/null 2>&1 || { echo "stress-ng is missing: run scripts/setup.sh" >&2; exit 2; }

cores="$(nproc)"
load="${SONAVEIL_STRESS_CPUS:-$((cores / 2))}"
[ "$load" -ge 1 ] || load=1
runs="${SONAVEIL_STRESS_RUNS:-3}"
jobs="${SONAVEIL_JOBS:-6}"

export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
sanitize="$(sed -n 's/^SONAVEIL_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ -n "$sanitize" ] && [ -z "${SONAVEIL_KERNELS:-}" ]; then export SONAVEIL_KERNELS=avx2; fi

stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    # stress-ng runs in a process group of its own: its workers end with it.
    kill -TERM -- "-$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_stress EXIT
trap 'exit 130' INT TERM

logs="$build/stress"
mkdir -p "$logs"
echo "=== $build: $runs run(s), stress-ng --cpu $load of $cores cores, ctest -j$jobs $*" \
     "(kernels ${SONAVEIL_KERNELS:-best}${sanitize:+, sanitizer $sanitize})"
# Bounded as well: a script killed outright leaves no load behind for long.
setsid stress-ng --cpu "$load" --timeout 4h --quiet >"$logs/stress-ng.log" 2>&1 &
stress_pid=$!
sleep 1
kill -0 "$stress_pid" 2>/dev/null || { echo "stress-ng did not start" >&2; exit 2; }

failed=0
summary=()
for run in $(seq 1 "$runs"); do
  log="$logs/run-$run.log"
  start=$(date +%s)
  if ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 900 "$@" >"$log" 2>&1; then
    result="passed"
  else
    result="FAILED"
    failed=$((failed + 1))
  fi
  secs=$(( $(date +%s) - start ))
  line="run $run: $result in ${secs}s ($(grep -E 'tests passed|tests failed' "$log" | tail -1))"
  summary+=("$line")
  echo "$line"
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception|Not Run)' "$log" || true
done
stop_stress
echo "=== $build summary (stress-ng --cpu $load of $cores):"
printf '  %s\n' "${summary[@]}"
[ "$failed" -eq 0 ]
