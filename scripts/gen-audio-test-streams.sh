#!/usr/bin/env bash
# Encodes the small audio clips the audio tests decode: Opus, AAC and FLAC in
# Matroska, whose packets and codec configuration the tests hand to the
# decoder as the device would. Usage: gen-audio-test-streams.sh OUTPUT_DIR
# A clip that already exists is kept, so repeated runs cost nothing.
set -euo pipefail

out=${1:?output directory}
mkdir -p "$out"

encode() {
  local name=$1
  shift
  local target="$out/$name"
  if [ -s "$target" ]; then
    return
  fi
  ffmpeg -hide_banner -loglevel error -nostdin -y "$@" "$target.tmp" </dev/null
  mv "$target.tmp" "$target"
}

# One second of a 440 Hz tone: the tests count its zero crossings to check
# that the output really is 48 kHz stereo.
tone() { echo "sine=frequency=440:sample_rate=$1:duration=1"; }

encode opus_48k_stereo.mka -f lavfi -i "$(tone 48000)" -ac 2 -c:a libopus -b:a 96k -frame_duration 10 -f matroska
encode aac_48k_stereo.mka  -f lavfi -i "$(tone 48000)" -ac 2 -c:a aac -b:a 128k -f matroska
encode flac_48k_stereo.mka -f lavfi -i "$(tone 48000)" -ac 2 -c:a flac -sample_fmt s16 -f matroska
encode flac_44k_mono.mka   -f lavfi -i "$(tone 44100)" -ac 1 -c:a flac -sample_fmt s16 -f matroska
encode aac_44k_mono.mka    -f lavfi -i "$(tone 44100)" -ac 1 -c:a aac -b:a 64k -f matroska
encode opus_24k_mono.mka   -f lavfi -i "$(tone 24000)" -ac 1 -c:a libopus -b:a 32k -frame_duration 20 -f matroska

# One H.264 key frame (SPS, PPS, IDR): recordings need a video frame before
# they take audio.
encode h264_key_frame.h264 -f lavfi -i "color=c=gray:s=64x64:r=25:d=0.04" -frames:v 1 -c:v libx264 -pix_fmt yuv420p -f h264
