# zr_write_if_changed(path content): writes content to path unless the file
# already holds exactly that, so what depends on it is not rebuilt.
# Included by the build-time scripts (cmake -P).
function(zr_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
