#pragma once
// Texts in the product follow printf semantics with a few extra verbs: %v (a value's ordinary
// text), %q (double-quoted with escapes), %t (true/false) and %w (a wrapped error's text; the
// error itself is kept as the cause by errorf).
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tessaro {

class FormatArg {
 public:
  enum class Kind { Bool, Int, Uint, Float, Text, Err };

  FormatArg(bool v) : kind_(Kind::Bool), i_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FormatArg(T v) : kind_(Kind::Int), i_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) : kind_(Kind::Uint), u_(v) {}
  FormatArg(double v) : kind_(Kind::Float), f_(v) {}
  FormatArg(float v) : kind_(Kind::Float), f_(v) {}
  FormatArg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  FormatArg(const char* v) : kind_(Kind::Text), s_(v) {}
  FormatArg(const Error& e) : kind_(Kind::Err), s_(e.text()), err_(&e) {}

  Kind kind() const { return kind_; }
  bool as_bool() const { return i_ != 0; }
  long long as_int() const { return i_; }
  unsigned long long as_uint() const { return u_; }
  double as_float() const { return f_; }
  std::string_view as_text() const { return s_; }
  const Error* as_error() const { return err_; }

 private:
  Kind kind_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double f_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
};

std::string format(std::string_view fmt, std::initializer_list<FormatArg> args = {});

// An error whose text is format(fmt, args); the first %w argument becomes its cause.
Error errorf(std::string_view fmt, std::initializer_list<FormatArg> args = {});

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 for a byte that does not
// begin one (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8_sequence_length(std::string_view s);

// The %q form: double quotes, backslash escapes for quotes, backslashes and control bytes,
// \xNN for bytes that are not valid UTF-8.
std::string quote(std::string_view s);

// Durations as "1m30s", "15m0s", "1.5s", "250ms", "0s".
std::string go_duration(std::chrono::nanoseconds d);

// Float in its shortest %v form ("0.5", "123456", "1e+06").
std::string shortest_float(double v);

std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool starts_with_ci(std::string_view s, std::string_view prefix);

}  // namespace tessaro
