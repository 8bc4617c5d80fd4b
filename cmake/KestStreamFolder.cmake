# kest_stream_folder(SCRIPT PARENT OUT_VAR): the folder PARENT/<hash of SCRIPT>
# in the build tree, into which SCRIPT encodes its streams. The name carries
# the generator's hash, so a changed script encodes afresh and an unchanged
# one reuses what is there; folders of earlier versions are removed.
function(kest_stream_folder script parent out_var)
  file(MD5 ${script} hash)
  string(SUBSTRING ${hash} 0 12 hash)
  set(folder ${CMAKE_BINARY_DIR}/${parent}/${hash})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(GLOB stale LIST_DIRECTORIES true ${CMAKE_BINARY_DIR}/${parent}/*)
  list(REMOVE_ITEM stale ${folder})
  if(stale)
    file(REMOVE_RECURSE ${stale})
  endif()
  set(${out_var} ${folder} PARENT_SCOPE)
endfunction()
