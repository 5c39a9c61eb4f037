# Build-time embedding of the first-screen files and the window icon.

# embed_frontend(TARGET DIR): every file in DIR becomes an entry of
# tovalmere_embedded_files (path "/name", bytes), regenerated when a file changes.
function(embed_frontend target dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/frontend_files.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${dir} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding the first-screen files")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# embed_icon(TARGET GENERATOR): the generator writes the raw RGBA icon, which an
# assembler file pulls in whole (4 MiB of pixels would be slow as C++ source).
function(embed_icon target generator)
  set(raw ${CMAKE_BINARY_DIR}/generated/icon-1024.rgba)
  set(asm ${CMAKE_BINARY_DIR}/generated/icon.S)
  add_custom_command(OUTPUT ${raw}
    COMMAND $<TARGET_FILE:${generator}> ${raw}
    DEPENDS ${generator}
    COMMENT "Drawing the window icon")
  write_if_changed(${asm}
"    .section .rodata
    .global tovalmere_icon_rgba
    .global tovalmere_icon_rgba_end
    .balign 16
tovalmere_icon_rgba:
    .incbin \"${raw}\"
tovalmere_icon_rgba_end:
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${raw})
  add_library(${target} STATIC ${asm})
endfunction()
