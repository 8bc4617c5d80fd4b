#!/usr/bin/env bash
# Configures and builds the library natively, then runs the demo host against it.
# Usage: scripts/demo.sh [build-dir]   (default: build/native)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs" --target demo_host
exec "$build/bin/demo_host"
