# WAV headers: a converted custom sound's head and an instrumental piece the service sent. The
# sound library's file readers are compiled in rather than linking the editor's service layer.
tessaro_fuzz(fuzz_wav wav_fuzz.cc tessaro_core)
target_sources(fuzz_wav PRIVATE ${PROJECT_SOURCE_DIR}/src/app/sound_files.cc)
target_include_directories(fuzz_wav PRIVATE ${PROJECT_BINARY_DIR}/layers/app)
