# Turns every file of a folder into data inside the executable, by a small
# generator built for the host; the table is rebuilt when a file changes.
add_executable(dizudor_embed ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)
set_target_properties(dizudor_embed PROPERTIES CXX_STANDARD 20)

# embed_folder(folder output [EXTRA name path ...]): each EXTRA file is served
# under name beside the folder's own files; a missing one stops the configure.
function(embed_folder folder output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXTRA")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${folder} ${folder}/*)
  list(SORT files)
  set(paths)
  foreach(f IN LISTS files)
    list(APPEND paths ${folder}/${f})
  endforeach()
  while(arg_EXTRA)
    list(POP_FRONT arg_EXTRA name path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${path} is missing; scripts/bootstrap (npm ci) installs it")
    endif()
    list(APPEND files "${name}=${path}")
    list(APPEND paths ${path})
  endwhile()
  add_custom_command(
    OUTPUT ${output}
    COMMAND dizudor_embed ${output} ${folder} ${files}
    DEPENDS dizudor_embed ${paths}
    COMMENT "Embedding ${folder}"
    VERBATIM)
endfunction()
