/*
 * Supplies printf-style formatting over typed arguments, along with quoting, UTF-8 checks,
 * duration and float printing, and small string helpers. format and errorf share format_impl,
 * which parses each directive into a Spec, takes the next argument and passes both to format_one;
 * that picks a converter by verb and argument kind, and pad applies the width last. Mistakes in a
 * format string don't throw or stop the program: they show up in the output as "%!" markers.
 * errorf additionally keeps the first %w error as the cause.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tessaro {
namespace {

// Flags and sizes of one directive. A width or precision of -1 means it was not given, which
// differs from an explicit precision of 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Brings body up to the width, counted in bytes, so a two-byte "é" at width 5 gets three spaces.
// Left alignment wins over zero fill, and zero fill applies only when the caller calls the body
// numeric.
void pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int fill = spec.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
  } else if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between sign and digits: "-42" at width 5 becomes "-0042", not "00-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Rebuilds a printf directive without width, left alignment or zero fill, since pad takes care of
// those afterwards.
std::string printf_number(const char* conv, const Spec& spec, double v) {
  std::string f = "%";
  if (spec.plus) f += '+';
  if (spec.space) f += ' ';
  if (spec.sharp) f += '#';
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  f += conv;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, f.c_str(), v);
  if (n < 0) return {};
  if (n < static_cast<int>(sizeof buf)) return std::string(buf, n);
  // snprintf returned the full length without the terminator. 1e308 with 300 decimals needs 610
  // characters, so the text is made again in a string with one extra byte, which is then cut off.
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), v);
  big.resize(n);
  return big;
}

std::string int_text(const FormatArg& a, int base, bool upper, const Spec& spec) {
  bool neg = false;
  unsigned long long mag = 0;
  if (a.kind() == FormatArg::Kind::Int) {
    long long v = a.as_int();
    neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude does
    // not fit the signed type.
    mag = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  } else if (a.kind() == FormatArg::Kind::Uint) {
    mag = a.as_uint();
  } else if (a.kind() == FormatArg::Kind::Bool) {
    mag = a.as_bool() ? 1 : 0;
  }
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is a minimum digit count and leaves out the sign: -42 with precision 5 gives
  // "-00042".
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, spec.precision - digits.size(), '0');
  std::string s;
  if (neg) s += '-';
  else if (spec.plus) s += '+';
  else if (spec.space) s += ' ';
  if (spec.sharp && base == 16) s += upper ? "0X" : "0x";
  return s + digits;
}

std::string hex_of_text(std::string_view t, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string s;
  // The unsigned type keeps bytes from 0x80 up positive, so both table indexes stay within 0 to
  // 15. "Hi" gives "4869".
  for (unsigned char c : t) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Plain text of an argument whatever the verb; it also fills the "%!" markers and the list of
// extra arguments.
std::string value_text(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::Bool: return a.as_bool() ? "true" : "false";
    case FormatArg::Kind::Int: return std::to_string(a.as_int());
    case FormatArg::Kind::Uint: return std::to_string(a.as_uint());
    case FormatArg::Kind::Float: return shortest_float(a.as_float());
    case FormatArg::Kind::Text:
    case FormatArg::Kind::Err: return std::string(a.as_text());
  }
  return {};
}

// Marks a verb that doesn't fit its argument: the text "abc" under %d prints "%!d(abc)".
std::string bad_verb(char verb, const FormatArg& a) {
  return std::string("%!") + verb + "(" + value_text(a) + ")";
}

// Appends one converted argument to out. A case that does not accept the argument's kind breaks
// out of the switch and reaches the bad_verb line at the end, while accepted kinds return early.
void format_one(std::string& out, char verb, const Spec& spec, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      if (verb == 's' && (a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Float ||
                          a.kind() == K::Bool)) {
        pad(out, bad_verb(verb, a), spec, false);
        return;
      }
      if (verb == 'w' && a.kind() != K::Err) {
        pad(out, bad_verb(verb, a), spec, false);
        return;
      }
      if (a.kind() == K::Float) {
        std::string s = shortest_float(a.as_float());
        if (spec.plus && a.as_float() >= 0) s.insert(0, "+");
        pad(out, s, spec, true);
      } else if (a.kind() == K::Int || a.kind() == K::Uint) {
        pad(out, int_text(a, 10, false, spec), spec, true);
      } else {
        std::string s = value_text(a);
        // For text, precision is a maximum length in bytes: "hello" with %.3s prints "hel".
        // Booleans are never cut.
        if (spec.precision >= 0 && a.kind() != K::Bool && static_cast<int>(s.size()) > spec.precision)
          s.resize(spec.precision);
        pad(out, s, spec, false);
      }
      return;
    case 'd':
      if (a.kind() != K::Int && a.kind() != K::Uint) break;
      // An explicit precision turns zero fill off, so 7 under %05.3d is "007" with two spaces in
      // front.
      pad(out, int_text(a, 10, false, spec), spec, spec.precision < 0);
      return;
    case 'x':
    case 'X':
      if (a.kind() == K::Text || a.kind() == K::Err) {
        pad(out, hex_of_text(a.as_text(), verb == 'X'), spec, false);
        return;
      }
      if (a.kind() == K::Float) break;
      pad(out, int_text(a, 16, verb == 'X', spec), spec, spec.precision < 0);
      return;
    case 'o':
      if (a.kind() != K::Int && a.kind() != K::Uint) break;
      pad(out, int_text(a, 8, false, spec), spec, true);
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v;
      if (a.kind() == K::Float) v = a.as_float();
      else break;
      char conv[2] = {verb == 'F' ? 'f' : verb, 0};
      Spec s = spec;
      // %g without a precision means the shortest text that reads back as the same value, which
      // printf's six-digit default would not give.
      if (verb == 'g' && spec.precision < 0) {
        pad(out, shortest_float(v), spec, true);
        return;
      }
      if (s.precision < 0) s.precision = 6;
      std::string t = printf_number(conv, s, v);
      // The C library spells infinities and NaN its own way, so its text is replaced. They are
      // padded with spaces even under the zero flag.
      if (std::isinf(v)) t = v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
      if (std::isnan(v)) t = "NaN";
      pad(out, t, spec, std::isfinite(v));
      return;
    }
    case 'q':
      if (a.kind() == K::Text || a.kind() == K::Err) {
        pad(out, quote(a.as_text()), spec, false);
        return;
      }
      break;
    case 't':
      if (a.kind() != K::Bool) break;
      pad(out, a.as_bool() ? "true" : "false", spec, false);
      return;
    default: break;
  }
  out += bad_verb(verb, a);
}

// Walks the format once, using up arguments strictly in order. If cause is not null, it receives a
// pointer to the first error passed to %w.
std::string format_impl(std::string_view fmt, std::initializer_list<FormatArg> args,
                        const Error** cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and repeat. A zero is taken as a flag here, so "%08d" means zero
    // fill with width 8.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else if (f == '#') spec.sharp = true;
      else break;
    }
    auto read_num = [&](int& dst) {
      // A star takes its number from the argument list, ahead of the value it applies to: "%*d"
      // with 5 and 42 prints 42 at width 5.
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        dst = (next != args.end()) ? static_cast<int>((next++)->as_int()) : 0;
        return;
      }
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') v = (v < 0 ? 0 : v * 10) + (fmt[i++] - '0');
      dst = v;
    };
    read_num(spec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      read_num(spec.precision);
      // A dot without digits means precision 0, not "none given".
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // "%%" prints a percent sign and uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    if (verb == 'w' && cause && !*cause && a.as_error()) *cause = a.as_error();
    format_one(out, verb, spec, a);
  }
  // Leftover arguments are listed rather than dropped: a spare 3 and "x" add "%!(EXTRA 3, x)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != args.end(); ++next) {
      if (!first) out += ", ";
      first = false;
      out += value_text(*next);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return format_impl(fmt, args, nullptr);
}

Error errorf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const Error* cause = nullptr;
  std::string text = format_impl(fmt, args, &cause);
  if (cause) return Error(std::move(text), *cause);
  return Error(std::move(text));
}

// Returns the byte length of the valid UTF-8 sequence at the start of s, or 0 if there is none. s
// must not be empty, as the first byte is read unconditionally.
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four. A stray
  // continuation byte matches none of them and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  // 0xC0 and 0xC1 could only start an overlong form of an ASCII character.
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    unsigned cp = ((c & 15u) << 12) | ((b(1) & 63u) << 6) | (b(2) & 63u);
    // Refuses overlong forms and surrogates. The bytes E2 82 AC give 0x20AC and pass.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  }
  if (n == 4) {
    unsigned cp = ((c & 7u) << 18) | ((b(1) & 63u) << 12) | ((b(2) & 63u) << 6) | (b(3) & 63u);
    // The upper bound is the last Unicode code point; F4 90 80 80 would be 0x110000 and is
    // refused.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
  }
  return n;
}

// Wraps s in double quotes and escapes quotes, backslashes and control characters. Valid
// multi-byte characters are copied unchanged.
std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s.substr(i));
      // An invalid byte is escaped alone and scanning resumes at the very next one, so a damaged
      // sequence can't swallow the valid text after it.
      if (n == 0) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {
// Fraction digits of v/unit without trailing zeros, e.g. 1500000 ns in ms -> "1.5".
std::string unit_fraction(unsigned long long v, unsigned long long unit) {
  std::string s = std::to_string(v / unit);
  unsigned long long rem = v % unit;
  if (rem == 0) return s;
  std::string frac;
  // unit must be a power of ten. rem stays below ten times u, so each step yields one digit, and
  // zeros after the point are kept: 1050 over 1000 gives "050", then "1.05".
  for (unsigned long long u = unit / 10; u > 0; u /= 10) {
    frac += static_cast<char>('0' + rem / u);
    rem %= u;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return s + "." + frac;
}
}  // namespace

// Below one second a single unit is used, as in "1.5ms"; from one second on, hours, minutes and
// seconds are combined.
std::string go_duration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = unit_fraction(u, 1000ULL) + "µs";
    else out = unit_fraction(u, 1000000ULL) + "ms";
  } else {
    unsigned long long hours = u / 3600000000000ULL;
    unsigned long long rest = u % 3600000000000ULL;
    unsigned long long mins = rest / 60000000000ULL;
    unsigned long long secs_ns = rest % 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes appear even when zero once there are hours: one hour prints "1h0m0s".
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    out += unit_fraction(secs_ns, 1000000000ULL) + "s";
  }
  return neg ? "-" + out : out;
}

std::string shortest_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. This
  // first pass is also how the decimal exponent is found.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // 0.25 has exponent -1 and prints plainly; 1234567 has exponent 6 and prints "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    // Go prints at least two exponent digits.
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    std::string ed = std::to_string(ae);
    if (ed.size() < 2) ed.insert(0, "0");
    return mant + "e" + sign + ed;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through untouched.
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Ignores case for ASCII letters only. An empty prefix matches any text.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && to_lower(s.substr(0, prefix.size())) == to_lower(prefix);
}

}  // namespace tessaro
