# Packs the batch tool into OUT_DIR/tessaro-VERSION-OS-ARCH.tar.gz and writes its manifest
# entry beside it (the archive's name plus ".json": version, platform, SHA-256 and size), and
# the desktop update manifest OUT_DIR/desktop/latest/manifest.json. Run by tessaro_release:
#   cmake -DOUT_DIR=… -DSTAGE=… -DVERSION=v1.2.3 -DOS=linux -DARCH=amd64 [-DTOOL=<tessaro program>]
#         -P release_archive.cmake
# Without TOOL (no batch-tool target in this build) the archive holds only VERSION, and an
# installer refuses it for want of the program.
foreach(var OUT_DIR STAGE VERSION OS ARCH)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "release_archive.cmake needs -D${var}=")
  endif()
endforeach()

set(name "tessaro-${VERSION}-${OS}-${ARCH}.tar.gz")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}" "${OUT_DIR}" "${OUT_DIR}/desktop/latest")

file(WRITE "${STAGE}/VERSION" "${VERSION}\n")
set(members VERSION)
if(DEFINED TOOL AND NOT "${TOOL}" STREQUAL "")
  file(COPY_FILE "${TOOL}" "${STAGE}/tessaro")
  file(CHMOD "${STAGE}/tessaro" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                            WORLD_READ WORLD_EXECUTE)
  list(PREPEND members tessaro)
endif()

# Written under temporary names and renamed, so a running release server never serves half an
# archive or an entry whose digest belongs to the previous one.
set(archive "${OUT_DIR}/${name}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${archive}.tmp" --format=gnutar -- ${members}
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not pack ${archive}")
endif()
file(REMOVE "${archive}.json")
file(RENAME "${archive}.tmp" "${archive}")
file(SHA256 "${archive}" digest)
file(SIZE "${archive}" size)
string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)

file(WRITE "${archive}.json.tmp"
"{\"version\":\"${VERSION}\",\"released_at\":\"${now}\",\"os\":\"${OS}\",\"arch\":\"${ARCH}\",\
\"file\":\"${name}\",\"sha256\":\"${digest}\",\"size\":${size}}\n")
file(RENAME "${archive}.json.tmp" "${archive}.json")

file(WRITE "${OUT_DIR}/desktop/latest/manifest.json.tmp" "{\"version\":\"${VERSION}\",\"released_at\":\"${now}\"}\n")
file(RENAME "${OUT_DIR}/desktop/latest/manifest.json.tmp" "${OUT_DIR}/desktop/latest/manifest.json")
file(REMOVE_RECURSE "${STAGE}")
