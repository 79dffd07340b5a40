#pragma once
// The one per-song instrumental session: which cloud upload holds the song, the transcript's
// word ranges, and the vocal-free pieces already on disk.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "render/instrumental_plan.h"

namespace tessaro::app {

class EditorInstrumentalSession {
 public:
  EditorInstrumentalSession(std::string id, std::string path, std::string upload_id, std::string hash,
                            std::string api_key, std::string base_url, std::set<std::pair<double, double>> words,
                            bool allowed);

  // Cancels the session's work, waits for a running render, and deletes its piece folder.
  void close();

  const Ctx ctx;  // made from the background context, never from a call's
  const std::string id, path, upload_id, hash, api_key, base_url;
  const std::set<std::pair<double, double>> words;
  const bool allowed;

  std::mutex mu;  // held for a whole render and while closing
  std::filesystem::path dir;  // "tessaro-editor-pieces-*" once created
  std::vector<render::InstrumentalPiece> pieces;  // in arrival order
};

}  // namespace tessaro::app
