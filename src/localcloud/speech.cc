#include "localcloud/speech.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/logmath.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <random>

#include "base/text.h"

namespace tessaro::localcloud {

namespace {

constexpr int kFrameRate = 100;  // recogniser frames per second
// Open decoding works on pieces of about this many seconds, cut at the quietest moment
// near the boundary, so one long song never becomes one huge search.
constexpr double kPieceSeconds = 15.0;
constexpr double kPieceSlack = 3.0;
// Masking noise RMS relative to the audio's RMS (about -10 dB): measured on speech over a
// music bed, lower lets the accompaniment pull word starts early, higher buries onsets.
constexpr double kMaskingNoiseLevel = 0.3;

bool is_word_char(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Lower-cases and strips what the pronunciation dictionary would not know.
std::string dictionary_form(std::string_view word) {
  std::string out;
  for (unsigned char c : word) {
    if (std::isalnum(c) || c == '\'') out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// "word(2)" is the dictionary's second pronunciation of "word".
std::string base_word(const char* w) {
  std::string s(w);
  auto paren = s.find('(');
  if (paren != std::string::npos && paren > 0 && s.back() == ')') s.resize(paren);
  return s;
}

bool is_filler(const char* w) {
  return w == nullptr || w[0] == '<' || w[0] == '[' || std::string_view(w) == "(NULL)";
}

void silence_library_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

std::vector<std::string> lyric_words(std::string_view lyrics) {
  std::vector<std::string> out;
  int bracket_depth = 0;
  std::string cur;
  auto flush = [&] {
    size_t b = 0, e = cur.size();
    while (b < e && !is_word_char(static_cast<unsigned char>(cur[b]))) ++b;
    while (e > b && !is_word_char(static_cast<unsigned char>(cur[e - 1]))) --e;
    if (e > b) out.push_back(cur.substr(b, e - b));
    cur.clear();
  };
  for (char ch : lyrics) {
    if (ch == '[' || ch == '(') {
      flush();
      ++bracket_depth;
      continue;
    }
    if ((ch == ']' || ch == ')') && bracket_depth > 0) {
      --bracket_depth;
      continue;
    }
    if (bracket_depth > 0) continue;
    if (std::isspace(static_cast<unsigned char>(ch))) {
      flush();
    } else {
      cur += ch;
    }
  }
  flush();
  return out;
}

void add_masking_noise(std::vector<int16_t>& pcm) {
  double sum = 0;
  for (int16_t v : pcm) sum += static_cast<double>(v) * v;
  const double rms = pcm.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(pcm.size()));
  // Uniform noise of amplitude a has an RMS of a / sqrt(3).
  const double amp = std::max(3.0, rms * kMaskingNoiseLevel * std::sqrt(3.0));
  std::minstd_rand rng(12345);
  std::uniform_real_distribution<double> dist(-amp, amp);
  for (auto& s : pcm) {
    double v = s + dist(rng);
    s = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
}

struct SpeechEngine::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  bool has_lm = false;
  std::string lm_search;  // the language-model search the decoder starts with

  ~Impl() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }

  Result<> run_utterance(std::span<const int16_t> pcm) {
    // Without a new stream the decoder keeps counting frames from the previous utterance,
    // and every time stamp after the first utterance would be shifted.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) return fail("recogniser could not start an utterance");
    constexpr size_t kChunk = 4096;
    for (size_t i = 0; i < pcm.size(); i += kChunk) {
      size_t n = std::min(kChunk, pcm.size() - i);
      if (ps_process_raw(ps, pcm.data() + i, n, FALSE, FALSE) < 0) {
        ps_end_utt(ps);
        return fail("recogniser rejected the audio");
      }
    }
    if (ps_end_utt(ps) < 0) return fail("recogniser could not finish the utterance");
    return {};
  }
};

SpeechEngine::SpeechEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SpeechEngine::~SpeechEngine() = default;

Result<std::unique_ptr<SpeechEngine>> SpeechEngine::create(const std::filesystem::path& model_dir,
                                                           bool open_decoding) {
  silence_library_log_once();
  const std::string hmm = (model_dir / "en-us").string();
  const std::string dict = (model_dir / "cmudict-en-us.dict").string();
  const std::string lm = (model_dir / "en-us.lm.bin").string();
  for (const auto& p : {hmm, dict}) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
      return fail(format("speech model not found: %s", {p}));
    }
  }
  auto impl = std::make_unique<Impl>();
  // Silence removal would shift every time stamp after a quiet stretch, so it stays off.
  std::vector<std::string> args{"tessaro-localcloud", "-hmm", hmm, "-dict", dict,
                                "-remove_silence", "no", "-logfn", "/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  impl->config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (impl->config == nullptr) return fail("recogniser configuration was refused");
  impl->ps = ps_init(impl->config);
  if (impl->ps == nullptr) return fail(format("recogniser could not load the model in %s", {model_dir.string()}));
  impl->has_lm = open_decoding;
  if (open_decoding) {
    // Loaded under a name of ours: asking the decoder for its default search's name leaks.
    if (ps_set_lm_file(impl->ps, "open", lm.c_str()) < 0) {
      return fail(format("recogniser could not load the language model %s", {lm}));
    }
    impl->lm_search = "open";
  }
  return std::unique_ptr<SpeechEngine>(new SpeechEngine(std::move(impl)));
}

Result<Transcript> SpeechEngine::align(std::span<const int16_t> pcm,
                                       const std::vector<std::string>& words) {
  Transcript t;
  t.text = join(words, " ");
  if (words.empty()) return t;
  ps_decoder_t* ps = impl_->ps;

  // Words the dictionary cannot pronounce are left out of the grammar and placed afterwards
  // between their aligned neighbours.
  std::vector<int> in_grammar;  // indexes into words
  std::vector<std::string> forms;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string f = dictionary_form(words[i]);
    char* pron = f.empty() ? nullptr : ps_lookup_word(ps, f.c_str());
    if (pron != nullptr) {
      ckd_free(pron);
      in_grammar.push_back(static_cast<int>(i));
      forms.push_back(f);
    }
  }

  const double total = static_cast<double>(pcm.size()) / kSpeechRate;
  std::vector<int> sf(words.size(), -1), ef(words.size(), -1);
  std::vector<double> score(words.size(), 0);
  if (!forms.empty()) {
    logmath_t* lmath = ps_get_logmath(ps);
    fsg_model_t* fsg = fsg_model_init("align", lmath, 1.0, static_cast<int32>(forms.size() + 1));
    fsg->start_state = 0;
    fsg->final_state = static_cast<int32>(forms.size());
    for (size_t k = 0; k < forms.size(); ++k) {
      int wid = fsg_model_word_add(fsg, forms[k].c_str());
      fsg_model_trans_add(fsg, static_cast<int32>(k), static_cast<int32>(k + 1), 0, wid);
    }
    if (ps_set_fsg(ps, "align", fsg) < 0) {
      fsg_model_free(fsg);
      return fail("recogniser refused the lyrics grammar");
    }
    fsg_model_free(fsg);  // the decoder keeps its own reference
    if (ps_set_search(ps, "align") < 0) return fail("recogniser could not switch to alignment");
    if (auto r = impl_->run_utterance(pcm); !r) return std::unexpected(r.error());

    size_t k = 0;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      const char* w = ps_seg_word(seg);
      if (is_filler(w)) continue;
      if (k >= forms.size()) {
        ps_seg_free(seg);
        break;
      }
      if (base_word(w) != forms[k]) continue;  // never expected on a linear grammar
      int s = 0, e = 0;
      ps_seg_frames(seg, &s, &e);
      int32 ascr = 0, lscr = 0, lback = 0;
      ps_seg_prob(seg, &ascr, &lscr, &lback);
      int idx = in_grammar[k];
      sf[idx] = s;
      ef[idx] = e;
      score[idx] = static_cast<double>(ascr) / std::max(1, e - s + 1);
      ++k;
    }
  }

  // A word's acoustic score per frame, compared with the song's typical word, says how well
  // the audio fits it: far below the median means the alignment is doubtful there.
  std::vector<double> aligned_scores;
  for (size_t i = 0; i < words.size(); ++i) {
    if (sf[i] >= 0) aligned_scores.push_back(score[i]);
  }
  double median = 0, spread = 1;
  if (!aligned_scores.empty()) {
    std::vector<double> s = aligned_scores;
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    median = s[s.size() / 2];
    std::vector<double> dev;
    for (double v : aligned_scores) dev.push_back(std::abs(v - median));
    std::nth_element(dev.begin(), dev.begin() + dev.size() / 2, dev.end());
    spread = std::max(1.0, dev[dev.size() / 2]);
  }

  for (size_t i = 0; i < words.size(); ++i) {
    TimedWord w;
    w.word = words[i];
    if (sf[i] >= 0) {
      w.start = static_cast<double>(sf[i]) / kFrameRate;
      w.end = static_cast<double>(ef[i] + 1) / kFrameRate;
      double z = (score[i] - median) / spread;  // negative: worse than typical
      w.confidence = std::clamp(0.9 + 0.1 * std::tanh(z / 2) + (z < -2 ? 0.15 * (z + 2) : 0), 0.05, 0.99);
      if (w.confidence < kReviewConfidence) {
        w.needs_review = true;
        w.review_reason = "low alignment confidence";
      }
    }
    t.words.push_back(std::move(w));
  }

  // Place the words the recogniser could not: evenly between the nearest placed neighbours.
  size_t i = 0;
  while (i < t.words.size()) {
    if (sf[i] >= 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < t.words.size() && sf[j] < 0) ++j;
    double from = i > 0 ? t.words[i - 1].end : 0.0;
    double to = j < t.words.size() ? t.words[j].start : total;
    if (to < from) to = from;
    double step = (to - from) / static_cast<double>(j - i);
    for (size_t k = i; k < j; ++k) {
      auto& w = t.words[k];
      w.start = from + step * static_cast<double>(k - i);
      w.end = w.start + step;
      w.confidence = 0.2;
      w.needs_review = true;
      w.review_reason = "word not placed in the audio";
    }
    i = j;
  }
  return t;
}

Result<Transcript> SpeechEngine::decode_open(std::span<const int16_t> pcm) {
  if (!impl_->has_lm) return fail("open decoding needs the language model");
  ps_decoder_t* ps = impl_->ps;
  if (ps_set_search(ps, impl_->lm_search.c_str()) < 0) return fail("recogniser has no language model search");
  logmath_t* lmath = ps_get_logmath(ps);

  // Piece boundaries at the quietest 10 ms frame near each nominal cut.
  const size_t frame = kSpeechRate / kFrameRate;
  std::vector<size_t> cuts{0};
  const size_t nominal = static_cast<size_t>(kPieceSeconds * kSpeechRate);
  const size_t slack = static_cast<size_t>(kPieceSlack * kSpeechRate);
  while (pcm.size() - cuts.back() > nominal + slack) {
    size_t lo = cuts.back() + nominal - slack, hi = cuts.back() + nominal + slack;
    size_t best = lo;
    double best_energy = INFINITY;
    for (size_t p = lo; p + frame <= hi; p += frame) {
      double e = 0;
      for (size_t q = p; q < p + frame; ++q) e += static_cast<double>(pcm[q]) * pcm[q];
      if (e < best_energy) {
        best_energy = e;
        best = p;
      }
    }
    cuts.push_back(best);
  }
  cuts.push_back(pcm.size());

  Transcript t;
  std::vector<std::string> texts;
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    auto piece = pcm.subspan(cuts[c], cuts[c + 1] - cuts[c]);
    if (auto r = impl_->run_utterance(piece); !r) return std::unexpected(r.error());
    const double offset = static_cast<double>(cuts[c]) / kSpeechRate;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      const char* w = ps_seg_word(seg);
      if (is_filler(w)) continue;
      int s = 0, e = 0;
      ps_seg_frames(seg, &s, &e);
      int32 ascr = 0, lscr = 0, lback = 0;
      int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
      TimedWord tw;
      tw.word = base_word(w);
      tw.start = offset + static_cast<double>(s) / kFrameRate;
      tw.end = offset + static_cast<double>(e + 1) / kFrameRate;
      tw.confidence = std::clamp(logmath_exp(lmath, post), 0.0, 1.0);
      if (tw.confidence < kReviewConfidence) {
        tw.needs_review = true;
        tw.review_reason = "low recognition confidence";
      }
      texts.push_back(tw.word);
      t.words.push_back(std::move(tw));
    }
  }
  t.text = join(texts, " ");
  return t;
}

}  // namespace tessaro::localcloud
