/*
 * Splits epoch seconds into a UTC date and a time of day with std::chrono arithmetic and prints
 * the parts through format; a form outside the enum yields an empty string.
 */
#include "base/utc_time.h"

#include <chrono>

#include "base/text.h"

namespace tessaro {

std::string utc_text(int64_t unix_seconds, UtcForm form) {
  using namespace std::chrono;
  sys_seconds tp{seconds{unix_seconds}};
  // floor rounds towards the past, so -1 becomes 1969-12-31 with 23:59:59 left over instead of a
  // negative time of day.
  auto d = floor<days>(tp);
  year_month_day ymd{d};
  hh_mm_ss hms{tp - d};
  const int y = static_cast<int>(ymd.year());
  const unsigned mo = static_cast<unsigned>(ymd.month()), dd = static_cast<unsigned>(ymd.day());
  const auto h = static_cast<long long>(hms.hours().count()), mi = static_cast<long long>(hms.minutes().count()),
             se = static_cast<long long>(hms.seconds().count());
  switch (form) {
    case UtcForm::Iso: return format("%04d-%02d-%02dT%02d:%02d:%02dZ", {y, mo, dd, h, mi, se});
    case UtcForm::Spaced: return format("%04d-%02d-%02d %02d:%02d:%02d.000Z", {y, mo, dd, h, mi, se});
    case UtcForm::Day: return format("%04d-%02d-%02d", {y, mo, dd});
  }
  return {};
}

}  // namespace tessaro
