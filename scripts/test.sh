#!/usr/bin/env bash
# Configures, builds and runs every test:
#   native    the suite in RelWithDebInfo, beside a private sound server;
#   asan      the suite under AddressSanitizer + UBSan, leaks checked;
#   tsan      the suite under ThreadSanitizer;
#   fuzz      every fuzz corpus replayed, then the demuxer and the bridge's
#             requests fuzzed for 60 s each (clang);
#   windows   the Release build, which is what ships, tested under wine.
# The native tree is built first with every core; then the other four run side
# by side, each logging to its own file, printed whole when the job ends.
# Any failure fails the script; the last line counts the tests of every run.
# Usage: scripts/test.sh [build-root]   (default: build)
# Environment: KEST_JOBS (cores to use, default nproc), KEST_FUZZ_SECONDS (60).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jobs=${KEST_JOBS:-$(nproc)}
fuzz_seconds=${KEST_FUZZ_SECONDS:-60}
logs=$build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log

started=$(date +%s)
stamp() { date -u +%T; }
step() { printf '\n=== %s (%s)\n' "$1" "$(stamp)"; }

# The jobs that run side by side share the cores: each builds with half of
# them (the others mostly wait on wine, tests or the fuzzer meanwhile), which
# also keeps the sanitizer compilers within memory.
side_jobs=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))

supp=$root/scripts/sanitizers
# Both suites end at the first report: in the project's code nothing is
# tolerated; the suppression files name only third-party code, each with why.
export GTEST_DEATH_TEST_STYLE=threadsafe
asan_env=(
  "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
  "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
)
tsan_env=(
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
)

# Configures and builds one native tree: NAME BUILD-TYPE CORES [CMAKE-ARGS...]
build_tree() {
  local name=$1 type=$2 cores=$3
  shift 3
  cmake -S "$root" -B "$build/$name" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null &&
    cmake --build "$build/$name" -j "$cores"
}

# Runs a tree's suite beside a private sound server: NAME [ENV...]
test_tree() {
  local name=$1
  shift
  env "$@" "$root/scripts/with-pulseaudio.sh" \
    ctest --test-dir "$build/$name" --output-on-failure -j "$jobs" &&
    "$root/scripts/print-skips.sh" "$build/$name"
}

# Builds a tree with sanitizers and runs its suite: NAME SANITIZERS [ENV...]
sanitizer_suite() {
  local name=$1 sanitize=$2 t rc
  shift 2
  t=$(date +%s)
  build_tree "$name" RelWithDebInfo "$side_jobs" -DKEST_SANITIZE="$sanitize" -DKEST_BUILD_BENCH=OFF || return 1
  echo "$name: build took $(( $(date +%s) - t )) s"
  t=$(date +%s)
  test_tree "$name" "$@"
  rc=$?
  echo "$name: tests took $(( $(date +%s) - t )) s"
  return $rc
}

job_asan() { sanitizer_suite asan address,undefined "${asan_env[@]}"; }
job_tsan() { sanitizer_suite tsan thread "${tsan_env[@]}"; }

job_fuzz() {
  local t
  t=$(date +%s)
  local target
  for target in demuxer bridge; do
    KEST_FUZZ_WORKERS=$side_jobs KEST_BUILD_JOBS=$side_jobs \
      "$root/scripts/fuzz.sh" "$target" "$fuzz_seconds" "$build/fuzz" || return 1
  done
  echo "fuzz: took $(( $(date +%s) - t )) s"
}

job_windows() {
  KEST_JOBS=$side_jobs "$root/scripts/test-windows.sh" "$build/windows"
}

# The counts of every ctest summary in the logs, and the runs that ended without one.
passed=0
failed=0
count_results() {
  local log=$1 rc=$2 line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$(( passed + total - bad ))
    failed=$(( failed + bad ))
    [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ] && failed=$(( failed + 1 ))
  elif [ "$rc" -eq 0 ]; then
    passed=$(( passed + 1 ))
  else
    failed=$(( failed + 1 ))
  fi
}

summary=()
finish() {
  step "summary"
  printf '%s\n' "${summary[@]}"
  echo "total $(( $(date +%s) - started )) s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

step "native: configure and build"
t=$(date +%s)
if ! build_tree native RelWithDebInfo "$jobs" 2>&1 | tee "$logs/native-build.log"; then
  count_results "$logs/native-build.log" 1
  summary+=("native build: FAILED after $(( $(date +%s) - t )) s")
  finish
fi
summary+=("native build: $(( $(date +%s) - t )) s")

step "native: tests"
t=$(date +%s)
test_tree native 2>&1 | tee "$logs/native.log"
rc=${PIPESTATUS[0]}
count_results "$logs/native.log" "$rc"
summary+=("native tests: $(( $(date +%s) - t )) s$([ "$rc" -eq 0 ] || echo ', FAILED')")

step "asan, tsan, fuzz and windows side by side (logs in $logs)"
declare -A pids begun
for name in windows asan tsan fuzz; do
  [ "$name" = windows ] && [ ! -x "$root/scripts/test-windows.sh" ] && continue
  begun[$name]=$(date +%s)
  # The processor time beside the wall time shows how much a loaded machine stretched the job.
  ( "job_$name"; rc=$?; echo "$name: processor time (user, system) of the script, then of its children:"; times; exit $rc ) \
    >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
  echo "$name: started ($(stamp))"
done

# Prints each job's log as soon as it ends, in the order they end.
while [ ${#pids[@]} -gt 0 ]; do
  ended=
  wait -n -p ended "${pids[@]}"
  rc=$?
  for name in "${!pids[@]}"; do
    [ "${pids[$name]}" = "$ended" ] || continue
    unset "pids[$name]"
    took=$(( $(date +%s) - begun[$name] ))
    step "$name: ended after $took s with exit code $rc"
    cat "$logs/$name.log"
    count_results "$logs/$name.log" "$rc"
    summary+=("$name: $took s$([ "$rc" -eq 0 ] || echo ', FAILED')")
  done
done

finish
