# Turns every file of a folder, plus files generated at build time (served
# under their own names beside the folder's), into a generated source holding
# the bytes, so the page ships inside the executable.
function(sx_embed_ui target dir)
  cmake_parse_arguments(E "" "" "GENERATED" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${SX_GENERATED_DIR}/ui_assets.cpp)
  string(REPLACE ";" "|" extra "${E_GENERATED}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} "-DEXTRA=${extra}" -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${files} ${E_GENERATED} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding page files")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
