#pragma once
// What a review takes and gives: the transcript as indexed words, and the word ranges the
// model flagged (inclusive positions in the word list that was sent).
#include <string>
#include <vector>

namespace tessaro::ai {

struct TranscriptWord {
  long long index = 0;  // the caller's own count; printed to the model as given
  std::string text;
  double start = 0;
  double end = 0;
};

struct FlaggedRange {
  long long start_index = 0;
  long long end_index = 0;
  std::string reason;
  bool operator==(const FlaggedRange&) const = default;
};

struct AnalysisResult {
  bool reviewed = false;
  std::vector<FlaggedRange> ranges;  // sorted by start, overlaps merged
};

}  // namespace tessaro::ai
