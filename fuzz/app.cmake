# The editor's own files on disk, and the bridge's calls. Their readers are compiled in, so
# neither target links the service layer (and with it the embedded interface) or the shell.
tessaro_fuzz(fuzz_stored_files stored_files_fuzz.cc tessaro_core tessaro_fuzz_app_readers)
target_sources(fuzz_stored_files PRIVATE ${PROJECT_SOURCE_DIR}/src/app/kept_reviews.cc
                                         ${PROJECT_SOURCE_DIR}/src/shell/window_state_file.cc)
target_include_directories(fuzz_stored_files PRIVATE ${PROJECT_BINARY_DIR}/layers/shell)

# The method table alone: the bridge's transports and dispatcher threads are no reader.
tessaro_fuzz(fuzz_bridge_call bridge_call_fuzz.cc tessaro_core tessaro_batchrun tessaro_fuzz_app_readers)
target_sources(fuzz_bridge_call PRIVATE ${PROJECT_SOURCE_DIR}/src/bridge/method_table.cc
                                        ${PROJECT_SOURCE_DIR}/src/app/config.cc)
target_include_directories(fuzz_bridge_call PRIVATE ${PROJECT_BINARY_DIR}/layers/bridge)
