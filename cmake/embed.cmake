# Turns every file of a folder into data inside the executable, by a small
# generator built for the host; the table is rebuilt when a file changes.
add_executable(dizudor_embed ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)
set_target_properties(dizudor_embed PROPERTIES CXX_STANDARD 20)

function(embed_folder folder output)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
  list(SORT files)
  set(paths)
  foreach(f IN LISTS files)
    list(APPEND paths ${folder}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND dizudor_embed ${output} ${folder} ${files}
    DEPENDS dizudor_embed ${paths}
    COMMENT "Embedding ${folder}"
    VERBATIM)
endfunction()
