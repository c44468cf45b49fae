# Shared by the bench/*_rows.sh scripts (sourced after `cd` to the tree):
# the programs to run, the CPUs to pin them to, the kernel sets to force.

# rows_programs BENCH BEFORE: sets bench (default build/bench/sonaveil_bench)
# and before (may be empty), and stops unless both can run with python3.
rows_programs() {
  bench="${1:-build/bench/sonaveil_bench}"
  before="${2:-}"
  [ -x "$bench" ] || { echo "no benchmark program at $bench (configure with -DSONAVEIL_BENCH=ON)" >&2; exit 1; }
  [ -z "$before" ] || [ -x "$before" ] || { echo "no benchmark program at $before" >&2; exit 1; }
  command -v python3 >/dev/null || { echo "python3 is needed to print the table" >&2; exit 1; }
}

# Sets cpus (those this shell may use) and cpu (SONAVEIL_BENCH_CPU, or the
# last of them).
rows_cpus() {
  cpus=($(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read a b; do seq "$a" "${b:-$a}"; done))
  cpu="${SONAVEIL_BENCH_CPU:-${cpus[-1]}}"
}

# Sets sets from SONAVEIL_ROWS_SETS (default "avx2 best") and stops on an
# unknown name.
rows_sets() {
  sets="${SONAVEIL_ROWS_SETS:-avx2 best}"
  local s
  for s in $sets; do
    case "$s" in scalar|sse2|avx2|avx512|best) ;; *) echo "unknown kernel set '$s'" >&2; exit 1 ;; esac
  done
}

# The SONAVEIL_KERNELS value that forces set $1 ("" for best: the CPU's own).
rows_force() { [ "$1" = best ] || echo "$1"; }
