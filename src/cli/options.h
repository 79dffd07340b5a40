#pragma once
// What one run of `tessaro clean` was asked to do: the command line and the environment.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::cli {

struct CleanOptions {
  std::vector<std::string> files;
  bool read_stdin = false;
  std::string provider = "tessaro";
  bool json = false;
  int concurrency = 1;
  std::string output_dir;
  std::optional<std::string> output_suffix;
  std::string effect = "mute";
  bool dry_run = false;
  std::string language = "en";
  bool ai_review = false;
  std::string badwords_file;
  std::optional<std::string> shard;  // "K/N", "auto" or "auto/N"; none: every file
  bool skip_existing = false;
  std::string report;  // --report FILE; empty: none
};

// The environment the tool reads (the editor sets it; people may too).
struct Environment {
  std::string api_key;
  std::string base_url;
  bool desktop = false;  // TESSARO_CLIENT_SOURCE=desktop
  std::string ai_base_url;
  std::string ai_model;
  std::string ai_instructions;
  std::string ai_api_key;

  static Environment read();
};

// The effects a run may apply.
const std::vector<std::string>& effect_names();

// The distinct input paths in ascending text order; empty lines of standard input are skipped
// and a carriage return before a line feed is dropped.
std::vector<std::string> collect_inputs(const std::vector<std::string>& args, bool read_stdin, std::istream& in);

// The output for an input: its name without the last extension, the suffix (" (clean)" when
// none is given) and ".mp3", in the output folder or, when that is empty or ".", beside the input.
std::filesystem::path batch_output_path(const std::string& input, const std::string& output_dir,
                                        const std::optional<std::string>& suffix);

// The lines of a word-list file, blank ones skipped.
std::optional<std::vector<std::string>> read_word_file(const std::filesystem::path& path);

}  // namespace tessaro::cli
