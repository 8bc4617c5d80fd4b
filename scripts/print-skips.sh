#!/usr/bin/env bash
# Prints every skipped test of the last ctest run in a build folder, with the
# reason the test gave, so no test is skipped silently.
# Usage: print-skips.sh BUILD-DIR
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /: Skipped$/ { reason = ""; getline reason; next }
  /^\[  SKIPPED \] .*\(/ { name = $4; printf "skipped: %s: %s\n", name, reason; reason = "" }
' "$log"
