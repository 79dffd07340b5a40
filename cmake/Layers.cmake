# tessaro_layer(<name> [USES <layers or libraries>...] SOURCES <files>...)
# One static library per folder of src/, named tessaro_<name>. Its headers are reachable as
# "<name>/x.h" only through this target: the include folder it exposes holds nothing but a
# link to src/<name>, and src/ itself is on no include path. A layer that includes a header of
# a layer it does not use (directly or through what it uses) therefore fails to compile.
function(tessaro_layer name)
  cmake_parse_arguments(L "" "" "USES;SOURCES" ${ARGN})
  set(include_root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${include_root}/${name} SYMBOLIC)
  add_library(tessaro_${name} STATIC ${L_SOURCES})
  target_include_directories(tessaro_${name} PUBLIC ${include_root})
  target_link_libraries(tessaro_${name} PUBLIC ${L_USES})
endfunction()
