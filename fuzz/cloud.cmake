# Every answer of the cloud service and the release server's desktop manifest, one target with
# a selector byte. The manifest's reader lives with the editor's update check and is compiled in.
tessaro_fuzz(fuzz_cloud_answer cloud_answer_fuzz.cc tessaro_core)
target_sources(fuzz_cloud_answer PRIVATE ${PROJECT_SOURCE_DIR}/src/app/desktop_manifest.cc
                                         ${PROJECT_SOURCE_DIR}/src/app/process_state.cc)
target_include_directories(fuzz_cloud_answer PRIVATE ${PROJECT_BINARY_DIR}/layers/app)
