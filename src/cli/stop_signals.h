#pragma once
// Ctrl-C and SIGTERM end the run's context: renders kill their FFmpeg children and delete
// their temporary and half-written files, transcriptions stop polling, and no new file starts.
#include "base/context.h"

namespace tessaro::cli {

class StopSignals {
 public:
  // Installs the handlers; the context is cancelled on the first signal.
  explicit StopSignals(Ctx ctx);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that stopped the run, 0 when none did.
  int received() const;
};

}  // namespace tessaro::cli
