#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan), replays the
# regression inputs of a target and then fuzzes it.
# Usage: scripts/fuzz.sh TARGET [seconds] [build-dir]
#   TARGET: demuxer or bridge; seconds: 0 only replays (default 120);
#   build-dir default build/fuzz.  Workers: $KEST_FUZZ_WORKERS (default 4).
# Crashing inputs land in the build dir's fuzz-TARGET/artifacts/; once fixed,
# copy them into the target's folder under native/tests/fuzz/, which the unit
# tests replay. Fails when the replay or the fuzzing finds a fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz.sh demuxer|bridge [seconds] [build-dir]}
seconds=${2:-120}
build=$(realpath -m "${3:-$root/build/fuzz}")
workers=${KEST_FUZZ_WORKERS:-4}

case "$target" in
  demuxer) corpus=$root/native/tests/fuzz/corpus; max_len=4096 ;;
  bridge) corpus=$root/native/tests/fuzz/bridge-corpus; max_len=8192 ;;
  *) echo "fuzz: unknown target '$target' (demuxer or bridge)" >&2; exit 2 ;;
esac

# clang 16 implements what libstdc++'s <expected> needs but still reports the
# older concepts level, which hides std::expected; tell the library it is there.
cxx=$(command -v clang++-16 || true)
cc=$(command -v clang-16 || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++-16 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
    -DKEST_SANITIZE="address,undefined,fuzzer-no-link" \
    -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF -DKEST_BUILD_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "${KEST_BUILD_JOBS:-6}" --target "fuzz_$target"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fuzzer="$build/bin/fuzz_$target"
work="$build/fuzz-$target"
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"

# Every regression input once, each in a fresh run of the checks.
"$fuzzer" -runs=0 -timeout=20 -rss_limit_mb=2048 -close_fd_mask=2 "$corpus"
echo "fuzz: $target: replayed $(find "$corpus" -type f | wc -l) regression inputs"
[ "$seconds" -gt 0 ] || exit 0

# Seeds: the regression inputs; the fuzzer's own corpus grows in corpus/.
# Logging goes to standard error, which is closed for speed (-close_fd_mask=2).
rm -f "$work"/artifacts/* "$work"/fuzz-*.log
status=0
"$fuzzer" corpus "$corpus" \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=64 \
  -max_len="$max_len" -close_fd_mask=2 -artifact_prefix="$work/artifacts/" \
  -jobs="$workers" -workers="$workers" -print_final_stats=1 >"$work/fuzz.out" 2>&1 || status=$?
found=$(find "$work/artifacts" -type f | wc -l)
# One line per worker: its runs, speed and coverage (the whole output is in $work).
for log in "$work"/fuzz-*.log; do
  echo "fuzz: $target: $(basename "$log" .log): $(grep -h 'DONE' "$log" | tail -n 1)"
done
if [ "$status" -ne 0 ] || [ "$found" -gt 0 ]; then
  echo "fuzz: $target: FAILED (exit $status, $found inputs in $work/artifacts)" >&2
  for log in "$work"/fuzz-*.log; do grep -A40 -m1 'ERROR\|runtime error\|deadly signal' "$log" >&2 || true; done
  exit 1
fi
echo "fuzz: $target: ${seconds} s with $workers workers, no fault"
