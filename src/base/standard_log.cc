/*
 * Writes log lines to C streams, with one process-wide lock shared by the streams that print_line
 * is given.
 */
#include "base/standard_log.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace tessaro {

void print_line(std::FILE* out, std::string_view line) {
  static std::mutex mu;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mu);
  // Text and newline go out in one call, and the flush stays under the lock.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void standard_log(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  char stamp[32] = "";
  // If the local time can't be determined, the stamp stays empty and the message is still printed.
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  print_line(stderr, std::string(stamp) + std::string(message));
}

}  // namespace tessaro
