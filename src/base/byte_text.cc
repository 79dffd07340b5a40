/*
 * Converts strings between raw bytes and a reversible text form, singly or throughout a JSON
 * value. The scanners step through a string one UTF-8 sequence at a time, taking a length of 0 as
 * an invalid byte. The JSON functions first search the value for a string that may need work and
 * rebuild it only then, so the usual value is walked once and left untouched.
 */
#include "base/byte_text.h"

#include "base/text.h"

namespace tessaro {

namespace {

constexpr std::string_view kMark = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so it is never read either
}

// Whether s starts with U+FFFD and two upper-case hex digits: an escaped byte.
bool escape_at(std::string_view s) {
  // An escape is five bytes: three of the mark and two digits. The size test comes before the
  // indexing, so a mark at the very end of s is not read past.
  return s.starts_with(kMark) && s.size() >= kMark.size() + 2 && hex_value(s[kMark.size()]) >= 0 &&
         hex_value(s[kMark.size() + 1]) >= 0;
}

void put_escaped(std::string& out, unsigned char c) {
  out += kMark;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Whether to_text changes s: a byte outside valid UTF-8, or a U+FFFD that reads as an escape.
bool needs_text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0 || escape_at(s.substr(i))) return true;
    i += n;
  }
  return false;
}

bool has_mark(std::string_view s) { return s.find(kMark) != std::string_view::npos; }

// Whether any string in v (keys included) passes the test.
template <class J, class Pred>
bool any_string(const J& v, const Pred& pred) {
  if (v.is_string()) return pred(v.template get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v)
      if (any_string(e, pred)) return true;
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (pred(it.key()) || any_string(it.value(), pred)) return true;
  }
  return false;
}

// Rewrites strings in place, but builds objects anew because a key cannot be changed through an
// iterator. Should two keys map to the same string, the one visited later replaces the earlier.
template <class J, class Fn>
void map_strings(J& v, const Fn& fn) {
  if (v.is_string()) {
    auto& s = v.template get_ref<std::string&>();
    s = fn(s);
  } else if (v.is_array()) {
    for (auto& e : v) map_strings(e, fn);
  } else if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      map_strings(it.value(), fn);
      out[fn(it.key())] = std::move(it.value());
    }
    v = std::move(out);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// For "caf\xE9" the first three bytes are copied and E9 becomes the mark plus "E9", eight bytes in
// all.
std::string bytes_to_text(std::string_view bytes) {
  if (!needs_text(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      put_escaped(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else if (escape_at(bytes.substr(i))) {
      // A mark followed by "41" would decode to "A", so its bytes EF, BF and BD are each escaped.
      // The "41" is then copied as ordinary text, and decoding gives the mark and "41" again.
      for (size_t k = 0; k < n; ++k) put_escaped(out, static_cast<unsigned char>(bytes[i + k]));
      i += n;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string text_to_bytes(std::string_view text) {
  if (text.find(kMark) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (escape_at(text.substr(i))) {
      // The digits sit just after the three-byte mark: "E9" gives 14 * 16 + 9 = 233, the byte E9.
      out += static_cast<char>(hex_value(text[i + 3]) * 16 + hex_value(text[i + 4]));
      i += kMark.size() + 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Each invalid byte gets a mark of its own, so two bad bytes in a row show as two marks.
std::string display_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      out += kMark;
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

void json_bytes_to_text(json& value) {
  if (any_string(value, needs_text)) map_strings(value, [](const std::string& s) { return bytes_to_text(s); });
}

void json_bytes_to_text(ordered_json& value) {
  if (any_string(value, needs_text)) map_strings(value, [](const std::string& s) { return bytes_to_text(s); });
}

void json_text_to_bytes(json& value) {
  // The test is wider than needed: a mark without two digits after it starts the rewrite, yet
  // text_to_bytes returns it unchanged.
  if (any_string(value, has_mark)) map_strings(value, [](const std::string& s) { return text_to_bytes(s); });
}

bool json_needs_text(const json& value) { return any_string(value, needs_text); }

}  // namespace tessaro
