#!/usr/bin/env bash
# The main job: builds the library natively and mirrors one simulated device
# through it (video into the fake Flutter texture, audio to a private sound
# server, control messages, a recording), driving only its C interface.
# Usage: scripts/demo.sh [build-dir]   (default: build/native)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target demo_host
cd "$build"
exec "$root/scripts/with-pulseaudio.sh" "$build/bin/demo_host" "$build/demo-recording.mp4"
