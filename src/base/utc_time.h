#pragma once
// A time in whole seconds since the epoch as UTC text, in the forms our services answer with.
#include <cstdint>
#include <string>

namespace tessaro {

enum class UtcForm {
  Iso,     // 2024-05-06T07:08:09Z
  Spaced,  // 2024-05-06 07:08:09.000Z, the record API's form
  Day,     // 2024-05-06
};
std::string utc_text(int64_t unix_seconds, UtcForm form);

}  // namespace tessaro
