# The review client's reading of a model's reply.
tessaro_fuzz(fuzz_ai_reply ai_reply_fuzz.cc tessaro_core)
