# write_if_changed(PATH CONTENT): a generated file keeps its time when a
# configure run makes the same text again, so nothing built from it rebuilds.
function(write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()
