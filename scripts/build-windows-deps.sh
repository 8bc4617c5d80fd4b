#!/usr/bin/env bash
# Builds the Windows x86-64 dependencies (dav1d, FFmpeg, libyuv, RtAudio) from
# Debian's source packages into a cache folder outside the source tree.
# Each recipe version installs into its own folder, <root>/r<version>, so
# branches with different recipes share a machine without rebuilding each
# other's cache; a finished folder carries a stamp and is reused as is.
# cmake/WindowsDeps.cmake reads recipe_version from this file.
#
# Usage: scripts/build-windows-deps.sh [--force]
# Environment: KEST_WINDEPS_ROOT (cache root, default ~/.cache/kest-windeps),
#              KEST_WINDEPS_SRC (source and build area, default ~/.cache/kest-windeps-src)
set -euo pipefail

# Bump whenever the recipe changes in a way that changes the result.
recipe_version=6

root=$(cd "$(dirname "$0")/.." && pwd)
cache_root=${KEST_WINDEPS_ROOT:-$HOME/.cache/kest-windeps}
prefix=$cache_root/r$recipe_version
work=${KEST_WINDEPS_SRC:-$HOME/.cache/kest-windeps-src}
jobs=$(nproc)
host=x86_64-w64-mingw32
stamp=$prefix/kest-windeps.stamp
stamp_text="kest-windeps recipe $recipe_version"
force=0
[ "${1:-}" = "--force" ] && force=1

cache_is_current() { [ "$force" -eq 0 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; }

if cache_is_current; then
  echo "windeps: reusing $prefix"
  exit 0
fi

# Several builds may start at once on a shared machine: one builds, the others
# wait and then reuse its result. One lock for all recipes, as they share the
# source and build area.
mkdir -p "$cache_root" "$work"
exec 9>"$cache_root.lock"
flock 9
if cache_is_current; then
  echo "windeps: reusing $prefix"
  exit 0
fi

run_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

step_started=0
step() { step_started=$(date +%s); echo "windeps: $1"; }
step_done() { echo "windeps: $1 took $(( $(date +%s) - step_started )) s"; }

# apt-get source needs deb-src entries. Derive them from the machine's own
# Debian sources (same URIs, suites and components), in a file of our own.
ensure_deb_src() {
  local own=/etc/apt/sources.list.d/debian.sources
  local ours=/etc/apt/sources.list.d/kest-deb-src.sources
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  [ -f "$own" ] || { echo "windeps: $own not found; add deb-src entries by hand" >&2; exit 1; }
  sed -E 's/^Types:.*/Types: deb-src/' "$own" | run_root tee "$ours" >/dev/null
  run_root apt-get update -qq
}

# Unpacks a source package into $work/<name>-* once; prints the folder.
fetch_source() {
  local name=$1 dir
  dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" 2>/dev/null | head -n1)
  if [ -z "$dir" ]; then
    (cd "$work/src" && apt-get source -qq --only-source "$name" >/dev/null)
    dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)
  fi
  [ -n "$dir" ] || { echo "windeps: no source for $name" >&2; exit 1; }
  echo "$dir"
}

build_dav1d() {
  local src=$1 bld=$work/build/dav1d cross=$work/build/meson-cross.txt
  mkdir -p "$work/build"
  cat >"$cross" <<EOF
[binaries]
c = '$host-gcc-posix'
cpp = '$host-g++-posix'
ar = '$host-ar'
strip = '$host-strip'
windres = '$host-windres'
pkgconfig = 'pkg-config'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  rm -rf "$bld"
  # Static, so it ends up inside avcodec's DLL and ships no DLL of its own.
  meson setup "$bld" "$src" --cross-file "$cross" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static \
    -Denable_tools=false -Denable_tests=false -Denable_examples=false >/dev/null
  ninja -C "$bld" -j "$jobs" install >/dev/null
}

build_ffmpeg() {
  local src=$1 bld=$work/build/ffmpeg
  rm -rf "$bld" && mkdir -p "$bld"
  # The library only muxes; the tests read their fixtures and the recordings
  # back through these demuxers, and provoke the recorder's failure paths with
  # containers it cannot fill (WAVE, image sequence).
  local test_demuxers=matroska,mov,h264,hevc,ivf,obu
  local test_muxers=wav,image2
  local hwaccels=()
  for codec in h264 hevc av1; do
    hwaccels+=("--enable-hwaccel=${codec}_d3d11va,${codec}_d3d11va2,${codec}_dxva2")
  done
  (cd "$bld" && PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" "$src/configure" \
    --prefix="$prefix" \
    --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$host- --cc=$host-gcc-posix --cxx=$host-g++-posix \
    --pkg-config=pkg-config --pkg-config-flags=--static \
    --disable-autodetect --extra-ldflags=-static \
    --disable-everything --enable-shared --disable-static \
    --disable-programs --disable-doc --disable-debug \
    --disable-swscale --disable-avfilter --disable-avdevice --disable-postproc \
    --enable-avcodec --enable-avformat --enable-avutil --enable-swresample \
    --enable-w32threads --enable-d3d11va --enable-dxva2 --enable-libdav1d \
    --enable-decoder=h264,hevc,libdav1d,aac,opus,flac \
    "${hwaccels[@]}" \
    --enable-parser=h264,hevc,av1,aac,opus,flac \
    --enable-muxer=mp4,mov,matroska,$test_muxers \
    --enable-demuxer=$test_demuxers \
    --enable-bsf=aac_adtstoasc,extract_extradata,h264_mp4toannexb,hevc_mp4toannexb,vp9_superframe,pgs_frame_merge \
    --enable-protocol=file >"$bld/configure.log" 2>&1) \
    || { tail -n 30 "$bld/configure.log" >&2; exit 1; }
  make -C "$bld" -j "$jobs" >"$bld/make.log" 2>&1 || { tail -n 30 "$bld/make.log" >&2; exit 1; }
  make -C "$bld" install >/dev/null
}

build_with_cmake() {
  local name=$1 src=$2; shift 2
  local bld=$work/build/$name
  rm -rf "$bld"
  # The host's pkg-config would offer Linux libraries.
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$work/build/$name-configure.log" 2>&1 \
    || { tail -n 30 "$work/build/$name-configure.log" >&2; exit 1; }
  echo "$bld"
}

build_libyuv() {
  local src=$1 bld
  # Only the static library: its tools would want more dependencies.
  bld=$(build_with_cmake libyuv "$src" -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON)
  cmake --build "$bld" -j "$jobs" --target yuv >/dev/null
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -r "$src/include/libyuv" "$src/include/libyuv.h" "$prefix/include/"
  cp "$bld/libyuv.a" "$prefix/lib/"
}

build_rtaudio() {
  local src=$1 patched=$work/build/rtaudio-src bld
  # RtAudio's WASAPI gives up when the engine period is not offered (wine)
  # instead of using the plain shared-mode start it has, and keeps a reference
  # to every audio client it opens (wine's sound driver then crashed at
  # process exit): both patched on a copy.
  rm -rf "$patched"
  cp -a "$src" "$patched"
  patch -s -p1 -d "$patched" <"$root/scripts/patches/rtaudio-wasapi.patch"
  bld=$(build_with_cmake rtaudio "$patched" \
    -DRTAUDIO_API_WASAPI=ON -DRTAUDIO_API_DS=OFF -DRTAUDIO_API_ASIO=OFF \
    -DRTAUDIO_API_JACK=OFF -DRTAUDIO_API_PULSE=OFF -DRTAUDIO_API_ALSA=OFF -DRTAUDIO_API_OSS=OFF \
    -DRTAUDIO_BUILD_SHARED_LIBS=OFF -DRTAUDIO_BUILD_TESTING=OFF -DBUILD_TESTING=OFF)
  cmake --build "$bld" -j "$jobs" >/dev/null
  cmake --install "$bld" >/dev/null
}

# Build into a staging folder and swap it in at the end, so a build that uses
# the current cache meanwhile keeps working.
final_prefix=$prefix
prefix=$final_prefix.staging
rm -rf "$prefix"
mkdir -p "$prefix" "$work/src"

step "fetching Debian source packages"
ensure_deb_src
src_dav1d=$(fetch_source dav1d)
src_ffmpeg=$(fetch_source ffmpeg)
src_libyuv=$(fetch_source libyuv)
src_rtaudio=$(fetch_source rtaudio)
step_done "fetching sources"

step "building dav1d";   build_dav1d "$src_dav1d";     step_done "dav1d"
step "building FFmpeg";  build_ffmpeg "$src_ffmpeg";   step_done "FFmpeg"
step "building libyuv";  build_libyuv "$src_libyuv";   step_done "libyuv"
step "building RtAudio"; build_rtaudio "$src_rtaudio"; step_done "RtAudio"

echo "$stamp_text" >"$prefix/$(basename "$stamp")"
rm -rf "$final_prefix.old"
if [ -d "$final_prefix" ]; then mv "$final_prefix" "$final_prefix.old"; fi
mv "$prefix" "$final_prefix"
rm -rf "$final_prefix.old"
echo "windeps: installed into $final_prefix"
