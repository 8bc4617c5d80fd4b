#!/usr/bin/env bash
# Cross-builds the library, the launcher and the tests for Windows x86-64 in
# Release, the build that ships, and runs the tests under wine.
# Usage: scripts/test-windows.sh [build-dir]   Cores: $KEST_JOBS (default nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/windows}
jobs=${KEST_JOBS:-$(nproc)}
export KEST_WINEPREFIX=${KEST_WINEPREFIX:-$HOME/.cache/kest-wineprefix}

started=$(date +%s)
took() { echo "test-windows: $1 took $(( $(date +%s) - started )) s"; started=$(date +%s); }

# Test discovery runs the programs, so the prefix must exist before the build.
if [ ! -f "$KEST_WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$KEST_WINEPREFIX")"
  echo "test-windows: creating wine prefix $KEST_WINEPREFIX"
  WINEPREFIX=$KEST_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wineboot -i >/dev/null 2>&1
  WINEPREFIX=$KEST_WINEPREFIX wineserver -w || true
  took "wine prefix"
fi

# One wine server for the whole run, kept up a minute past its last client:
# test discovery starts every test program during the build, and a program
# that met a server just shutting down failed ("wine client error") on a
# loaded machine. It ends by itself; one already running is used as it is.
WINEPREFIX=$KEST_WINEPREFIX wineserver -p60 >/dev/null 2>&1 || true

if [ -x "$root/scripts/build-windows-deps.sh" ]; then
  "$root/scripts/build-windows-deps.sh"
  took "dependencies"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
cmake --build "$build" -j "$jobs"
took "configure and build"
# Beside the private sound server, which wine's PulseAudio driver reaches
# through the same XDG_RUNTIME_DIR and PULSE_SERVER, for the playback tests.
# On a loaded machine wine now and then fails to start a program at all (no
# output, exit in milliseconds); a failed test runs once more, and the log
# shows both runs.
"$root/scripts/with-pulseaudio.sh" ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2
took "tests"
"$root/scripts/print-skips.sh" "$build"
