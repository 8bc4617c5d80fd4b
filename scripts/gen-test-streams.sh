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

# Colour clips: 1920x1080, three frames of eight flat patches (a 4 x 2 grid of
# 480 x 540), converted from RGB with a known matrix and range and tagged (or
# not) accordingly. Beside each clip, NAME.rgb holds ffmpeg's own conversion
# of its last frame back to RGB with that matrix and range: 4 x 2 pixels of
# rgb24, one from the middle of each patch, in row order.
patch_colours=(303030 E6E6E6 DC2828 28C83C 323CDC DCC832 C828B4 28BEC8)
patches() {
  local graph="" i
  for i in "${!patch_colours[@]}"; do
    graph+="color=c=0x${patch_colours[$i]}:s=480x540:r=30:d=0.1[p$i];"
  done
  echo "${graph}[p0][p1][p2][p3]hstack=4[top];[p4][p5][p6][p7]hstack=4[bottom];[top][bottom]vstack=2,format=rgb24"
}

# colour_clip NAME MATRIX RANGE PIX_FMT ENCODER-OPTIONS... (RANGE: tv or pc)
colour_clip() {
  local name=$1 matrix=$2 range=$3 pix_fmt=$4
  shift 4
  encode "$name" -f lavfi -i "$(patches)" -frames:v 3 \
    -vf "scale=out_color_matrix=$matrix:out_range=$range,format=$pix_fmt" "$@"
  local reference="$out/$name.rgb"
  if [ ! -s "$reference" ]; then
    ffmpeg -hide_banner -loglevel error -nostdin -y -i "$out/$name" \
      -vf "select=eq(n\,2),scale=in_color_matrix=$matrix:in_range=$range,format=rgb24,scale=4:2:flags=neighbor" \
      -frames:v 1 -f rawvideo "$reference.tmp" </dev/null
    mv "$reference.tmp" "$reference"
  fi
}

bt709_tags=(-colorspace bt709 -color_primaries bt709 -color_trc bt709)
x264_colour=(-c:v libx264 -preset veryfast -tune zerolatency -bf 0 -f h264)
colour_clip colour_untagged.h264 bt601 tv yuv420p "${x264_colour[@]}"
colour_clip colour_full_range.h264 bt601 pc yuvj420p "${x264_colour[@]}"
colour_clip colour_bt709.h264 bt709 tv yuv420p "${bt709_tags[@]}" -color_range tv "${x264_colour[@]}"
colour_clip colour_main10_bt2020.h265 bt2020 tv yuv420p10le \
  -colorspace bt2020nc -color_primaries bt2020 -color_trc bt709 -color_range tv \
  -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 -f hevc
colour_clip colour_av1_10bit_bt709_full.obu bt709 pc yuv420p10le "${bt709_tags[@]}" -color_range pc \
  -c:v libaom-av1 -cpu-used 8 -usage realtime -lag-in-frames 0 -f obu
