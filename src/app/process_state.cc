/*
 * Loads the .env files into the environment, then keeps one switch read from it in an atomic, so
 * threads can read or set it without a lock. init_process_state has to run before the switch is
 * consulted; until then it reads as off.
 */
#include "app/process_state.h"

#include "platform/dotenv_file.h"
#include "base/text.h"
#include "platform/env.h"

namespace tessaro::app {

namespace {
std::atomic<bool> g_use_opus{false};
}

// " Yes " turns the switch on; "on" or "2" leaves it off.
bool parse_use_opus(std::string_view value) {
  std::string v = to_lower(trim(value));
  return v == "true" || v == "1" || v == "yes";
}

bool use_opus_uploads() { return g_use_opus.load(); }
void set_use_opus_uploads(bool on) { g_use_opus.store(on); }

const std::regex& release_version_pattern() {
  static const std::regex re("^v[0-9]+\\.[0-9]+\\.[0-9]+$");
  return re;
}

bool is_release_version(const std::string& v) { return std::regex_match(v, release_version_pattern()); }

void init_process_state() {
  platform::load_dotenv(platform::default_dotenv_path());
  // The program's own .env wins over the user's file; the real environment over both.
  if (auto user = platform::user_dotenv_path(); !user.empty()) platform::load_dotenv(user);
  // Read after both loads, so a value from either file can count; an unset variable leaves the
  // switch off.
  set_use_opus_uploads(parse_use_opus(platform::getenv_opt("TESSARO_USE_OPUS").value_or("")));
  (void)release_version_pattern();
}

}  // namespace tessaro::app
