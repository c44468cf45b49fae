#!/usr/bin/env bash
# Installs the npm control points the DLNA peer tests drive (and
# playwright-core, for the page of another site in headless Chromium) into a
# folder of the build tree (once; later runs find them there).
# Usage: dlna_npm_install.sh NPM_DIR
set -euo pipefail
npm_dir="$1"
mkdir -p "$npm_dir"
# Tests that start at once on a fresh build folder: one installs, the others
# wait for it (two npm installs into one prefix break each other).
(
  flock 9
  if [ ! -d "$npm_dir/node_modules/dlnacasts" ] || [ ! -d "$npm_dir/node_modules/upnp-device-client" ] ||
    [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
    npm install --prefix "$npm_dir" --no-audit --no-fund --silent \
      upnp-mediarenderer-client@1.4.0 dlnacasts@0.1.0 upnp-device-client@1.0.2 playwright-core@1.64.1 >/dev/null ||
      { echo "npm install of the DLNA control points into $npm_dir failed" >&2; exit 1; }
  fi
) 9>"$npm_dir/.install.lock"
