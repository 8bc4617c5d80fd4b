#!/usr/bin/env bash
# Encodes the small elementary video streams the tests and benchmarks decode.
# Usage: gen-test-streams.sh OUTPUT_DIR
# A stream that already exists is kept, so repeated runs cost nothing.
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

# The solid clips use the colour R=200, G=40, B=80 (0xC82850); tests compare
# the decoded picture against it.
solid() { echo "color=c=0xC82850:s=$1:r=30:d=$2,format=rgb24"; }
pattern() { echo "testsrc2=s=$1:r=30:d=$2"; }

x264_opts=(-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -bf 0 -g 30)
x265_opts=(-c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params log-level=error:bframes=0:keyint=30)
aom_opts=(-c:v libaom-av1 -cpu-used 8 -usage realtime -lag-in-frames 0 -pix_fmt yuv420p -g 30)

encode h264_single_slice.h264 -f lavfi -i "$(pattern 320x240 0.5)" "${x264_opts[@]}" -x264-params sliced-threads=0:slices=1 -f h264
encode h264_multi_slice.h264  -f lavfi -i "$(pattern 320x240 0.5)" "${x264_opts[@]}" -x264-params sliced-threads=0:slices=4 -f h264
encode h264_solid.h264        -f lavfi -i "$(solid 320x240 0.2)"   "${x264_opts[@]}" -x264-params sliced-threads=0:slices=1 -f h264
encode h265.h265              -f lavfi -i "$(pattern 320x240 0.5)" "${x265_opts[@]}" -f hevc
encode h265_solid.h265        -f lavfi -i "$(solid 320x240 0.2)"   "${x265_opts[@]}" -f hevc
encode av1.obu                -f lavfi -i "$(pattern 320x240 0.5)" "${aom_opts[@]}" -f obu
encode av1_solid.obu          -f lavfi -i "$(solid 320x240 0.2)"   "${aom_opts[@]}" -f obu
# 4:2:0 H.264 and H.265 need even sizes; AV1 codes odd ones directly. The
# odd clip is written as raw 4:2:0 planes (Y 95, U 122, V 195: the solid colour
# in BT.601), since an RGB source would get different chroma in its last
# column and row from the scaler's edge handling.
odd_raw="$out/odd_solid.yuv"
if [ ! -s "$out/av1_odd_solid.obu" ]; then
  : >"$odd_raw"
  for _ in 1 2 3 4 5 6; do
    head -c $((321 * 241)) /dev/zero | tr '\0' '\137' >>"$odd_raw"
    head -c $((161 * 121)) /dev/zero | tr '\0' '\172' >>"$odd_raw"
    head -c $((161 * 121)) /dev/zero | tr '\0' '\303' >>"$odd_raw"
  done
fi
encode av1_odd_solid.obu -f rawvideo -pix_fmt yuv420p -s 321x241 -r 30 -i "$odd_raw" "${aom_opts[@]}" -f obu
rm -f "$odd_raw"
encode h264_1080p_single_slice.h264 -f lavfi -i "$(pattern 1920x1080 2)" "${x264_opts[@]}" -x264-params sliced-threads=0:slices=1 -f h264
