#include "ai/reply.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace tessaro::ai {

namespace {

constexpr std::string_view kFence = "```";

// Models often wrap the object in a fence despite being told not to. Only a fence that closes
// too is taken off: a reply cut short keeps its opening fence and fails as the JSON it is not.
std::string_view unfence(std::string_view text) {
  text = trim(text);
  if (text.size() < kFence.size() || !text.starts_with(kFence) || !text.ends_with(kFence)) return text;
  text.remove_suffix(kFence.size());
  text = trim(text);
  if (text.starts_with("```json")) text.remove_prefix(7);
  else if (text.starts_with(kFence)) text.remove_prefix(kFence.size());
  return trim(text);
}

struct RawRange {
  std::optional<long long> start, end;
  std::string reason;
};

// An index member: absent and null leave it missing; anything but an integer is a bad reply.
Result<> read_index(const json& obj, const char* key, std::optional<long long>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  long long v = 0;
  if (auto r = decode(*it, v); !r) return fail(errorf("%s: %w", {key, r.error()}));
  out = v;
  return {};
}

// The snake-case key wins when both forms are present.
Result<std::optional<long long>> read_either(const json& obj, const char* snake, const char* camel) {
  std::optional<long long> a, b;
  if (auto r = read_index(obj, snake, a); !r) return fail(r.error());
  if (auto r = read_index(obj, camel, b); !r) return fail(r.error());
  return a ? a : b;
}

Result<RawRange> read_range(const json& j) {
  RawRange out;
  if (j.is_null()) return out;
  if (!j.is_object()) return fail(type_mismatch(j, "range"));
  auto start = read_either(j, "start_index", "startIndex");
  if (!start) return fail(start.error());
  auto end = read_either(j, "end_index", "endIndex");
  if (!end) return fail(end.error());
  out.start = *start;
  out.end = *end;
  if (auto r = decode_member(j, "reason", out.reason); !r) return fail(r.error());
  return out;
}

// nullopt: "ranges" absent or null, which is told apart from an empty list.
Result<std::optional<std::vector<RawRange>>> decode_payload(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return std::optional<std::vector<RawRange>>();
  if (!doc->is_object()) return fail(type_mismatch(*doc, "object"));
  auto it = doc->find("ranges");
  if (it == doc->end() || it->is_null()) return std::optional<std::vector<RawRange>>();
  if (!it->is_array()) return fail(errorf("ranges: %w", {type_mismatch(*it, "list")}));
  std::vector<RawRange> out;
  for (size_t i = 0; i < it->size(); ++i) {
    auto r = read_range((*it)[i]);
    if (!r) return fail(errorf("ranges[%d]: %w", {i, r.error()}));
    out.push_back(std::move(*r));
  }
  return std::optional<std::vector<RawRange>>(std::move(out));
}

}  // namespace

Result<AnalysisResult> parse_response(std::string_view content, size_t word_count) {
  auto payload = decode_payload(unfence(content));
  if (!payload) return fail(errorf("AI response was not valid JSON: %w", {payload.error()}));
  if (!*payload) return fail("AI response did not contain ranges");

  const long long count = static_cast<long long>(std::min<size_t>(word_count, static_cast<size_t>(INT64_MAX)));
  std::vector<FlaggedRange> ranges;
  for (const auto& raw : **payload) {
    if (!raw.start || !raw.end || *raw.start < 0 || *raw.end < *raw.start || *raw.end >= count)
      return fail("AI response contained an invalid word range");
    std::string reason(trim(raw.reason));
    if (reason.empty()) return fail("AI response contained a range without a reason");
    ranges.push_back(FlaggedRange{*raw.start, *raw.end, std::move(reason)});
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const FlaggedRange& a, const FlaggedRange& b) {
    return a.start_index != b.start_index ? a.start_index < b.start_index : a.end_index < b.end_index;
  });

  AnalysisResult result{true, {}};
  for (auto& r : ranges) {
    if (!result.ranges.empty() && r.start_index <= result.ranges.back().end_index) {
      FlaggedRange& cur = result.ranges.back();
      cur.end_index = std::max(cur.end_index, r.end_index);
      if (cur.reason.find(r.reason) == std::string::npos) cur.reason += "; " + r.reason;
      continue;
    }
    result.ranges.push_back(std::move(r));
  }
  return result;
}

}  // namespace tessaro::ai
