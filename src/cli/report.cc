/*
 * Builds report records, converts them to and from JSON or to CSV, and appends them to a file that
 * several processes may share. edited_words and file_sha256 supply the costly fields of a record;
 * report_json and report_from_json are a pair, so a stored record can be read back. ReportWriter
 * settles the format once, when it opens the file, and append composes the whole text before
 * writing it. Two locks guard that write: a mutex between threads and flock between processes.
 */
#include "cli/report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/byte_text.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "effects/words.h"

namespace tessaro::cli {

namespace fs = std::filesystem;

// Empty output, sha256 and error are left out, but "words" is present even as an empty array.
// report_from_json depends on that: it demands "words" and defaults the other three. Strings go in
// as raw bytes, so a caller that dumps the value has to deal with text that is not UTF-8.
ordered_json report_json(const ReportRecord& r) {
  ordered_json words = ordered_json::array();
  for (const auto& w : r.words)
    words.push_back({{"text", w.text},
                     {"start", w.start},
                     {"end", w.end},
                     {"effect", w.effect},
                     {"source", w.source},
                     {"confidence", w.confidence}});
  ordered_json j = {{"index", r.index}, {"file", r.file}, {"status", r.status}};
  if (!r.output.empty()) j["output"] = r.output;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
  j["words"] = words;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::string report_line(const ReportRecord& r) {
  // A file name need not be UTF-8: it goes out in the text form the tool's event lines use, so a
  // reader finds the exact file the record names.
  ordered_json j = report_json(r);
  // Has to come before dump(), which by default throws on invalid UTF-8.
  json_bytes_to_text(j);
  return j.dump();
}

// A missing required member, a member of the wrong type and a value that is no object all throw
// inside the try block, and each ends as none.
std::optional<ReportRecord> report_from_json(const json& in) {
  try {
    const json& j = in;
    ReportRecord r;
    r.index = j.at("index").get<long long>();
    r.file = text_to_bytes(j.at("file").get<std::string>());
    r.status = j.at("status").get<std::string>();
    r.output = text_to_bytes(j.value("output", ""));
    r.sha256 = j.value("sha256", "");
    r.error = j.value("error", "");
    for (const auto& w : j.at("words"))
      r.words.push_back(ReportWord{w.at("text").get<std::string>(), w.at("start").get<double>(),
                                   w.at("end").get<double>(), w.at("effect").get<std::string>(),
                                   w.at("source").get<std::string>(), w.at("confidence").get<double>()});
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// One source holds for all words of a file, and the words keep the order of the event.
std::vector<ReportWord> edited_words(const BatchProgress& done) {
  std::vector<ReportWord> out;
  // Without a completed review the word list chose every word; with one, the AI did.
  const std::string source = done.ai_status == "completed" ? "ai" : "list";
  for (const auto& w : done.flagged_words) {
    effects::Window win;
    // The render leaves a word it cannot place unedited; a dry run edits nothing but reports
    // what it would.
    if (!done.output.empty() && !effects::window_for_word(w.action, w.start, w.end, win)) continue;
    out.push_back(ReportWord{w.word, w.start, w.end, w.action, source, w.confidence});
  }
  return out;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file.
Result<std::string> file_sha256(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(sys_error("open", path.string(), errno));
  Sha256 h;
  std::string buf(1 << 16, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h.update(std::string_view(buf.data(), n));
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before fclose. Otherwise the hash of a partly read file would pass as the real one.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return fail(format("read %s: failed", {path.string()}));
  return hex_encode(h.finish());
}

namespace {

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: say "hi", now becomes "say ""hi"", now".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string number(double v) { return format("%.3f", {v}); }

// write may take fewer bytes than it was given, so the loop goes on with the rest. After an error,
// part of the data may already be in the file.
Result<> write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string report_csv_header() {
  return "index,file,status,output,sha256,text,start,end,effect,source,confidence,error\n";
}

std::string report_csv_rows(const ReportRecord& r) {
  const std::string head = format("%d,", {r.index}) + csv_field(bytes_to_text(r.file)) + "," +
                           csv_field(r.status) + "," + csv_field(bytes_to_text(r.output)) + "," + r.sha256 + ",";
  const std::string tail = "," + csv_field(r.error) + "\n";
  // Five commas separate the six empty word columns and the tail adds the one before the error, so
  // the row keeps the header's 12 columns.
  if (r.words.empty()) return head + ",,,,," + tail;
  std::string out;
  for (const auto& w : r.words)
    out += head + csv_field(w.text) + "," + number(w.start) + "," + number(w.end) + "," +
           csv_field(w.effect) + "," + csv_field(w.source) + "," + number(w.confidence) + tail;
  return out;
}

Result<std::unique_ptr<ReportWriter>> ReportWriter::open(const fs::path& path) {
  // With O_APPEND each write lands at the current end, even after another process has extended the
  // file. O_CLOEXEC keeps the descriptor, and the lock tied to it, out of programs this process
  // starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sys_error("open", path.string(), errno));
  const bool csv = to_lower(path.extension().string()) == ".csv";
  // The constructor is private, so make_unique cannot reach it. From here the writer owns the
  // descriptor and closes it in its destructor.
  return std::unique_ptr<ReportWriter>(new ReportWriter(fd, csv, path));
}

ReportWriter::~ReportWriter() { ::close(fd_); }

Result<> ReportWriter::append(const ReportRecord& r) {
  // flock belongs to the open file, not to a thread: two threads using this descriptor would both
  // get it, so the mutex has to keep them apart.
  std::lock_guard l(mu_);
  // Another shard may append to the same file: the lock spans the emptiness check and the write.
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return fail(sys_error("lock", path_.string(), errno));
  std::string data;
  if (csv_) {
    struct stat st {};
    // If fstat fails, the rows are written without a header.
    if (::fstat(fd_, &st) == 0 && st.st_size == 0) data = report_csv_header();
    data += report_csv_rows(r);
  } else {
    data = report_line(r) + "\n";
  }
  // The result is kept until the lock is released, so a failed write does not leave other shards
  // waiting.
  auto w = write_all(fd_, data, path_);
  ::flock(fd_, LOCK_UN);
  return w;
}

}  // namespace tessaro::cli
