#!/usr/bin/env bash
# Builds the demuxer fuzz target with clang (libFuzzer, ASan, UBSan) and runs it.
# Usage: scripts/fuzz-demuxer.sh [seconds] [build-dir]     (default: 120 s, build/fuzz)
# Crashing inputs land in the build dir's artifacts/; once fixed, copy them
# into native/tests/fuzz/corpus/, which the unit tests replay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-120}
build=${2:-$root/build/fuzz}
jobs=4

# clang 16 implements what libstdc++'s <expected> needs but still reports the
# older concepts level, which hides std::expected; tell the library it is there.
cxx=$(command -v clang++-16 || true)
cc=$(command -v clang-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz-demuxer: clang++-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DKEST_SANITIZE="address,undefined,fuzzer-no-link" \
  -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF -DKEST_BUILD_FUZZ=ON
cmake --build "$build" -j 6 --target fuzz_demuxer

work="$build/fuzz-work"
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
# Seeds: the regression inputs; the fuzzer's own corpus grows in corpus/.
# Logging goes to standard error, which is closed for speed (-close_fd_mask=2).
"$build/bin/fuzz_demuxer" corpus "$root/native/tests/fuzz/corpus" \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=64 \
  -max_len=4096 -close_fd_mask=2 -artifact_prefix="$work/artifacts/" \
  -jobs="$jobs" -workers="$jobs"
