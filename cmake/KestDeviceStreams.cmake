# Device-sized streams (1080p60 video, Opus audio) for the demo and the
# benchmarks, encoded by Debian's ffmpeg when a target that needs them is
# built, not at configure time: they take a minute to encode. The folder name
# carries the generator's hash, so a changed script encodes afresh.
include(KestStreamFolder)
set(kest_device_stream_script ${CMAKE_SOURCE_DIR}/scripts/gen-bench-streams.sh)
kest_stream_folder(${kest_device_stream_script} device-streams KEST_DEVICE_STREAMS_DIR)

# kest_device_streams(TARGET SET): TARGET gets the folder as
# KEST_DEVICE_STREAMS_DIR and depends on the streams of SET (demo or all).
function(kest_device_streams target set)
  if(NOT TARGET kest_device_streams_${set})
    add_custom_target(kest_device_streams_${set}
      COMMAND ${kest_device_stream_script} ${KEST_DEVICE_STREAMS_DIR} ${set}
      COMMENT "Device-sized streams (${set}) in ${KEST_DEVICE_STREAMS_DIR}"
      VERBATIM)
  endif()
  add_dependencies(${target} kest_device_streams_${set})
  target_compile_definitions(${target} PRIVATE KEST_DEVICE_STREAMS_DIR="${KEST_DEVICE_STREAMS_DIR}")
endfunction()
