#!/usr/bin/env bash
# Configures, builds and runs every test: natively, then the Windows build
# under wine. Usage: scripts/test.sh [build-root]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=$(nproc)

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

step "native: configure and build"
cmake -S "$root" -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build/native" -j "$jobs"

step "native: tests"
# Beside a private sound server with a null sink, for the playback tests.
"$root/scripts/with-pulseaudio.sh" ctest --test-dir "$build/native" --output-on-failure -j "$jobs"
"$root/scripts/print-skips.sh" "$build/native"

if [ -x "$root/scripts/test-windows.sh" ]; then
  step "windows: build and tests under wine"
  "$root/scripts/test-windows.sh" "$build/windows"
fi
