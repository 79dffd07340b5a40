# tessaro_embed_dir(<target> NAME <name> DIR <dir> [DEPENDS <targets or files>...])
# Adds a generated source to <target> that links every file under <dir> into the program as
# tessaro::embedded::<name>_files(). The list is made anew at every build, so files that a
# build step produces (the interface's bundle) are picked up.
function(tessaro_embed_dir target)
  cmake_parse_arguments(E "" "NAME;DIR" "DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAME}.cc")
  add_custom_target(embed_${E_NAME}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DNAME=${E_NAME}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_dir.cmake
    BYPRODUCTS ${out}
    DEPENDS ${E_DEPENDS}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} embed_${E_NAME})
endfunction()
