# Shared by the bench/*_rows.sh scripts (sourced after `cd` to the tree):
# the programs to run, the CPUs to pin them to, the kernel sets to force.

# rows_programs BENCH BEFORE: sets bench (default build/bench/sonaveil_bench)
# and before (may be empty), and stops unless both can run with python3.
rows_programs() {
  bench="${1:-build/bench/sonaveil_bench}"
  before="${2:-}"
  [ -x "$bench" ] || { echo "no benchmark program at $bench (configure with -DSONAVEIL_BENCH=ON)" >&2; exit 1; }
  [ -z "$before" ] || [ -x "$before" ] || { echo "no program at $before" >&2; exit 1; }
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

# rows_mpd_start OUT FILE: MPD with its own folder OUT (config, database,
# log, unix socket mpd.sock), the null output in sync (real time), FILE's
# folder as its music, pinned to $cpu (rows_cpus); sets mpd_pid. Returns 1
# and starts nothing without mpd on PATH or without FILE.
rows_mpd_start() {
  local out="$1" file="$2" bin
  bin="$(command -v mpd || true)"
  [ -n "$bin" ] && [ -f "$file" ] || return 1
  cat >"$out/mpd.conf" <<CONF
music_directory "$(dirname "$file")"
db_file "$out/mpd.db"
log_file "$out/mpd.log"
pid_file "$out/mpd.pid"
bind_to_address "$out/mpd.sock"
audio_output {
  type "null"
  name "null"
  sync "yes"
  mixer_type "none"
}
CONF
  taskset -c "$cpu" "$bin" --no-daemon "$out/mpd.conf" >"$out/mpd.out" 2>&1 &
  mpd_pid=$!
}

# Stops the MPD rows_mpd_start started, if any.
rows_mpd_stop() {
  if [ -n "${mpd_pid:-}" ]; then
    kill "$mpd_pid" 2>/dev/null || true
    wait "$mpd_pid" 2>/dev/null || true
  fi
}
