#!/usr/bin/env bash
# Sets up, builds and starts the player. Extra arguments go to the player
# (for example --log).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DSONAVEIL_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target Sonaveil_x64
exec build/Sonaveil_x64 "$@"
