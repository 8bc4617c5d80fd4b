#!/usr/bin/env bash
# Encodes the device-sized streams of the demo and the benchmarks: 1080p at
# 60 fps for ten seconds (600 frames), as a phone sends them, and Opus audio.
# Usage: gen-bench-streams.sh OUTPUT_DIR [demo|all]   (default: all)
# "demo" encodes only what the demo streams (4 s of H.264, Opus). A stream that
# already exists is kept, so repeated runs cost nothing.
set -euo pipefail

out=${1:?output directory}
set_name=${2:-all}
mkdir -p "$out"
# The demo's and the benchmarks' build targets may run this at the same time.
exec 9>"$out/.lock"
flock 9

encode() {
  local name=$1
  shift
  local target="$out/$name"
  if [ -s "$target" ]; then
    return
  fi
  nice ffmpeg -hide_banner -loglevel error -nostdin -y "$@" "$target.tmp" </dev/null
  mv "$target.tmp" "$target"
}

# A moving test picture, so that every frame codes real detail at the bit
# rate a device uses by default.
source=(-f lavfi -i "testsrc2=s=1920x1080:r=60:d=10")
rate=(-b:v 8M -maxrate 8M -bufsize 2M)
x264_opts=(-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -bf 0 -g 600 "${rate[@]}")

# The demo's clip: four seconds with a key frame every second, where a
# recording started mid-stream begins.
encode h264_1080p60_demo.h264 -f lavfi -i "testsrc2=s=1920x1080:r=60:d=4" "${x264_opts[@]}" -g 60 \
  -x264-params sliced-threads=0:slices=1 -f h264
# Ten seconds of a 440 Hz tone in 20 ms Opus packets, as the device's encoder cuts them.
encode opus_48k_stereo_10s.mka -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" -ac 2 -c:a libopus \
  -b:a 128k -frame_duration 20 -f matroska
[ "$set_name" = demo ] && exit 0

encode h264_1080p60_single_slice.h264 "${source[@]}" "${x264_opts[@]}" -x264-params sliced-threads=0:slices=1 -f h264
encode h264_1080p60_4_slices.h264 "${source[@]}" "${x264_opts[@]}" -x264-params sliced-threads=0:slices=4 -f h264
encode h265_1080p60.h265 "${source[@]}" -c:v libx265 -preset ultrafast -pix_fmt yuv420p "${rate[@]}" \
  -x265-params log-level=error:bframes=0:keyint=600 -f hevc
encode av1_1080p60.obu "${source[@]}" -c:v libaom-av1 -cpu-used 8 -usage realtime -lag-in-frames 0 -row-mt 1 \
  -tiles 2x2 -pix_fmt yuv420p -g 600 "${rate[@]}" -f obu
