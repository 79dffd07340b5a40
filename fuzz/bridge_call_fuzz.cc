// In browser mode the bridge's calls arrive over HTTP from anyone holding the page's token.
// The input is the body of a call; it goes through the transport's envelope reading and the
// method table's argument decoding into stand-ins for the editor's methods, with the editor's
// own argument types and record decoders (the methods themselves would open dialogs and
// files). Any body must be refused or decoded without harm, and every answer must be JSON a
// page can read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_settings.h"
#include "app/batch_command.h"
#include "app/config.h"
#include "bridge/method_table.h"
#include "effects/words.h"

using namespace tessaro;

namespace {

// Each method answers with what it was given, so the table's encoding of results (bytes back
// to text) sees every decoded value.
struct Probe {
  std::string Greet(std::string name) { return name; }
  void CollectStats(std::string, bool) {}
  Result<app::Config> SetConfig(app::Config c) { return c; }
  Result<app::AISettingsView> SaveAISettings(app::AISettingsInput in) { return app::AISettingsView{in.enabled}; }
  Result<std::vector<std::string>> SaveBadWordsCache(std::vector<std::string> words) { return words; }
  Result<int> GetWaveformPeaks(const Ctx&, std::string, int per_second) { return per_second; }
  Result<std::vector<effects::Word>> ProcessAudioWithSound(const Ctx&, std::string, std::string,
                                                           std::vector<effects::Word> words, std::string, std::string,
                                                           double) {
    return words;
  }
  Result<std::vector<std::string>> SpawnCLIBatch(std::vector<std::string> inputs, std::string, std::string,
                                                 app::CLICleanOptions options, std::string) {
    if (options.bad_words) inputs.insert(inputs.end(), options.bad_words->begin(), options.bad_words->end());
    return inputs;
  }
  Result<std::vector<long long>> AnalyzeTranscript(const Ctx&, std::string, std::string, std::vector<long long> indexes,
                                                   bool) {
    return indexes;
  }
};

const bridge::MethodTable& table() {
  static Probe probe;
  static const bridge::MethodTable t = [] {
    bridge::MethodTable m;
    m.bind("Greet", &Probe::Greet, &probe);
    m.bind("CollectStats", &Probe::CollectStats, &probe);
    m.bind("SetConfig", &Probe::SetConfig, &probe);
    m.bind("SaveAISettings", &Probe::SaveAISettings, &probe);
    m.bind("SaveBadWordsCache", &Probe::SaveBadWordsCache, &probe);
    m.bind("GetWaveformPeaks", &Probe::GetWaveformPeaks, &probe);
    m.bind("ProcessAudioWithSound", &Probe::ProcessAudioWithSound, &probe);
    m.bind("SpawnCLIBatch", &Probe::SpawnCLIBatch, &probe);
    m.bind("AnalyzeTranscript", &Probe::AnalyzeTranscript, &probe);
    m.bind("ServiceStartup", &Probe::Greet, &probe);  // reserved: never callable
    return m;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto call = bridge::decode_call_request(body);
  if (!call) return 0;
  static const Ctx ctx = Context::background();
  auto out = table().call(ctx, call->method, call->args);
  if (!out.ok() && out.error.empty()) std::abort();
  if (call->method == "main.App.ServiceStartup" && out.kind != bridge::CallOutcome::Kind::Unknown) std::abort();
  // The answer as the transport writes it: strict JSON, so every string must be text by now.
  json answer = out.ok() ? json{{"result", out.result}} : json{{"error", out.error}};
  (void)answer.dump();  // throws, and so aborts, on a string that is not UTF-8
  return 0;
}
