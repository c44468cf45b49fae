#!/usr/bin/env bash
# Installs the Debian 12 packages Sonaveil needs to build, run and test.
# Idempotent: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev  # the clang build and the libFuzzer targets
  zlib1g-dev  # the tests make their hostile pictures
  libsdl2-dev libsdl2-mixer-dev libsdl2-ttf-dev libsdl2-image-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libsoxr-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core fonts-wqy-microhei fonts-noto-cjk libfontconfig-dev
  xvfb xauth
  zenity
  chromium bind9-dnsutils iproute2
  libcurl4-openssl-dev
  gupnp-tools minidlna python3-gi gir1.2-gupnp-1.6 gir1.2-gssdp-1.6
  tmux
  stress-ng  # tests/stress_suite.sh: half the cores loaded while the suite runs
  shairport-sync avahi-daemon avahi-utils dbus
  mpd  # bench/engine_rows.sh: the anchor of the whole-player row
  apache2-utils  # ab: bench/library_rows.py, 50 clients on the web remote
  ffmpeg  # ffprobe: the library test compares the index with its view
)

# Browser tests run on Node.js and npm. A machine with its own Node.js (for
# example from nodesource) keeps it; only where none is found are Debian's
# packages added.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
# The npm packages themselves go into the build folder, installed by the
# tests on first use: playwright-core (tests/web/page_test.sh) and the DLNA
# control points upnp-mediarenderer-client, dlnacasts and upnp-device-client
# (tests/renderers/dlna_npm_install.sh, run by the DLNA peer tests; give it
# BUILD/tests/dlna_npm to install them ahead).

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The DLNA tests run their own minidlna inside a private network namespace;
# the packaged system service would announce a media server on the LAN.
if [[ " ${missing[*]} " == *" minidlna "* ]]; then
  $SUDO systemctl disable --now minidlna >/dev/null 2>&1 || $SUDO service minidlna stop >/dev/null 2>&1 || true
fi
# The player starts shairport-sync itself (its AirPlay library); the packaged
# service would be a second AirPlay receiver on the same ports.
if [[ " ${missing[*]} " == *" shairport-sync "* ]]; then
  $SUDO systemctl disable --now shairport-sync >/dev/null 2>&1 || $SUDO service shairport-sync stop >/dev/null 2>&1 || true
fi
