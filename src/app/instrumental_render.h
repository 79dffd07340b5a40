#pragma once
// What the editor's instrumental render tells the interface.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tessaro::app {

// A word asked to be instrumental and rendered muted, as the interface sent it, so that the
// user can be told which words they were.
struct FallbackWord {
  std::string word;
  double start = 0, end = 0;
};

struct EditorInstrumentalResult {
  int fallback_words = 0;  // asked to be instrumental, rendered muted
  std::string reason;      // the piece request's reason word; empty when it succeeded or nothing was asked
  std::vector<FallbackWord> fallback_list;  // those words, in the order they were sent
};
void to_json(json& j, const EditorInstrumentalResult& r);

// The progress event's message and fraction for an instrumental stage.
struct InstrumentalStageText {
  std::string message;
  std::optional<double> fraction;
};
InstrumentalStageText instrumental_stage_text(const std::string& stage, int current, int total);

}  // namespace tessaro::app
