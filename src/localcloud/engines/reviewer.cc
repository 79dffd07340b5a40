#include "localcloud/engines/reviewer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

#include "base/text.h"

namespace tessaro::localcloud {

namespace {

constexpr std::string_view kCandidatesPrefix = "Database candidate indexes:";
constexpr std::string_view kWordsHeader = "Indexed transcript words:";
// A pause at least this long between two words ends a sung line.
constexpr double kLineGapSeconds = 0.75;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

bool parse_integer(std::string_view s, long long& out) {
  s = trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_number(std::string_view s, double& out) {
  s = trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "12.300-12.650"; the first hyphen after the first character splits the two times.
bool parse_times(std::string_view s, double& start, double& end) {
  s = trim(s);
  size_t dash = s.find('-', 1);
  if (dash == std::string_view::npos) return false;
  return parse_number(s.substr(0, dash), start) && parse_number(s.substr(dash + 1), end);
}

// "[3,7,12]" as the client writes it (a compact array of integers), or "none". Anything else
// means no candidates: they are hints, and a garbled hint is better dropped than guessed at.
std::vector<long long> parse_candidates(std::string_view rest) {
  std::vector<long long> out;
  rest = trim(rest);
  if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']') return out;
  std::string_view inner = trim(rest.substr(1, rest.size() - 2));
  if (inner.empty()) return out;
  for (auto part : split(inner, ',')) {
    long long v = 0;
    if (!parse_integer(part, v)) return {};
    out.push_back(v);
  }
  return out;
}

bool is_word_char(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// The forms a transcribed word may take of a list word: plurals, possessives, dropped g's,
// past tenses and agent nouns. Stems are only tried on words long enough that cutting a
// suffix cannot turn an ordinary short word into a list word.
std::vector<std::string> forms_of(const std::string& w) {
  std::vector<std::string> out{w};
  auto add = [&](std::string s) {
    if (s.size() < 2) return;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    // "stabbed" -> "stabb" -> "stab"
    if (s.size() >= 3 && s[s.size() - 1] == s[s.size() - 2] && !std::isdigit(static_cast<unsigned char>(s.back()))) {
      std::string single = s.substr(0, s.size() - 1);
      if (std::find(out.begin(), out.end(), single) == out.end()) out.push_back(single);
    }
  };
  auto ends = [&](std::string_view suf) { return w.size() > suf.size() && w.ends_with(suf); };
  if (w.find('-') != std::string::npos) {
    std::string joined;
    for (char c : w)
      if (c != '-') joined += c;
    add(joined);
  }
  if (ends("'s")) add(w.substr(0, w.size() - 2));
  if (ends("s") && w.size() > 3 && !ends("ss")) add(w.substr(0, w.size() - 1));
  if (ends("es") && w.size() > 4) add(w.substr(0, w.size() - 2));
  if (ends("in'") && w.size() > 5) {
    add(w.substr(0, w.size() - 1) + "g");
    add(w.substr(0, w.size() - 3));
  }
  if (ends("in") && w.size() > 5) {
    add(w + "g");
    add(w.substr(0, w.size() - 2));
  }
  if (ends("ing") && w.size() > 5) add(w.substr(0, w.size() - 3));
  if (ends("ed") && w.size() > 4) {
    add(w.substr(0, w.size() - 2));
    add(w.substr(0, w.size() - 1));
  }
  if (ends("ers") && w.size() > 6) add(w.substr(0, w.size() - 3));
  if (ends("er") && w.size() > 5) add(w.substr(0, w.size() - 2));
  return out;
}

bool token_matches(const std::vector<std::string>& forms, const std::string& token) {
  return std::find(forms.begin(), forms.end(), token) != forms.end();
}

std::string reason_for(const std::string& category) {
  static const std::map<std::string, std::string> reasons = {
      {"profanity", "profanity"},          {"slurs", "slur"},
      {"slur", "slur"},                    {"sexual", "explicit sexual language"},
      {"violence", "violent language"},    {"drugs", "drug reference"},
      {"drug", "drug reference"},          {"alcohol", "alcohol reference"}};
  auto it = reasons.find(category);
  return it == reasons.end() ? std::string("unsuitable language") : it->second;
}

std::vector<std::string> words_of_phrase(std::string_view phrase) {
  std::vector<std::string> out;
  for (auto part : split(phrase, ' ')) {
    std::string w = normalise_word(part);
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

// Double-quoted passages of a line, straight or curly quotes.
std::vector<std::string> quoted_passages(std::string_view line) {
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    // U+201C and U+201D are E2 80 9C / E2 80 9D.
    if (i + 2 < line.size() && static_cast<unsigned char>(line[i]) == 0xE2 &&
        static_cast<unsigned char>(line[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(line[i + 2]) == 0x9C || static_cast<unsigned char>(line[i + 2]) == 0x9D)) {
      plain += '"';
      i += 2;
      continue;
    }
    plain += line[i];
  }
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t open = plain.find('"', from);
    if (open == std::string::npos) break;
    size_t close = plain.find('"', open + 1);
    if (close == std::string::npos) break;
    out.push_back(plain.substr(open + 1, close - open - 1));
    from = close + 1;
  }
  return out;
}

}  // namespace

std::string normalise_word(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // U+2018 / U+2019 (E2 80 98 / 99) are apostrophes in transcripts.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0x98 || static_cast<unsigned char>(text[i + 2]) == 0x99)) {
      s += '\'';
      i += 2;
      continue;
    }
    s += c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  }
  size_t b = 0, e = s.size();
  while (b < e && !is_word_char(static_cast<unsigned char>(s[b]))) ++b;
  // A trailing apostrophe is part of a dropped g ("fuckin'"), other punctuation is not.
  while (e > b && !is_word_char(static_cast<unsigned char>(s[e - 1])) &&
         !(s[e - 1] == '\'' && e - b > 3 && s.compare(e - 3, 2, "in") == 0))
    --e;
  return s.substr(b, e - b);
}

ReviewPrompt parse_review_prompt(std::string_view message) {
  ReviewPrompt out;
  auto lines = split(message, '\n');
  size_t i = 0;
  bool header_seen = false;
  // The candidate line and the words header come before any word; nothing inside the word
  // lines can add candidates.
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kCandidatesPrefix)) {
      out.candidates = parse_candidates(line.substr(kCandidatesPrefix.size()));
      continue;
    }
    if (trim(line) == kWordsHeader) {
      header_seen = true;
      ++i;
      break;
    }
  }
  if (!header_seen) i = 0;
  double last_end = 0;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) continue;
    PromptWord w;
    if (!parse_integer(line.substr(0, first_tab), w.index)) continue;
    std::string_view rest = line.substr(first_tab + 1);
    size_t last_tab = rest.rfind('\t');
    if (last_tab != std::string_view::npos && parse_times(rest.substr(last_tab + 1), w.start, w.end)) {
      w.text = std::string(rest.substr(0, last_tab));
      last_end = w.end;
    } else {
      w.text = std::string(rest);
      w.start = w.end = last_end;
    }
    out.words.push_back(std::move(w));
  }
  return out;
}

std::string_view policy_of_system_message(std::string_view system) {
  constexpr std::string_view open = "\n---\n";
  size_t a = system.find(open);
  if (a == std::string_view::npos) return system;
  size_t b = system.find(open, a + open.size());
  if (b == std::string_view::npos) return system.substr(a + open.size());
  return system.substr(a + open.size(), b - a - open.size());
}

ReviewPolicy parse_review_policy(std::string_view policy) {
  ReviewPolicy p;
  const std::string lower = to_lower(policy);
  p.keep_alcohol = lower.find("non-alcohol drugs") != std::string::npos ||
                   lower.find("keep references to alcoholic drinks") != std::string::npos;
  for (auto line : split(lower, '\n')) {
    if (line.find("slang") == std::string_view::npos || line.find("clean") == std::string_view::npos) continue;
    for (const auto& passage : quoted_passages(line)) {
      auto words = words_of_phrase(passage);
      if (words.size() >= 2) p.clean_slang.push_back(std::move(words));
    }
  }
  return p;
}

Reviewer::Reviewer(const std::vector<LexiconEntry>& lexicon) {
  for (const auto& e : lexicon) {
    auto words = words_of_phrase(e.word);
    if (words.empty()) continue;
    entries_.push_back(Entry{std::move(words), to_lower(trim(e.category))});
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.words.size() > b.words.size(); });
}

std::vector<ReviewRange> Reviewer::review(const ReviewPrompt& prompt, const ReviewPolicy& policy) const {
  const auto& words = prompt.words;
  const size_t n = words.size();
  std::vector<std::vector<std::string>> forms(n);
  std::vector<size_t> line_of(n, 0);
  for (size_t i = 0; i < n; ++i) {
    forms[i] = forms_of(normalise_word(words[i].text));
    if (i > 0) line_of[i] = line_of[i - 1] + (words[i].start - words[i - 1].end >= kLineGapSeconds ? 1 : 0);
  }
  auto line_end = [&](size_t i) {
    size_t j = i;
    while (j + 1 < n && line_of[j + 1] == line_of[i]) ++j;
    return j;
  };
  auto line_begin = [&](size_t i) {
    size_t j = i;
    while (j > 0 && line_of[j - 1] == line_of[i]) --j;
    return j;
  };

  // Whether the word at i sits inside a phrase the policy calls clean slang. The phrase may
  // be cut short by the end of the line ("will shell it"), but only after at least one word
  // beyond the flagged one, so a bare "kill" at a line's end is not excused.
  auto in_clean_slang = [&](size_t i) {
    for (const auto& phrase : policy.clean_slang) {
      for (size_t k = 0; k < phrase.size(); ++k) {
        if (!token_matches(forms[i], phrase[k])) continue;
        if (i < k || i - k < line_begin(i)) continue;
        const size_t first = i - k;
        const size_t last = line_end(i);
        bool ok = true;
        for (size_t t = 0; t < phrase.size() && ok; ++t) {
          const size_t pos = first + t;
          if (pos > last) {
            ok = t >= k + 2;
            break;
          }
          ok = token_matches(forms[pos], phrase[t]);
        }
        if (ok) return true;
      }
    }
    return false;
  };

  auto flaggable = [&](const Entry& e) { return !(e.category == "alcohol" && policy.keep_alcohol); };
  auto single_word_listed = [&](const std::vector<std::string>& f) {
    for (const auto& e : entries_)
      if (e.words.size() == 1 && flaggable(e) && token_matches(f, e.words[0])) return true;
    return false;
  };

  struct Match {
    size_t first, last;
    std::string category;
    bool excused = false;
  };
  std::vector<Match> matches;
  for (size_t i = 0; i < n;) {
    const Entry* found = nullptr;
    for (const auto& e : entries_) {
      if (!flaggable(e) || i + e.words.size() > n) continue;
      bool ok = true;
      for (size_t t = 0; t < e.words.size() && ok; ++t) ok = token_matches(forms[i + t], e.words[t]);
      if (ok) {
        found = &e;
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    const size_t last = i + found->words.size() - 1;
    // A phrase that holds words offensive on their own ("roll a blunt") is cut at those words;
    // only a phrase whose words are offensive together ("nose candy") is cut whole.
    bool split_phrase = false;
    if (last > i) {
      for (size_t p = i; p <= last; ++p) {
        if (!single_word_listed(forms[p])) continue;
        Match m{p, p, found->category};
        if (m.category == "violence") m.excused = in_clean_slang(p);
        matches.push_back(std::move(m));
        split_phrase = true;
      }
    }
    if (!split_phrase) {
      Match m{i, last, found->category};
      if (m.category == "violence") m.excused = in_clean_slang(i);
      matches.push_back(std::move(m));
    }
    i = last + 1;
  }

  // A line about hurting someone keeps all its violence flagged, slang or not.
  std::vector<bool> line_violent(n == 0 ? 0 : line_of[n - 1] + 1, false);
  for (const auto& m : matches)
    if (m.category == "violence" && !m.excused) line_violent[line_of[m.first]] = true;

  std::vector<ReviewRange> out;
  for (const auto& m : matches) {
    if (m.excused && !line_violent[line_of[m.first]]) continue;
    out.push_back(ReviewRange{words[m.first].index, words[m.last].index, reason_for(m.category)});
  }
  // Database candidates are hints. Most were confirmed or cleared above by the list in their
  // context; a candidate the list does not spell out is confirmed when a list word of four or
  // more letters is part of it ("motherfuckin"). Only candidates get this: inside any word it
  // would flag innocent words that happen to contain a list word.
  std::map<long long, size_t> position_of;
  for (size_t i = 0; i < n; ++i) position_of.emplace(words[i].index, i);
  std::vector<bool> covered(n, false);
  for (const auto& m : matches)
    for (size_t i = m.first; i <= m.last; ++i) covered[i] = true;
  for (long long c : prompt.candidates) {
    auto it = position_of.find(c);
    if (it == position_of.end() || covered[it->second]) continue;
    const std::string w = normalise_word(words[it->second].text);
    for (const auto& e : entries_) {
      if (e.words.size() != 1 || e.words[0].size() < 4 || e.category == "violence" || !flaggable(e)) continue;
      if (w.find(e.words[0]) == std::string::npos) continue;
      out.push_back(ReviewRange{c, c, reason_for(e.category)});
      covered[it->second] = true;
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const ReviewRange& a, const ReviewRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return out;
}

}  // namespace tessaro::localcloud
