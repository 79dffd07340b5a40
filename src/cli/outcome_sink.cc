/*
 * Sits between the batch run and its event stream, so that an outcome is recorded before the event
 * that announces it. A "done" event is turned into a report record, with the output's hash and
 * sidecar where the options ask for them; an "error" event gets a bare record; other events just
 * pass through. skip_if_finished takes the other route: it rebuilds the record from an existing
 * sidecar and sends its own "skipped" event straight to the next sink. Failures to hash, write a
 * sidecar or append a record are logged and do not stop the run.
 */
#include "cli/outcome_sink.h"

#include "base/standard_log.h"
#include "base/text.h"
#include "cli/skip_existing.h"

namespace tessaro::cli {

void OutcomeSink::emit(const BatchProgress& p) {
  if (p.event == "done") {
    ReportRecord r;
    r.index = p.index;
    r.file = p.file;
    // An empty output path marks a dry run, which has nothing to hash.
    r.status = p.output.empty() ? "analysed" : "done";
    r.output = p.output;
    r.words = edited_words(p);
    if (!p.output.empty() && (report_ || options_.skip_existing)) {
      // Hashed and recorded before the event goes out: whoever reads "done" finds both.
      if (auto digest = file_sha256(p.output))
        r.sha256 = *digest;
      else
        standard_log(format("[report] %s: %s", {p.output, digest.error().text()}));
      // Only runs that may be resumed leave a sidecar: a plain run (the editor's) adds nothing
      // beside its outputs.
      if (options_.skip_existing && !r.sha256.empty())
        if (auto w = write_sidecar(p.file, p.output, options_.effect, r); !w)
          standard_log(format("[skip] %s: no sidecar, a later --skip-existing run will make it again: %s",
                              {p.output, w.error().text()}));
    }
    record(r);
  } else if (p.event == "error") {
    record(ReportRecord{p.index, p.file, "error", "", "", {}, p.error});
  }
  next_->emit(p);
}

bool OutcomeSink::skip_if_finished(const FileJob& job) {
  const auto out = batch_output_path(job.path, options_.output_dir, options_.output_suffix);
  auto found = finished_output(job.path, out, options_.effect);
  if (!found) return false;
  // The stored record describes the run that made the output. Index, file, status and output are
  // overwritten with this run's values, while the words and the hash are kept.
  found->index = job.index;
  found->file = job.path;
  found->status = "skipped";
  found->output = out.string();
  record(*found);
  BatchProgress p;
  p.event = "skipped";
  p.index = job.index;
  p.total = job.total;
  p.file = job.path;
  p.output = out.string();
  p.words_muted = static_cast<long long>(found->words.size());
  p.reason = "exists";
  next_->emit(p);
  return true;
}

void OutcomeSink::record(const ReportRecord& r) {
  // Without --report there is no writer, so callers need not check for one.
  if (!report_) return;
  if (auto w = report_->append(r); !w) standard_log(format("[report] %s", {w.error().text()}));
}

}  // namespace tessaro::cli
