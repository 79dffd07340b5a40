#pragma once
// Strict JSON decoding for records and call arguments with the interface's rules: a value must have the parameter's
// JSON type (a string is never a number, 1.5 is never an integer), null leaves the zero value,
// and unknown record members are ignored.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace tessaro {

inline Error type_mismatch(const json& j, const char* want) {
  return errorf("cannot decode %s into %s", {j.type_name(), want});
}

inline Result<> decode(const json& j, json& out) {
  out = j;
  return {};
}

inline Result<> decode(const json& j, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return fail(type_mismatch(j, "string"));
  out = j.get<std::string>();
  return {};
}

inline Result<> decode(const json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return fail(type_mismatch(j, "bool"));
  out = j.get<bool>();
  return {};
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<> decode(const json& j, T& out) {
  if (j.is_null()) return {};
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(type_mismatch(j, "integer (overflow)"));
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return fail(type_mismatch(j, "unsigned integer"));
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fail(type_mismatch(j, "integer (overflow)"));
    }
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // A whole number written with a fraction part (3.0) still names an integer.
    if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d <= static_cast<double>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(d);
      return {};
    }
  }
  return fail(type_mismatch(j, "integer"));
}

template <class T>
  requires std::is_floating_point_v<T>
Result<> decode(const json& j, T& out) {
  if (j.is_null()) return {};
  if (!j.is_number()) return fail(type_mismatch(j, "number"));
  out = j.get<T>();
  return {};
}

template <class T>
Result<> decode(const json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return fail(type_mismatch(j, "list"));
  std::vector<T> v(j.size());
  for (size_t i = 0; i < j.size(); ++i)
    if (auto r = decode(j[i], v[i]); !r) return fail(errorf("[%d]: %w", {i, r.error()}));
  out = std::move(v);
  return {};
}

template <class T>
Result<> decode(const json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return fail(type_mismatch(j, "map"));
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (auto r = decode(it.value(), m[it.key()]); !r) return fail(errorf("%s: %w", {it.key(), r.error()}));
  out = std::move(m);
  return {};
}

// A record member: absent or null keeps the zero value.
template <class T>
Result<> decode_member(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (auto r = decode(*it, out); !r) return fail(errorf("%s: %w", {key, r.error()}));
  return {};
}

inline Result<> expect_object(const json& j, const char* record) {
  if (!j.is_object()) return fail(type_mismatch(j, record));
  return {};
}

// Lenient read of a member of a service's answer: absent or null keeps out; a value of another
// type throws json::type_error, which callers report as a malformed answer.
template <class T>
void take_member(const json& obj, const char* key, T& out) {
  if (auto it = obj.find(key); it != obj.end() && !it->is_null()) out = it->template get<T>();
}

}  // namespace tessaro
