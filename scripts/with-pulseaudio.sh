#!/usr/bin/env bash
# Runs a command beside a private PulseAudio daemon whose default sink is a
# null sink, so audio tests can play and capture its monitor without touching
# any real sound device. The daemon lives in its own runtime folder and is
# ended by its pid when the command is done. Without pulseaudio the command
# runs alone and the tests that need sound skip themselves.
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

PULSE_CONFIG="$runtime/daemon.conf" HOME="$runtime/home" XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime/home" \
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disable-shm=yes \
    --load="module-null-sink sink_name=$sink rate=48000 channels=2" \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    </dev/null >"$runtime/pulseaudio.log" 2>&1 &
daemon=$!

cleanup() {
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
"$@"
