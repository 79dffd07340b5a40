# The review endpoint's reading of the chat request's messages. The reviewer engine needs only
# the base layer, so it is compiled into the target itself rather than linking the whole local
# service (a third of the fuzz build's files, and its heaviest).
tessaro_fuzz(fuzz_review_prompt review_prompt_fuzz.cc tessaro_base)
target_sources(fuzz_review_prompt PRIVATE ${PROJECT_SOURCE_DIR}/src/localcloud/engines/reviewer.cc)
target_include_directories(fuzz_review_prompt PRIVATE ${PROJECT_BINARY_DIR}/layers/localcloud)
# The routes' request bodies, session tokens and the lyrics of uploaded files, by the same
# rule: the pure readers compiled in, no server and no store.
tessaro_fuzz(fuzz_localcloud_request localcloud_request_fuzz.cc tessaro_metadata)
target_sources(fuzz_localcloud_request PRIVATE ${PROJECT_SOURCE_DIR}/src/localcloud/server/requests.cc
                                               ${PROJECT_SOURCE_DIR}/src/localcloud/server/tokens.cc
                                               ${PROJECT_SOURCE_DIR}/src/localcloud/engines/id3_lyrics.cc)
target_include_directories(fuzz_localcloud_request PRIVATE ${PROJECT_BINARY_DIR}/layers/localcloud)
