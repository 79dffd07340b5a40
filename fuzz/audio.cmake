# WAV headers: a converted custom sound's head and an instrumental piece the service sent.
tessaro_fuzz(fuzz_wav wav_fuzz.cc tessaro_core tessaro_fuzz_app_readers)
