#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite twice, in a normal build and in
# an AddressSanitizer + UndefinedBehaviorSanitizer build, then the threaded
# tests once more under ThreadSanitizer, then builds the tree with clang and
# runs the libFuzzer targets for a few seconds each. Any failure, including a
# sanitizer report, fails the run. Headless: SDL's dummy drivers, no sound card.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs="${SONAVEIL_JOBS:-$(nproc)}"
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# run_suite DIR CTEST-ARGS -- CMAKE-ARGS
run_suite() {
  local dir="$1"; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "=== build $dir ($*)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== test $dir"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 900 "${ctest_args[@]}"
}

# The normal build runs the CPU's best kernel set (so the AVX-512 kernels are
# tested where the CPU has them); the sanitized builds run the AVX2 set, the
# slowest set a listener's CPU runs, so a machine with AVX-512 sees what an
# AVX2 machine sees. SONAVEIL_KERNELS set by the caller applies to all three.
sanitized_kernels="${SONAVEIL_KERNELS:-avx2}"
run_suite build-test
SONAVEIL_KERNELS="$sanitized_kernels" run_suite build-asan -- -DSONAVEIL_SANITIZE=address -DSONAVEIL_BENCH=OFF
# Threaded tests (suites named *Thread*) once more under ThreadSanitizer.
SONAVEIL_KERNELS="$sanitized_kernels" run_suite build-tsan -R Thread -- -DSONAVEIL_SANITIZE=thread -DSONAVEIL_BENCH=OFF
# The whole tree with clang, built once without running (so it keeps
# building there).
echo "=== build build-clang (clang, compile only)"
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-clang -j"$jobs"
# The parsers of outside input under libFuzzer (clang, ASan + UBSan), a few
# seconds each from the seeds in tests/fuzz/corpus, 10 s at most per input
# (longer runs: docs). setup.sh installs clang and its fuzzer runtime, so a
# machine where clang cannot link a fuzzer fails here.
fuzz_probe="$(mktemp -d)"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$fuzz_probe/f.cpp"
if ! clang++ -fsanitize=fuzzer "$fuzz_probe/f.cpp" -o "$fuzz_probe/f"; then
  rm -rf "$fuzz_probe"
  echo "=== clang cannot link a libFuzzer target (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
rm -rf "$fuzz_probe"
echo "=== build build-fuzz (clang, libFuzzer)"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSONAVEIL_FUZZ=ON -DSONAVEIL_SANITIZE=address -DSONAVEIL_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target sonaveil_fuzzers
echo "=== test build-fuzz"
ctest --test-dir build-fuzz -j"$jobs" --output-on-failure -L fuzz
echo "=== all suites passed"
