#!/usr/bin/env bash
# Drives the built-in page in headless Chromium, against web_test_host (which
# plays the player's part), or, when the player program is given too, against
# the real player started headless (SDL's dummy drivers, its own settings
# folder, the remote on a free port).
# Usage: page_test.sh WEB_TEST_HOST [SONAVEIL_EXE]
# Installs playwright-core (npm) into the build folder on first use; needs
# Debian's chromium (scripts/setup.sh installs it).
set -euo pipefail
host="$1"
exe="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
npm_dir="${SONAVEIL_NPM_DIR:-$(dirname "$host")/web_npm}"
# Both page tests start at once on a fresh build folder: one installs, the
# other waits for it (two npm installs into one prefix break each other).
mkdir -p "$npm_dir"
(
  flock 9
  if [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
    npm install --prefix "$npm_dir" --no-audit --no-fund --silent playwright-core@1.64.1 >/dev/null ||
      { echo "npm install of playwright-core into $npm_dir failed" >&2; exit 1; }
  fi
) 9>"$npm_dir/.install.lock"
chromium="${SONAVEIL_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
if [ -z "$chromium" ]; then
  echo "chromium not found (scripts/setup.sh installs it)" >&2
  exit 1
fi
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the process to write $1 into file $3.
wait_for() {
  local text="$1" secs="$2" file="$3" end=$((SECONDS + $2))
  while [ $SECONDS -le $end ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
    sleep 0.1
  done
  echo "not seen within ${secs} s: $text" >&2
  return 1
}

if [ -z "$exe" ]; then
  "$host" serve --dir "$work" --ready "$work/ready" --cmds "$work/cmds.jsonl" &
  pid=$!
  for _ in $(seq 1 200); do
    [ -f "$work/ready" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "web_test_host ended early" >&2; exit 1; }
    sleep 0.05
  done
  [ -f "$work/ready" ] || { echo "web_test_host did not get ready" >&2; exit 1; }
  port="$(cat "$work/ready")"
  NODE_PATH="$npm_dir/node_modules" node "$here/page_test.cjs" "$chromium" "$port" "$work/cmds.jsonl"
  exit 0
fi

# The real player: a library folder named in Library.cfg, a second browse
# root with links that lead out of it, and a file outside every root.
home="$work/home" music="$work/music" browse="$work/browse" outside="$work/outside"
mkdir -p "$home" "$browse" "$outside"
"$host" make-library "$music" --ms 40000
"$host" make-library "$work/spare" --ms 20000
mv "$work/spare/Other/b.mp3" "$outside/secret.mp3"
mv "$work/spare/Test Album/01 Song One.flac" "$browse/ok.flac"
ln -s "$outside/secret.mp3" "$browse/out.mp3"
ln -s "$outside" "$browse/escape"
printf 'root=%s\n' "$music" >"$home/Library.cfg"
roots="$music;$browse"
printf '%s\n' "web_enabled=1" "web_port=18099" "web_mdns=0" "web_mdns_name=pagetest" "web_browse=1" \
  "web_browse_roots=$roots" "future_key=kept" >"$home/Config.cfg"
log="$home/Sonaveil.log"
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy SONAVEIL_HOME="$home" SONAVEIL_SPLASH_MS=0 SONAVEIL_WEB_PORT=0 \
  SONAVEIL_ARTWORK_BASE=http://127.0.0.1:9 DISPLAY= WAYLAND_DISPLAY= VIDOVOD_ODORIZ_AUTOLOAD= "$exe" --log &
pid=$!
wait_for "[Web] console live: http://" 60 "$log"
wait_for "[Lib] scan done:" 60 "$log"
port="$(sed -n 's|.*\[Web\] console live: http://[^:]*:\([0-9]*\)/ .*|\1|p' "$log" | head -1)"
[ -n "$port" ] || { echo "no console port in the log" >&2; exit 1; }
NODE_PATH="$npm_dir/node_modules" node "$here/player_page_test.cjs" "$chromium" "$port" "$log" "$music" "$browse" \
  "$outside"

# Leaving saves Config.cfg: the console's keys come back as they were read,
# each once, with the key no table knows.
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=""
[ "$code" -eq 0 ] || { echo "the player ended with $code" >&2; exit 1; }
fails=0
for line in "web_enabled=1" "web_port=18099" "web_mdns=0" "web_mdns_name=pagetest" "web_browse=1" \
  "web_browse_roots=$roots" "future_key=kept"; do
  n="$(grep -cxF -- "$line" "$home/Config.cfg" || true)"
  [ "$n" = 1 ] || { echo "FAIL: Config.cfg holds '$line' $n times" >&2; fails=1; }
done
for key in web_enabled web_port web_mdns web_mdns_name web_browse web_browse_roots; do
  n="$(grep -c "^$key=" "$home/Config.cfg" || true)"
  [ "$n" = 1 ] || { echo "FAIL: $key written $n times" >&2; fails=1; }
done
[ "$fails" = 0 ] || { cat "$home/Config.cfg" >&2; exit 1; }
echo "Config.cfg kept the web keys"
