#pragma once
// Whether a file's clean output already stands, so `--skip-existing` need not transcribe it
// again. The output itself carries no mark: it keeps the source's ID3 tags byte for byte, so a
// frame of ours would change them. Instead, in a run with --skip-existing (so give it from the
// first run on), every finished output gets a small hidden sidecar beside it, ".<output name>.tessaro.json", written after the output's rename: its report
// record (edited words, the output's SHA-256) and what the source was (name, size,
// modification time) and which effect was applied. An output stands when its sidecar says it
// was made from this source as it is now, with this effect, and the output's bytes still hash
// to the recorded digest. A run stopped between the output and its sidecar leaves an output
// without one, which is done again.
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/report.h"

namespace tessaro::cli {

std::filesystem::path sidecar_path(const std::filesystem::path& output);

// Writes the sidecar for a finished output (replaced through a temporary file).
Result<> write_sidecar(const std::filesystem::path& source, const std::filesystem::path& output,
                       const std::string& effect, const ReportRecord& record);

// The recorded report of a standing output of `source`, none when it must be made again.
std::optional<ReportRecord> finished_output(const std::filesystem::path& source,
                                            const std::filesystem::path& output, const std::string& effect);

}  // namespace tessaro::cli
