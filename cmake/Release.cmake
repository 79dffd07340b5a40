# tessaro_release: the release folder that `tessaro-localcloud serve --releases` serves, in
# <build>/releases — the batch tool's archive for this platform with its manifest entry, and
# the desktop update manifest. Included after src/, so a `tessaro` program target defined there
# is packed; a build without one packs only the VERSION file (see release_archive.cmake).
set(TESSARO_RELEASES_DIR "${PROJECT_BINARY_DIR}/releases")

string(TOLOWER "${CMAKE_SYSTEM_NAME}" release_os)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" release_cpu)
if(release_cpu MATCHES "^(x86_64|amd64)$")
  set(release_arch amd64)
elseif(release_cpu MATCHES "^(aarch64|arm64)$")
  set(release_arch arm64)
else()
  set(release_arch "${release_cpu}")
endif()
set(release_version "v${PROJECT_VERSION}")
set(release_archive "${TESSARO_RELEASES_DIR}/tessaro-${release_version}-${release_os}-${release_arch}.tar.gz")

set(release_tool_arg "")
set(release_deps "${PROJECT_SOURCE_DIR}/cmake/release_archive.cmake")
if(TARGET tessaro)
  set(release_tool_arg "-DTOOL=$<TARGET_FILE:tessaro>")
  list(APPEND release_deps tessaro)
endif()

add_custom_command(
  OUTPUT "${release_archive}" "${release_archive}.json" "${TESSARO_RELEASES_DIR}/desktop/latest/manifest.json"
  COMMAND "${CMAKE_COMMAND}" -DOUT_DIR=${TESSARO_RELEASES_DIR} -DSTAGE=${PROJECT_BINARY_DIR}/release-stage
          -DVERSION=${release_version} -DOS=${release_os} -DARCH=${release_arch} ${release_tool_arg}
          -P "${PROJECT_SOURCE_DIR}/cmake/release_archive.cmake"
  DEPENDS ${release_deps}
  COMMENT "Packing the batch tool release ${release_version} for ${release_os}-${release_arch}"
  VERBATIM)
add_custom_target(tessaro_release ALL
  DEPENDS "${release_archive}" "${release_archive}.json" "${TESSARO_RELEASES_DIR}/desktop/latest/manifest.json")
