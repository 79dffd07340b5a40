#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessaro::platform {

std::optional<std::string> getenv_opt(const std::string& name);
// Sets name=value; with overwrite false an existing variable (even empty) is kept.
void setenv_value(const std::string& name, const std::string& value, bool overwrite);
void unsetenv_value(const std::string& name);
// This process's environment as NAME=VALUE entries, in its order.
std::vector<std::string> environment_entries();

}  // namespace tessaro::platform
