# Windows builds of FFmpeg, libyuv and RtAudio, from the cache that
# scripts/build-windows-deps.sh fills (scripts/test-windows.sh runs it first).
# Each recipe version of the script has a folder of its own under the root.
# The script and CMake take the root from the same environment variable.
if(DEFINED ENV{KEST_WINDEPS_ROOT})
  set(kest_windeps_default_root "$ENV{KEST_WINDEPS_ROOT}")
else()
  set(kest_windeps_default_root "$ENV{HOME}/.cache/kest-windeps")
endif()
set(KEST_WINDEPS_ROOT "${kest_windeps_default_root}" CACHE PATH "Root of the Windows dependency caches")
set(kest_windeps_script ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh)
file(STRINGS ${kest_windeps_script} kest_windeps_recipe REGEX "^recipe_version=[0-9]+$")
string(REPLACE "recipe_version=" "" kest_windeps_recipe "${kest_windeps_recipe}")
set(KEST_WINDEPS_DIR ${KEST_WINDEPS_ROOT}/r${kest_windeps_recipe})

find_package(Threads REQUIRED)

set(kest_windeps_stamp ${KEST_WINDEPS_DIR}/kest-windeps.stamp)
if(NOT EXISTS ${kest_windeps_stamp})
  message(FATAL_ERROR "No Windows dependencies in ${KEST_WINDEPS_DIR}: run scripts/build-windows-deps.sh")
endif()
# A new recipe or a rebuilt cache reconfigures, so the copied DLLs below stay current.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${kest_windeps_script} ${kest_windeps_stamp})

# FFmpeg: shared. With the global -static the linker would not pick the import
# libraries by name, so each imported target names its .dll.a by full path.
add_library(kest_ffmpeg INTERFACE)
foreach(name avcodec avformat avutil swresample)
  file(GLOB dll ${KEST_WINDEPS_DIR}/bin/${name}-*.dll)
  set(implib ${KEST_WINDEPS_DIR}/lib/lib${name}.dll.a)
  if(NOT dll OR NOT EXISTS ${implib})
    message(FATAL_ERROR "${name} is missing from ${KEST_WINDEPS_DIR}: run scripts/build-windows-deps.sh --force")
  endif()
  add_library(kest_${name} SHARED IMPORTED GLOBAL)
  set_target_properties(kest_${name} PROPERTIES
    IMPORTED_LOCATION ${dll}
    IMPORTED_IMPLIB ${implib}
    INTERFACE_INCLUDE_DIRECTORIES ${KEST_WINDEPS_DIR}/include)
  target_link_libraries(kest_ffmpeg INTERFACE kest_${name})
  # The DLLs sit beside the library, as the packaged lib folder holds them,
  # so the programs in bin/ find them under wine too.
  file(COPY ${dll} DESTINATION ${CMAKE_BINARY_DIR}/bin)
endforeach()
add_library(kest::ffmpeg ALIAS kest_ffmpeg)

add_library(kest_yuv STATIC IMPORTED GLOBAL)
set_target_properties(kest_yuv PROPERTIES
  IMPORTED_LOCATION ${KEST_WINDEPS_DIR}/lib/libyuv.a
  INTERFACE_INCLUDE_DIRECTORIES ${KEST_WINDEPS_DIR}/include)
add_library(kest::yuv ALIAS kest_yuv)

# RtAudio, static, with the WASAPI backend and the system libraries it uses.
add_library(kest_rtaudio STATIC IMPORTED GLOBAL)
set_target_properties(kest_rtaudio PROPERTIES
  IMPORTED_LOCATION ${KEST_WINDEPS_DIR}/lib/librtaudio.a
  INTERFACE_INCLUDE_DIRECTORIES "${KEST_WINDEPS_DIR}/include;${KEST_WINDEPS_DIR}/include/rtaudio"
  INTERFACE_LINK_LIBRARIES "ksuser;mfplat;mfuuid;wmcodecdspuuid;winmm;ole32")
add_library(kest::rtaudio ALIAS kest_rtaudio)
