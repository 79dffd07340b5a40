#pragma once
// Between the run and its event stream: what each file came to, kept where it outlasts the
// run. With --skip-existing a finished output gets its sidecar (see skip_existing.h); every
// file gets its report record; then the event goes on unchanged. `--skip-existing` asks it whether a file's
// output already stands.
#include "cli/clean_file.h"
#include "cli/events.h"
#include "cli/options.h"
#include "cli/report.h"

namespace tessaro::cli {

class OutcomeSink : public EventSink {
 public:
  // `report` may be null (no --report).
  OutcomeSink(EventSink* next, const CleanOptions& options, ReportWriter* report)
      : next_(next), options_(options), report_(report) {}

  void emit(const BatchProgress& p) override;

  // When the file's clean output already stands: its record goes to the report, a "skipped"
  // event {index, total, file, output, words_muted, reason "exists"} to the stream, and true.
  bool skip_if_finished(const FileJob& job);

 private:
  void record(const ReportRecord& r);

  EventSink* next_;
  const CleanOptions& options_;
  ReportWriter* report_;
};

}  // namespace tessaro::cli
