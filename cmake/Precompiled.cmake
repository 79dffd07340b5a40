# The tests' precompiled header. A test file of a few hundred lines parses about 200,000 lines
# of the standard library, JSON and gtest before its own; tessaro_testing makes that header
# once and every test program reuses it (tessaro_test_pch). Measured under the sanitizer build,
# it takes a third off a test file that uses JSON and the services' helpers and nothing off a
# small one. The libraries do not use it: loading a header of that size costs a small library
# file more than parsing the few standard headers it includes.
# It holds only headers from outside the project, so the layers' include rules (Layers.cmake)
# still hold. GCC only: clang refuses a precompiled header whose command-line macros differ from
# the file's, and the test programs' do differ (the fuzz build is clang's and has no tests).
option(TESSARO_PCH "Precompile the standard library, JSON and gtest headers for the tests (GCC)" ON)
set(TESSARO_PCH_ENABLED OFF)
if(TESSARO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TESSARO_PCH_ENABLED ON)
  # A file whose macros make the header unusable falls back to reading it as text: slower, not
  # wrong, so it warns without failing the build.
  add_compile_options(-Wno-error=invalid-pch)
  # The GTK layers compile with -pthread, which defines _REENTRANT, and a header made without
  # it is refused where it is defined; every file gets it so that one header serves all.
  add_compile_options(-pthread)
endif()

set(TESSARO_PCH_TEST_HEADERS
  <algorithm> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstdint> <cstdio>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <map> <memory>
  <mutex> <optional> <regex> <set> <sstream> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)

# tessaro_test_pch(<target>): the first target to ask makes the tests' header (it must link
# gtest, whose macros the header depends on); later ones reuse it.
function(tessaro_test_pch target)
  if(NOT TESSARO_PCH_ENABLED)
    return()
  endif()
  get_property(maker GLOBAL PROPERTY TESSARO_PCH_TEST_TARGET)
  if(maker)
    target_precompile_headers(${target} REUSE_FROM ${maker})
  else()
    target_precompile_headers(${target} PRIVATE ${TESSARO_PCH_TEST_HEADERS})
    set_property(GLOBAL PROPERTY TESSARO_PCH_TEST_TARGET ${target})
  endif()
endfunction()
