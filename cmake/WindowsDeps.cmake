# Windows builds of FFmpeg, libyuv and RtAudio, from the cache that
# scripts/build-windows-deps.sh fills.
set(KEST_WINDEPS_DIR "$ENV{HOME}/.cache/kest-windeps" CACHE PATH "Windows dependency cache")

find_package(Threads REQUIRED)

if(NOT EXISTS ${KEST_WINDEPS_DIR}/include/libavcodec/avcodec.h)
  message(WARNING "No Windows dependencies in ${KEST_WINDEPS_DIR}; building without them")
  foreach(name ffmpeg yuv rtaudio)
    add_library(kest_${name} INTERFACE)
    add_library(kest::${name} ALIAS kest_${name})
  endforeach()
  return()
endif()
