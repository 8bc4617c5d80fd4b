#!/usr/bin/env bash
# Runs a command beside a private PulseAudio daemon whose default sink is a
# null sink, so audio tests can play and capture its monitor without touching
# any real sound device. The daemon lives in its own runtime folder and is
# ended by its pid when the command is done. Without pulseaudio the command
# runs alone and the tests that need sound skip themselves.
#
# A low-latency reader records the sink's monitor into $KEST_PULSE_CAPTURE
# (raw s16le, 48 kHz stereo, appended, so a test may truncate it and read
# what follows). A null sink only keeps its clock going evenly while such a
# reader is attached; without one, a client may never be asked for data
# (wine's). KEST_PULSE_READER=0 leaves the reader out.
# Usage: with-pulseaudio.sh COMMAND [ARGS...]
set -uo pipefail

if ! command -v pulseaudio >/dev/null 2>&1 || ! command -v pactl >/dev/null 2>&1; then
  echo "with-pulseaudio: pulseaudio is not installed; running without a sound server" >&2
  exec "$@"
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/kest-pulse.XXXXXX")
chmod 700 "$runtime"
mkdir -p "$runtime/pulse" "$runtime/home"
socket="$runtime/pulse/native"
sink=kest_null

# Everything at 48 kHz stereo, the rate the library plays at, so no client
# needs to convert.
cat >"$runtime/daemon.conf" <<'CONF'
default-sample-format = s16le
default-sample-rate = 48000
alternate-sample-rate = 48000
default-sample-channels = 2
CONF

# norewinds: an idle null sink otherwise renders 2 s ahead, and the first
# stream that connects is not pulled before that time has passed; without
# rewinds it renders at most 50 ms ahead.
PULSE_CONFIG="$runtime/daemon.conf" HOME="$runtime/home" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime/home" \
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disable-shm=yes \
    --load="module-null-sink sink_name=$sink rate=48000 channels=2 norewinds=1" \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    </dev/null >"$runtime/pulseaudio.log" 2>&1 &
daemon=$!
reader=

cleanup() {
  if [ -n "$reader" ]; then
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
  fi
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT

export PULSE_SERVER="unix:$socket"
ready=
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then ready=1; break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  sleep 0.1
done

if [ -z "$ready" ]; then
  echo "with-pulseaudio: the sound server did not start; running without it" >&2
  sed 's/^/with-pulseaudio: /' "$runtime/pulseaudio.log" >&2
  unset PULSE_SERVER
  "$@"
  exit $?
fi

pactl set-default-sink "$sink" >/dev/null
pactl set-default-source "$sink.monitor" >/dev/null
export XDG_RUNTIME_DIR="$runtime"
export KEST_PULSE_MONITOR="$sink.monitor"
if [ "${KEST_PULSE_READER:-1}" != 0 ] && command -v parec >/dev/null 2>&1; then
  export KEST_PULSE_CAPTURE="$runtime/monitor.raw"
  : >"$KEST_PULSE_CAPTURE"
  parec --latency-msec=10 -d "$sink.monitor" --raw --format=s16le --rate=48000 --channels=2 \
    >>"$KEST_PULSE_CAPTURE" 2>"$runtime/parec.log" &
  reader=$!
fi
"$@"
