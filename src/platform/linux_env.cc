/*
 * Wraps the C environment functions, with one mutex shared by reads, writes and listing, since the
 * C library does not guard a getenv result against a concurrent setenv. Code that calls those
 * functions directly bypasses the lock.
 */
#include <cstdlib>
#include <mutex>

#include "platform/env.h"

namespace tessaro::platform {
namespace {
std::mutex& env_mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::optional<std::string> getenv_opt(const std::string& name) {
  std::lock_guard lock(env_mu());
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is held, because a later setenv or unsetenv may invalidate v.
  return std::string(v);
}

void setenv_value(const std::string& name, const std::string& value, bool overwrite) {
  std::lock_guard lock(env_mu());
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

void unsetenv_value(const std::string& name) {
  std::lock_guard lock(env_mu());
  ::unsetenv(name.c_str());
}

}  // namespace tessaro::platform

extern "C" char** environ;

namespace tessaro::platform {

std::vector<std::string> environment_entries() {
  std::lock_guard lock(env_mu());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tessaro::platform
