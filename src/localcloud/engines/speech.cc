#include "localcloud/engines/speech.h"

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
constexpr size_t kSamplesPerFrame = kSpeechRate / kFrameRate;
// Open decoding works on pieces of about this many seconds, cut at the quietest moment
// near the boundary, so one long song never becomes one huge search.
constexpr double kPieceSeconds = 15.0;
constexpr double kPieceSlack = 3.0;
// Alignment pieces: longer ones give the search more context, but past a minute or so it
// drifts. Words ending within the guard of a piece's end are aligned again with the next one.
constexpr double kAlignPieceSeconds = 30.0;
constexpr double kShortestPieceSeconds = 6.0;
constexpr double kPieceGuard = 0.5;
// The least spread of per-frame word scores, as a share of their median.
constexpr double kLeastScoreSpread = 0.5;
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

// One lyric word's place in a piece of audio.
struct Placement {
  size_t form = 0;  // index into the grammar's words
  int start_frame = 0;
  int end_frame = 0;  // inclusive
  double score = 0;   // acoustic score per frame
};

// The start of the quietest 10 ms frame in [lo, hi).
size_t quietest_frame(std::span<const int16_t> pcm, size_t lo, size_t hi) {
  hi = std::min(hi, pcm.size());
  size_t best = lo;
  double best_energy = INFINITY;
  for (size_t p = lo; p + kSamplesPerFrame <= hi; p += kSamplesPerFrame) {
    double e = 0;
    for (size_t q = p; q < p + kSamplesPerFrame; ++q) e += static_cast<double>(pcm[q]) * pcm[q];
    if (e < best_energy) {
      best_energy = e;
      best = p;
    }
  }
  return best;
}

// The recogniser hears a word from its most distinct sound: a breathy or hissing onset (the
// /h/ of "hell", the /s/ of "so") and even the first frames of the vowel after it go to the
// silence model, and the word starts up to 200 ms late. Those sounds reach high in the
// spectrum, where an accompaniment has little, so a word's start moves back over the frames
// just before it whose high-band energy stands clearly above the floor around it and is not
// far below the word's own loudest frame.
constexpr int kOnsetLookBackFrames = 25;
constexpr double kOnsetAboveFloor = 4.0;    // +6 dB
constexpr double kOnsetBelowPeak = 0.005;   // -23 dB
constexpr int kFloorContextFrames = 300;

// Energy per recogniser frame after a second difference (+12 dB an octave: a bass line at
// 100 Hz counts some 50 dB less than a hiss at 4 kHz).
std::vector<double> high_band_energy(std::span<const int16_t> pcm) {
  std::vector<double> e(pcm.size() / kSamplesPerFrame, 0.0);
  for (size_t f = 0; f < e.size(); ++f) {
    double sum = 0;
    for (size_t q = std::max<size_t>(f * kSamplesPerFrame, 2); q < (f + 1) * kSamplesPerFrame; ++q) {
      const double d = static_cast<double>(pcm[q]) - 2.0 * pcm[q - 1] + pcm[q - 2];
      sum += d * d;
    }
    e[f] = sum;
  }
  return e;
}

// Moves each placed word's start frame back to its first sound, never into the word before.
void start_words_at_first_sounds(std::span<const int16_t> pcm, std::vector<int>& sf, const std::vector<int>& ef) {
  const std::vector<double> e = high_band_energy(pcm);
  const int n = static_cast<int>(e.size());
  std::vector<double> around;
  int prev_end = -1;
  for (size_t i = 0; i < sf.size(); ++i) {
    if (sf[i] < 0) continue;
    const int s = std::min(sf[i], n);
    const int lo = std::max({prev_end + 1, s - kOnsetLookBackFrames, 0});
    // The floor: a quiet fifth of the frames around, the pauses between words.
    const int a = std::max(0, s - kFloorContextFrames), b = std::min(n, s + kFloorContextFrames);
    const int end = std::min(n, ef[i] + 1);
    if (b > a && end > s) {
      around.assign(e.begin() + a, e.begin() + b);
      auto fifth = around.begin() + static_cast<std::ptrdiff_t>(around.size() / 5);
      std::nth_element(around.begin(), fifth, around.end());
      const double peak = *std::max_element(e.begin() + s, e.begin() + end);
      const double limit = std::max(*fifth * kOnsetAboveFloor, peak * kOnsetBelowPeak);
      int f = s;
      while (f - 1 >= lo && e[static_cast<size_t>(f - 1)] > limit) --f;
      sf[i] = f;
    }
    prev_end = ef[i];
  }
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

namespace {

// One decoder with its configuration.
struct Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

Result<std::unique_ptr<Decoder>> make_decoder(std::vector<std::string> args, const std::filesystem::path& model_dir) {
  auto d = std::make_unique<Decoder>();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  d->config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (d->config == nullptr) return fail("recogniser configuration was refused");
  d->ps = ps_init(d->config);
  if (d->ps == nullptr) return fail(format("recogniser could not load the model in %s", {model_dir.string()}));
  return d;
}

Result<> run_utterance(ps_decoder_t* ps, std::span<const int16_t> pcm) {
    // Without a new stream the decoder keeps counting frames from the previous utterance,
    // and every time stamp after the first utterance would be shifted.
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) return fail("recogniser could not start an utterance");
    // The whole piece in one call: the cepstral mean is then taken over the piece itself
    // rather than learnt while it plays, which left the first second or so looking unlike
    // the silence the model knows and let the first word swallow it.
    if (ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE) < 0) {
      ps_end_utt(ps);
      return fail("recogniser rejected the audio");
    }
    if (ps_end_utt(ps) < 0) return fail("recogniser could not finish the utterance");
    return {};
}

}  // namespace

struct SpeechEngine::Impl {
  // Alignment and open decoding want different search settings, so each has its own decoder.
  std::unique_ptr<Decoder> aligner;
  std::unique_ptr<Decoder> open;  // with the language model; only when asked for
  ps_decoder_t* ps = nullptr;     // the aligner's

  // Aligns forms[from, from + count) to one piece of audio, in order. The grammar may stop
  // after any word (or before the first), and the words the piece did not reach are left out
  // of the answer: lyrics often run past what the audio holds (a trimmed song, a verse not
  // sung), and a grammar that must reach its end then places nothing at all. Frames count
  // from the piece's start.
  Result<std::vector<Placement>> align_piece(std::span<const int16_t> piece, const std::vector<std::string>& forms,
                                             size_t from, size_t count) {
    logmath_t* lmath = ps_get_logmath(ps);
    const auto n = static_cast<int32>(count);
    fsg_model_t* fsg = fsg_model_init("align", lmath, 1.0, n + 1);
    fsg->start_state = 0;
    fsg->final_state = n;
    for (int32 k = 0; k < n; ++k) {
      int wid = fsg_model_word_add(fsg, forms[from + static_cast<size_t>(k)].c_str());
      fsg_model_trans_add(fsg, k, k + 1, 0, wid);
      fsg_model_null_trans_add(fsg, k, n, 0);
    }
    if (ps_set_fsg(ps, "align", fsg) < 0) {
      fsg_model_free(fsg);
      return fail("recogniser refused the lyrics grammar");
    }
    fsg_model_free(fsg);  // the decoder keeps its own reference
    if (ps_set_search(ps, "align") < 0) return fail("recogniser could not switch to alignment");
    if (auto r = run_utterance(ps, piece); !r) return std::unexpected(r.error());

    std::vector<Placement> out;
    size_t k = 0;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      const char* w = ps_seg_word(seg);
      if (is_filler(w)) continue;
      if (k >= count) {
        ps_seg_free(seg);
        break;
      }
      if (base_word(w) != forms[from + k]) continue;  // never expected on a linear grammar
      Placement p;
      p.form = from + k;
      ps_seg_frames(seg, &p.start_frame, &p.end_frame);
      int32 ascr = 0, lscr = 0, lback = 0;
      ps_seg_prob(seg, &ascr, &lscr, &lback);
      p.score = static_cast<double>(ascr) / std::max(1, p.end_frame - p.start_frame + 1);
      out.push_back(p);
      ++k;
    }
    return out;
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
  const std::vector<std::string> common{"tessaro-localcloud", "-hmm", hmm, "-dict", dict,
                                        "-remove_silence", "no", "-cmn", "batch", "-logfn", "/dev/null"};
  // The aligner's beams are far wider than the library's defaults, which are tuned for open
  // decoding: a lyrics grammar has few paths, and pruning the right one over a loud
  // accompaniment left every later word of a piece misplaced.
  auto aligner_args = common;
  aligner_args.insert(aligner_args.end(), {"-beam", "1e-100", "-wbeam", "1e-80", "-pbeam", "1e-100", "-lpbeam",
                                           "1e-90", "-lponlybeam", "1e-80", "-maxhmmpf", "-1"});
  auto aligner = make_decoder(aligner_args, model_dir);
  if (!aligner) return std::unexpected(aligner.error());
  impl->aligner = std::move(*aligner);
  impl->ps = impl->aligner->ps;
  if (open_decoding) {
    auto open = make_decoder(common, model_dir);
    if (!open) return std::unexpected(open.error());
    impl->open = std::move(*open);
    // Loaded under a name of ours: asking the decoder for its default search's name leaks.
    if (ps_set_lm_file(impl->open->ps, "open", lm.c_str()) < 0) {
      return fail(format("recogniser could not load the language model %s", {lm}));
    }
  }
  return std::unique_ptr<SpeechEngine>(new SpeechEngine(std::move(impl)));
}

Result<Transcript> SpeechEngine::align(std::span<const int16_t> pcm, const std::vector<std::string>& words,
                                       std::span<const int16_t> clean) {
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
  auto keep = [&](const Placement& p, size_t offset_samples) {
    const int offset = static_cast<int>(offset_samples / kSamplesPerFrame);
    const int idx = in_grammar[p.form];
    sf[idx] = p.start_frame + offset;
    ef[idx] = p.end_frame + offset;
    score[idx] = p.score;
  };

  const size_t nominal = static_cast<size_t>(kAlignPieceSeconds * kSpeechRate);
  const size_t slack = static_cast<size_t>(kPieceSlack * kSpeechRate);
  if (forms.empty()) {
    // nothing the recogniser could place
  } else if (pcm.size() <= nominal + slack) {
    auto placed = impl_->align_piece(pcm, forms, 0, forms.size());
    if (!placed) return std::unexpected(placed.error());
    for (const auto& p : *placed) keep(p, 0);
  } else {
    // One search over a whole song loses its way long before the end: the lyrics go in piece
    // by piece instead. Each piece ends at a quiet moment and is offered more words than it
    // likely holds, with a grammar that may stop after any of them; what the recogniser placed
    // well inside the piece is kept, and the next piece starts right after the last kept word.
    const size_t guard = static_cast<size_t>(kPieceGuard * kSpeechRate);
    const size_t shortest = static_cast<size_t>(kShortestPieceSeconds * kSpeechRate);
    size_t k = 0, a = 0, span = nominal;
    while (k < forms.size() && a < pcm.size()) {
      const size_t left = pcm.size() - a;
      const bool last = left <= span + slack;
      const size_t piece_slack = std::min(slack, span / 4) / kSamplesPerFrame * kSamplesPerFrame;
      const size_t b = last ? pcm.size() : quietest_frame(pcm, a + span - piece_slack, a + span + piece_slack);
      const size_t remaining = forms.size() - k;
      size_t offer = remaining;
      if (!last) {
        const double share = static_cast<double>(b - a) / static_cast<double>(left);
        offer = std::min(remaining, static_cast<size_t>(std::ceil(share * static_cast<double>(remaining) * 1.6)) + 8);
      }
      auto placed = impl_->align_piece(pcm.subspan(a, b - a), forms, k, offer);
      // Every offered word used: the piece may hold more than the estimate, so offer again.
      if (placed && !last && offer < remaining && placed->size() == offer) {
        offer = std::min(remaining, offer * 2);
        placed = impl_->align_piece(pcm.subspan(a, b - a), forms, k, offer);
      }
      if (!placed) return std::unexpected(placed.error());
      if (last) {
        for (const auto& p : *placed) keep(p, a);
        break;
      }
      // The last placed word may be cut by the piece's end or stretched to fill it.
      size_t trusted = 0;
      for (size_t j = 0; j + 1 < placed->size(); ++j) {
        if (a + static_cast<size_t>((*placed)[j].end_frame + 1) * kSamplesPerFrame + guard > b) break;
        trusted = j + 1;
      }
      if (trusted == 0) {
        // Nothing to hold on to: a stretch without singing, or a piece the search lost. Try
        // a shorter piece from the same place, and past the shortest, move on without words.
        if (span / 2 >= shortest) {
          span /= 2;
        } else {
          a = b;
          span = nominal;
        }
        continue;
      }
      for (size_t j = 0; j < trusted; ++j) keep((*placed)[j], a);
      k = (*placed)[trusted - 1].form + 1;
      a += static_cast<size_t>((*placed)[trusted - 1].end_frame + 1) * kSamplesPerFrame;
      span = nominal;
    }
  }

  start_words_at_first_sounds(clean.size() == pcm.size() ? clean : pcm, sf, ef);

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
    // Well-placed words of one clean song range over about half the median either way; a
    // spread measured on a handful of words can be far narrower and would flag good words.
    spread = std::max({1.0, dev[dev.size() / 2], kLeastScoreSpread * std::abs(median)});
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
  if (!impl_->open) return fail("open decoding needs the language model");
  ps_decoder_t* ps = impl_->open->ps;
  if (ps_set_search(ps, "open") < 0) return fail("recogniser has no language model search");
  logmath_t* lmath = ps_get_logmath(ps);

  // Piece boundaries at the quietest 10 ms frame near each nominal cut.
  std::vector<size_t> cuts{0};
  const size_t nominal = static_cast<size_t>(kPieceSeconds * kSpeechRate);
  const size_t slack = static_cast<size_t>(kPieceSlack * kSpeechRate);
  while (pcm.size() - cuts.back() > nominal + slack) {
    cuts.push_back(quietest_frame(pcm, cuts.back() + nominal - slack, cuts.back() + nominal + slack));
  }
  cuts.push_back(pcm.size());

  Transcript t;
  std::vector<std::string> texts;
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    auto piece = pcm.subspan(cuts[c], cuts[c + 1] - cuts[c]);
    if (auto r = run_utterance(ps, piece); !r) return std::unexpected(r.error());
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
