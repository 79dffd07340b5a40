/*
 * Finds a tempo in a song's ID3v2 tags and turns its text into a number. The entry points differ
 * in where they start: a file, a run of tags, one tag body or a bare frame area. Each ends in a
 * frame walk from id3_frames that is given a FirstBpm visitor, and parse_bpm_text judges the
 * payloads the walk offers. Failures to read or parse come out as nullopt.
 */
#include "metadata/bpm.h"

#include <charconv>
#include <cmath>

#include "metadata/id3.h"
#include "metadata/id3_frames.h"

namespace tessaro::metadata {

namespace {

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Length of the Unicode white space (ASCII or UTF-8 encoded) at the start of s, 0 if none.
size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const uint8_t b = byte_at(s, 0);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

const FrameIds kBpmFrames{"TBPM", "TBP"};

// The first BPM among the frames a walk visits.
struct FirstBpm {
  std::optional<double> bpm;
  // Returning true ends the walk, so a frame whose text does not parse is passed over and a later
  // one can still supply the value. The lambda holds `this`, so the FirstBpm must outlive the
  // walk.
  FrameVisitor visitor() {
    return [this](std::string_view, const std::string& payload) {
      bpm = parse_bpm_text(payload);
      return bpm.has_value();
    };
  }
};

}  // namespace

std::optional<double> parse_bpm_text(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  const std::string_view raw = payload.substr(1);
  std::string text;
  switch (byte_at(payload, 0)) {
    case 0:
    case 3:
      text.assign(raw);
      break;
    case 1:
      text = decode_utf16(raw, false);
      break;
    case 2:
      text = decode_utf16(raw, true);
      break;
    default:
      return std::nullopt;
  }
  // Text after the first NUL is ignored, whether it is padding or a further value.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // A decimal comma is accepted: "128,5" becomes "128.5".
  for (char& c : text)
    if (c == ',') c = '.';
  std::string_view t = text;
  while (size_t n = space_at(t)) t.remove_prefix(n);
  // Trailing space needs no trimming: the number is only the leading run of digits and dots.
  size_t run = 0;
  while (run < t.size() && ((t[run] >= '0' && t[run] <= '9') || t[run] == '.')) ++run;
  if (run == 0) return std::nullopt;
  double value = 0;
  const char* end = t.data() + run;
  auto [ptr, ec] = std::from_chars(t.data(), end, value, std::chars_format::fixed);
  // The whole run must be one number: for "1.234.5" the parse stops at the second dot, ptr falls
  // short of end and there is no BPM. Zero is refused too.
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

std::optional<double> bpm_frames(int major, std::string_view area) {
  FirstBpm first;
  visit_frames(major, area, kBpmFrames, first.visitor());
  return first.bpm;
}

std::optional<double> bpm_in_tag(int major, uint8_t flags, std::string_view body) {
  FirstBpm first;
  visit_tag_frames(major, flags, body, kBpmFrames, first.visitor());
  return first.bpm;
}

std::optional<double> bpm_from_id3v2(std::string_view prefix) {
  FirstBpm first;
  visit_id3v2_frames(prefix, kBpmFrames, first.visitor());
  return first.bpm;
}

std::optional<double> read_bpm(const std::filesystem::path& path) {
  auto tags = capture_id3(path);
  if (!tags || tags->prefix.empty()) return std::nullopt;
  return bpm_from_id3v2(tags->prefix);
}

}  // namespace tessaro::metadata
