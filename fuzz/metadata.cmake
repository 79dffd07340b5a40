# ID3 tags and BPM frames come from whatever file the user opens.
tessaro_fuzz(fuzz_capture_id3 metadata_capture_id3_fuzz.cc tessaro_core)
tessaro_fuzz(fuzz_bpm metadata_bpm_fuzz.cc tessaro_core)
