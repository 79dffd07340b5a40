// A cache file of the cloud word list the interface fetched; written, never read here.
#include <chrono>
#include <ctime>
#include <filesystem>

#include "app/app.h"
#include "base/files.h"
#include "base/text.h"
#include "base/file.h"
#include "platform/folders.h"

namespace tessaro::app {

namespace fs = std::filesystem;

std::string rfc3339_utc_now() {
  auto now = std::chrono::system_clock::now();
  // floor rounds towards the past where a cast rounds towards zero, so nanos is never negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    // Padded to nine digits because 5000000 ns is .005 s: "005000000" loses its trailing zeros and
    // becomes "005". As nanos is above zero, some digit is not '0' and the loop stops there.
    std::string frac = format("%09d", {nanos});
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string base36(unsigned long long v) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs once even for 0, which gives "0" and not an empty string. 71 gives 'z' (35),
  // then 1 in front of it: "1z".
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

// Writes a temporary file in the same folder and renames it over badwords.json, so a reader finds
// the old list or the new one, not half of one. The process id and the time keep the temporary
// files of different writers apart.
Result<> App::SaveBadWordsCache(std::vector<std::string> words) {
  auto home = platform::home_dir();
  if (!home) return fail(errorf("cannot determine home directory: %w", {home.error()}));
  fs::path dir = *home / ".tessaro" / "cache";
  if (auto r = make_dirs(dir, 0755); !r) return fail(errorf("cannot create cache directory: %w", {r.error()}));
  std::string body = json{{"fetched_at", rfc3339_utc_now()}, {"words", words}}.dump();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path temp = dir / ("badwords.json.tmp." + std::to_string(platform::process_id()) + "." +
                         base36(static_cast<unsigned long long>(nanos)));
  if (auto r = write_file(temp, body, 0644); !r) {
    std::error_code ec;
    fs::remove(temp, ec);
    return fail(errorf("cannot write cache: %w", {r.error()}));
  }
  std::error_code ec;
  fs::rename(temp, dir / "badwords.json", ec);
  if (ec) {
    // The clean-up has its own code, as remove would overwrite the ec that the message below
    // reports.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(errorf("cannot rename cache: %w", {Error("rename " + temp.string() + ": " + ec.message())}));
  }
  return {};
}

}  // namespace tessaro::app
