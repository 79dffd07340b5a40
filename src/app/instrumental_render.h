#pragma once
// What the editor's instrumental render tells the interface.
#include <optional>
#include <string>

#include "base/json.h"

namespace tessaro::app {

struct EditorInstrumentalResult {
  int fallback_words = 0;  // asked to be instrumental, rendered muted
  std::string reason;      // the piece request's reason word; empty when it succeeded or nothing was asked
};
void to_json(json& j, const EditorInstrumentalResult& r);

// The progress event's message and fraction for an instrumental stage.
struct InstrumentalStageText {
  std::string message;
  std::optional<double> fraction;
};
InstrumentalStageText instrumental_stage_text(const std::string& stage, int current, int total);

}  // namespace tessaro::app
