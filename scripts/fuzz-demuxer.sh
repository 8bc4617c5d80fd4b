#!/usr/bin/env bash
# Fuzzes the demuxer: scripts/fuzz.sh demuxer [seconds] [build-dir].
exec "$(dirname "$0")/fuzz.sh" demuxer "$@"
