#!/usr/bin/env bash
# Drives the built-in page in headless Chromium against web_test_host.
# Usage: page_test.sh WEB_TEST_HOST
# Installs playwright-core (npm) into the build folder on first use; needs
# Debian's chromium (scripts/setup.sh installs it).
set -euo pipefail
host="$1"
here="$(cd "$(dirname "$0")" && pwd)"
npm_dir="${SONAVEIL_NPM_DIR:-$(dirname "$host")/web_npm}"
if [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --silent playwright-core@1.64.1 >/dev/null
fi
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
