#pragma once
// The review client's texts as it sends them: the policy (both variants), the system message
// around it and the user message with indexed words, for driving the reviewer in tests.
#include <string>
#include <vector>

namespace tessaro::testing {

std::string review_policy(bool exclude_alcohol);
std::string review_system_message(const std::string& policy);

// One sung line per element; words are 0.3 s apart inside a line, lines 1.5 s apart.
// Indexes count across lines from 0.
std::string review_user_message(const std::vector<std::string>& lines, const std::vector<long long>& candidates = {});

}  // namespace tessaro::testing
