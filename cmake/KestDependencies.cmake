# Third-party libraries as imported targets:
#   kest::ffmpeg  (avcodec, avformat, avutil, swresample)
#   kest::yuv     (libyuv)
#   kest::rtaudio (RtAudio)
# Natively they come from the system; the Windows cross build takes them from
# the cache that scripts/build-windows-deps.sh fills (see WindowsDeps.cmake).

# fmt, header-only, from the system's headers. Only its own folder goes on the
# include path, so the cross build sees no other system header.
find_path(KEST_FMT_PARENT fmt/format.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(KEST_FMT_INCLUDE ${CMAKE_BINARY_DIR}/fmt-include)
file(MAKE_DIRECTORY ${KEST_FMT_INCLUDE})
file(CREATE_LINK ${KEST_FMT_PARENT}/fmt ${KEST_FMT_INCLUDE}/fmt SYMBOLIC)
add_library(kest_fmt INTERFACE)
target_include_directories(kest_fmt SYSTEM INTERFACE ${KEST_FMT_INCLUDE})
target_compile_definitions(kest_fmt INTERFACE FMT_HEADER_ONLY)
add_library(kest::fmt ALIAS kest_fmt)

if(CMAKE_CROSSCOMPILING)
  include(WindowsDeps)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(KEST_FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavutil libswresample)
add_library(kest::ffmpeg ALIAS PkgConfig::KEST_FFMPEG)

# libyuv ships no pkg-config file.
find_path(KEST_YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(KEST_YUV_LIBRARY yuv REQUIRED)
add_library(kest_yuv INTERFACE)
target_include_directories(kest_yuv INTERFACE ${KEST_YUV_INCLUDE_DIR})
target_link_libraries(kest_yuv INTERFACE ${KEST_YUV_LIBRARY})
add_library(kest::yuv ALIAS kest_yuv)

pkg_check_modules(KEST_RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
add_library(kest::rtaudio ALIAS PkgConfig::KEST_RTAUDIO)

find_package(Threads REQUIRED)
