#pragma once
// Speech recognition for the local service: forced alignment of known lyrics and open
// decoding, both on 16 kHz mono signed 16-bit samples.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro::localcloud {

struct TimedWord {
  std::string word;
  double start = 0;
  double end = 0;
  double confidence = 0;
  bool needs_review = false;
  std::string review_reason;
};

struct Transcript {
  std::string text;
  std::vector<TimedWord> words;
};

// Confidence below which a word is flagged for review.
inline constexpr double kReviewConfidence = 0.5;

// Splits lyrics into the words a listener would hear: whitespace separated, with surrounding
// punctuation dropped (inner apostrophes and hyphens stay), empty tokens and bracketed
// stage directions ("[Chorus]", "(x2)") left out.
std::vector<std::string> lyric_words(std::string_view lyrics);

// One recogniser. Not safe for concurrent use: each worker thread owns its own.
class SpeechEngine {
 public:
  // model_dir holds the acoustic model folder "en-us", "cmudict-en-us.dict" and
  // "en-us.lm.bin". open_decoding loads the language model too (slower start, more memory).
  static Result<std::unique_ptr<SpeechEngine>> create(const std::filesystem::path& model_dir,
                                                      bool open_decoding);
  ~SpeechEngine();
  SpeechEngine(const SpeechEngine&) = delete;
  SpeechEngine& operator=(const SpeechEngine&) = delete;

  // Places every lyric word in the audio, in order. `clean` is the same audio before the
  // masking noise (add_masking_noise) was added, where the words' first sounds are sought: a
  // breath or a hiss is heard there but drowns in the noise; empty: `pcm` itself.
  Result<Transcript> align(std::span<const int16_t> pcm, const std::vector<std::string>& words,
                           std::span<const int16_t> clean = {});
  // Recognises whatever it can hear, without knowing the words.
  Result<Transcript> decode_open(std::span<const int16_t> pcm);

 private:
  struct Impl;
  explicit SpeechEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Samples per second of the audio the engine takes.
inline constexpr int kSpeechRate = 16000;

// Adds white noise some way below the audio's own level. The recogniser's silence model knows
// a noise floor, not digital silence nor a quiet accompaniment; under the noise both look like
// the pauses it was trained on. Deterministic, so results repeat.
void add_masking_noise(std::vector<int16_t>& pcm);

}  // namespace tessaro::localcloud
