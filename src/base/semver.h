#pragma once
// Dotted-number versions as the release server and the batch tool print them.
#include <string>
#include <string_view>

namespace tessaro {

// "cli-v1.2.3 (abc)" -> "1.2.3": drops "cli-v" (texts of 5+ characters), one "v", and
// everything from the first space or "(".
std::string extract_semver(std::string_view version);
// Numeric comparison part by part over the minimum's parts; extra version parts are ignored,
// a part that is not a whole number makes it false.
bool is_version_at_least(std::string_view version, std::string_view minimum);

}  // namespace tessaro
