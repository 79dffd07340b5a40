/*
 * Turns the batch screen's JSON options into what a child process needs: an argument list and an
 * environment list. decode fills CLICleanOptions, batch_arguments maps the options to flags, and
 * batch_environment merges extra variables into an inherited list. The functions share no mutable
 * state. Word list, alcohol and song length options are decoded here but get no flag from
 * batch_arguments.
 */
#include "app/batch_command.h"

#include <algorithm>

#include "base/json_decode.h"

namespace tessaro::app {

namespace {
// A missing key and an explicit null both leave out as it was. The value is decoded into a local
// first, so a failed decode does not touch out either.
template <class T>
Result<> decode_optional(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  T v{};
  if (auto r = tessaro::decode(*it, v); !r) return fail(errorf("%s: %w", {key, r.error()}));
  out = std::move(v);
  return {};
}

// "A=b=c" gives "A". Without an '=' find returns npos, so the whole entry is the name.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

Result<> decode(const json& j, CLICleanOptions& o) {
  if (j.is_null()) return {};
  if (auto r = expect_object(j, "CLICleanOptions"); !r) return r;
  for (auto r : {decode_member(j, "outputDir", o.output_dir), decode_optional(j, "outputSuffix", o.output_suffix),
                 decode_member(j, "concurrency", o.concurrency), decode_member(j, "effect", o.effect),
                 decode_member(j, "dryRun", o.dry_run), decode_member(j, "language", o.language),
                 decode_optional(j, "badWords", o.bad_words),
                 decode_member(j, "excludeAlcoholReferences", o.exclude_alcohol_references),
                 decode_member(j, "maxSongMinutes", o.max_song_minutes)})
    if (!r) return r;
  return {};
}

bool is_batch_effect(const std::string& effect) {
  static const std::vector<std::string> known = {"",        "beep",    "mute",        "repeat",      "lowpass",
                                                 "reverse", "scratch", "white_noise", "instrumental"};
  return std::find(known.begin(), known.end(), effect) != known.end();
}

std::vector<std::string> batch_arguments(const std::vector<std::string>& inputs, const CLICleanOptions& o,
                                         bool use_stdin, bool ai_review) {
  std::vector<std::string> a = {"clean"};
  if (use_stdin) a.push_back("--stdin");
  else a.insert(a.end(), inputs.begin(), inputs.end());
  a.insert(a.end(), {"--provider", "tessaro", "--json"});
  if (o.concurrency > 1) a.insert(a.end(), {"--concurrency", std::to_string(o.concurrency)});
  if (!o.output_dir.empty()) a.insert(a.end(), {"--output-dir", o.output_dir});
  // Joined with '=' into one argument, so an empty suffix still arrives as "--output-suffix=" and
  // one that starts with a dash cannot be read as another flag.
  if (o.output_suffix) a.push_back("--output-suffix=" + *o.output_suffix);
  if (!o.effect.empty()) a.insert(a.end(), {"--effect", o.effect});
  if (o.dry_run) a.push_back("--dry-run");
  if (!o.language.empty()) a.insert(a.end(), {"--language", o.language});
  if (ai_review) a.push_back("--ai-review");
  return a;
}

std::vector<std::string> batch_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::string>& entries) {
  std::vector<std::string> env = inherited;
  for (const auto& e : entries) {
    const std::string name = name_of(e);
    // Entries added by earlier rounds are erased too, so the last of two equal names wins: {"A=1",
    // "B=2"} with the entry "A=3" gives {"B=2", "A=3"}.
    std::erase_if(env, [&](const std::string& have) { return name_of(have) == name; });
    env.push_back(e);
  }
  return env;
}

}  // namespace tessaro::app
