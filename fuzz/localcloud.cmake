# The review endpoint's reading of the chat request's messages.
tessaro_fuzz(fuzz_review_prompt review_prompt_fuzz.cc tessaro_localcloud)
