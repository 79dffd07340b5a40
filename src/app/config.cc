/*
 * Converts the settings to JSON and back. Decoding fills a local Config and moves it into the
 * caller's only after the last member has decoded, so a failed read leaves the caller's settings
 * as they were.
 */
#include "app/config.h"

#include "base/json_decode.h"

namespace tessaro::app {

void to_json(json& j, const Config& c) {
  j = json{{"apiKey", c.api_key},
           {"inputFile", c.input_file},
           {"outputFile", c.output_file},
           {"wordsToEdit", c.words_to_edit ? json(*c.words_to_edit) : json(nullptr)},
           {"fastTranscription", c.fast_transcription},
           {"outputFormat", c.output_format}};
}

Result<> decode(const json& j, Config& c) {

  // Null counts as success and changes nothing, so c keeps whatever it held.
  if (j.is_null()) return {};
  if (auto r = tessaro::expect_object(j, "Config"); !r) return r;
  Config out;
  if (auto r = decode_member(j, "apiKey", out.api_key); !r) return r;
  if (auto r = decode_member(j, "inputFile", out.input_file); !r) return r;
  if (auto r = decode_member(j, "outputFile", out.output_file); !r) return r;
  // Absent and null both leave the list unset, which to_json writes back as null.
  if (auto it = j.find("wordsToEdit"); it != j.end() && !it->is_null()) {
    std::vector<std::string> words;
    if (auto r = tessaro::decode(*it, words); !r) return fail(errorf("wordsToEdit: %w", {r.error()}));
    out.words_to_edit = std::move(words);
  }
  if (auto r = decode_member(j, "fastTranscription", out.fast_transcription); !r) return r;
  if (auto r = decode_member(j, "outputFormat", out.output_format); !r) return r;
  c = std::move(out);
  return {};
}

}  // namespace tessaro::app
