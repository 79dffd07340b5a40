#pragma once
// `--report FILE`: one record per file of the run, with every word the output edited and the
// output's SHA-256, so a run at scale can be audited without reading the event stream. JSON
// lines, or CSV when the name ends in ".csv" (one row per edited word, the file's columns
// repeated; a file without edits has one row with the word columns empty). Records are
// appended, so shards writing their own reports concatenate into one.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/batch_progress.h"
#include "base/error.h"
#include "base/json.h"

namespace tessaro::cli {

struct ReportWord {
  std::string text;
  double start = 0;
  double end = 0;
  std::string effect;
  std::string source;  // "list", "ai"; "region" is the editor's, never the tool's
  double confidence = 0;
};

struct ReportRecord {
  long long index = 0;
  std::string file;
  std::string status;  // "done", "skipped", "analysed" (a dry run), "error"
  std::string output;
  std::string sha256;  // of the output, hex
  std::vector<ReportWord> words;
  std::string error;
};

ordered_json report_json(const ReportRecord& r);
// The record as one JSON line, without the line feed.
std::string report_line(const ReportRecord& r);
// The record back from report_json's form; none when the value is not of that shape.
std::optional<ReportRecord> report_from_json(const json& j);

// The edited words of a "done" event: those the render could place, with their source.
std::vector<ReportWord> edited_words(const BatchProgress& done);

// SHA-256 of a file, hex.
Result<std::string> file_sha256(const std::filesystem::path& path);

class ReportWriter {
 public:
  // Opens (creating) the file for appending; CSV when its name ends in ".csv".
  static Result<std::unique_ptr<ReportWriter>> open(const std::filesystem::path& path);
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // One record, written whole under an exclusive lock on the file, so processes sharing one
  // report do not interleave; the CSV header goes first only into an empty file.
  Result<> append(const ReportRecord& r);

 private:
  ReportWriter(int fd, bool csv, std::filesystem::path path) : fd_(fd), csv_(csv), path_(std::move(path)) {}
  int fd_;
  bool csv_;
  std::filesystem::path path_;
  std::mutex mu_;
};

// The CSV header line and a record's rows, each ending in "\n".
std::string report_csv_header();
std::string report_csv_rows(const ReportRecord& r);

}  // namespace tessaro::cli
