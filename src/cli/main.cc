// tessaro: the batch tool. Cleans many songs from the command line, for the editor's batch
// screen (JSON lines) and for people and scripts (a readable display, exit status).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include <unistd.h>

#include "base/context.h"
#include "base/standard_log.h"
#include "base/text.h"
#include "cli/batch.h"
#include "cli/build_info.h"
#include "cli/outcome_sink.h"
#include "cli/report.h"
#include "cli/shard.h"
#include "cli/stop_signals.h"
#include "cloud/httpretry.h"
#include "platform/env.h"

using namespace tessaro;
using namespace tessaro::cli;

namespace {

// Shared by the parser's errors and usage_error, and kept apart from 1, which means that a file
// failed.
constexpr int kUsage = 2;

// A raw string, so the backslashes and quotes in the file name example print as written. The text
// must not contain a closing parenthesis directly followed by a double quote, which would end the
// literal.
const char* kFooter = R"(Environment:
  TESSARO_API_KEY           API key of the Tessaro account (required; never give it as an argument)
  TESSARO_API_BASE_URL      cloud service address (default: the build's)
  TESSARO_CLIENT_SOURCE     "desktop" when started by the editor
  TESSARO_MAX_SONG_MINUTES  longest song the plan allows (default: asked of the service)
  TESSARO_AI_BASE_URL, TESSARO_AI_MODEL, TESSARO_AI_INSTRUCTIONS, TESSARO_AI_API_KEY
                            the AI review's endpoint, model, policy and key (default: Tessaro's)
  TESSARO_CA_FILE           an extra certificate authority to trust
  FFMPEG_PATH               the ffmpeg to use (default: the search path, then fixed folders)

Events (--json): one JSON object per line on standard output:
  meta            {version, commit} before any file
  start           {index, total, file}
  progress        {index, stage, current?, total}; stages: queued, transcribing, reviewing,
                  preparing_instrumental (current of total words ready or pieces fetched),
                  rendering (current of total percent), finishing
  instrumental_fallback {index, count, reason}: words muted because no piece served them
  done            {index, file, output, words_muted, flagged_words, duration_sec, ai_status, ai_error}
  skipped         {index, file, output, words_muted, reason "exists"}: with --skip-existing, the
                  file's clean output already stands; nothing is uploaded or transcribed
  error           {index, file, stage, reason, error, backend_code, backend_error}; stages: reading,
                  output, song_too_long, billing, transcribing, reviewing, rendering, words
  batch_complete  {succeeded, failed, total_words_muted}
  Indexes number the distinct input paths in ascending text order, from 1, the whole list's
  also in a shard (so shards' outputs merge); batch_complete counts this shard's files.
  Names that are not UTF-8: every string (file, output, error...) is valid UTF-8; a byte that is
  not part of valid UTF-8 is written as U+FFFD and its value in two upper-case hex digits
  ("caf\xE9.mp3" -> "caf\uFFFDE9.mp3"), and a U+FFFD of the name that two such digits follow
  as its own three bytes so written. Turning each such sequence back into its byte gives the
  exact path.

Sharding (--shard): shard K of N works on the files at positions K, K+N, K+2N... of the sorted
  distinct input list: give every shard the same list. Positions rather than a hash of the path,
  so the shards' sizes differ by at most one; adding or removing a file moves others between
  shards, so keep the list fixed while a run's shards (and their reruns) go on.
  --shard auto      Slurm job array: K = (SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN) /
                    SLURM_ARRAY_TASK_STEP + 1, N = SLURM_ARRAY_TASK_COUNT (an array of one row,
                    e.g. --array=0-8 or 1-9 or 0-16:2; a list such as 1,4,9 is refused)
  --shard auto/N    Kubernetes Indexed Job: K = JOB_COMPLETION_INDEX + 1 (it counts from 0), N
                    the Job's completions; under Slurm, N must equal the array's task count

Skipping (--skip-existing, from the first run on): each output it finishes gets a hidden
  sidecar beside it, ".<output name>.tessaro.json" (the output keeps the source's tags byte for
  byte, so no mark is put into it). A file is skipped when its sidecar names this source with the
  same size and modification time and the same --effect, and the output still has the recorded
  SHA-256. Runs without the flag write no sidecar.

Report (--report FILE): one record per file, appended (shards' reports concatenate):
  JSON lines {index, file, status, output?, sha256?, words: [{text, start, end, effect,
  source, confidence}], error?}; status done, skipped, analysed (--dry-run) or error; source
  "list" (the word list) or "ai" (the AI review chose it). A name ending in .csv gives CSV:
  index,file,status,output,sha256,text,start,end,effect,source,confidence,error, one row per
  edited word (one row with empty word columns for a file without any), the header written
  only into an empty file.

Exit status: 0 every file succeeded; 1 a file failed; 2 bad usage;
  130 / 143 stopped by Ctrl-C / SIGTERM (no partial output is left).)";

// Writes to stderr, which keeps the message out of the event stream on stdout, and returns the
// exit status so that main can report and leave in one statement.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "tessaro: %s\nRun 'tessaro clean --help' for the options.\n", text.c_str());
  return kUsage;
}

}  // namespace

// Runs in a fixed order: parse the options, check everything that counts as bad usage, emit meta,
// get the word list, then run the batch. Since the usage checks come before meta, a caller that
// sees exit status 2 has received no events.
int main(int argc, char** argv) {
  CLI::App app{"tessaro: clean songs with Tessaro from the command line"};
  app.footer(kFooter);
  // Zero subcommands must be allowed, or --version alone would be a parse error. The missing
  // subcommand is dealt with after parsing.
  app.require_subcommand(0, 1);
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");

  CleanOptions opts;
  auto* clean = app.add_subcommand("clean", "Transcribe songs, find the listed words and write clean copies");
  clean->add_option("files", opts.files, "Song files to clean");
  clean->add_flag("--stdin", opts.read_stdin, "Also read paths from standard input, one per line");
  clean->add_option("--provider", opts.provider, "Transcription provider")
      ->check(CLI::IsMember({"tessaro"}))->capture_default_str();
  clean->add_flag("--json", opts.json, "Write JSON lines instead of the readable display");
  clean->add_option("--concurrency", opts.concurrency, "Files worked on at once")
      ->check(CLI::Range(1, 16))->capture_default_str();
  clean->add_option("--output-dir", opts.output_dir, "Folder for the clean files (default: beside each song)");
  // Zero values are accepted so that the suffix can be empty. Leaving the option out is a
  // different case, in which batch_output_path falls back to its own default.
  clean->add_option("--output-suffix", opts.output_suffix,
                    "Text after the song's name in the output name (default: \" (clean)\"); may be empty")
      ->expected(0, 1)->default_str("");
  // The accepted values come from effect_names, so a new effect has to be added there before the
  // parser lets it through.
  clean->add_option("--effect", opts.effect, "What flagged words get")
      ->check(CLI::IsMember(effect_names()))->capture_default_str();
  clean->add_flag("--dry-run", opts.dry_run, "Transcribe and report the flagged words; write nothing");
  clean->add_option("--language", opts.language, "Language of the lyrics")->capture_default_str();
  clean->add_flag("--ai-review", opts.ai_review, "Have the flagged words reviewed by the AI in context");
  clean->add_option("--badwords-file", opts.badwords_file,
                    "Word list, one word or phrase a line (default: the account's list)");
  clean->add_option("--shard", opts.shard, "Work on part K of N of the list: K/N, auto or auto/N (see below)");
  clean->add_flag("--skip-existing", opts.skip_existing,
                  "Skip a file whose clean output, finished by this tool, already stands");
  clean->add_option("--report", opts.report, "Append one record per file to FILE (JSON lines, or CSV for .csv)");
  clean->footer(kFooter);

  // CallForHelp derives from ParseError, so it must be caught first; otherwise asking for help
  // would end with the usage status. For other parse errors app.exit only prints the message, and
  // its own code is replaced by kUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsage;
  }
  // Answered before the checks on the subcommand, API key and inputs, so it works without any of
  // them.
  if (version) {
    std::printf("cli-v%s (%s)\n", cli_version(), cli_commit());
    return 0;
  }
  if (!clean->parsed()) {
    std::cout << app.help();
    return kUsage;
  }
  // The parser accepts an explicit empty value, as in --language "", so it is refused here.
  if (opts.language.empty()) return usage_error("--language needs a language");
  Shard shard;
  // The lookup is passed in as a function because the auto forms take the shard's position from
  // environment variables set by the job scheduler.
  if (opts.shard) {
    auto parsed = parse_shard(*opts.shard, [](const std::string& name) { return platform::getenv_opt(name); });
    if (!parsed) return usage_error(parsed.error().text());
    shard = *parsed;
  }

  BatchSetup setup;
  setup.env = Environment::read();
  // Environment::read trims the value, so a key of blanks only is treated as not set.
  if (setup.env.api_key.empty()) return usage_error("TESSARO_API_KEY is not set");
  // Reads standard input to its end before any file is worked on, because the event indexes are
  // positions in the complete sorted list.
  auto inputs = collect_inputs(opts.files, opts.read_stdin, std::cin);
  if (inputs.empty()) return usage_error("no input files (give paths, or --stdin and one path a line)");
  // Stays unset without --badwords-file, which later triggers the fetch of the account's list. A
  // readable file without words still sets it, to an empty list, and nothing is fetched.
  std::optional<std::vector<std::string>> list;
  if (!opts.badwords_file.empty()) {
    list = read_word_file(opts.badwords_file);
    if (!list) return usage_error("cannot read the word list " + quote(opts.badwords_file));
  }
  setup.options = opts;
  // Owns the writer while outcomes holds only a plain pointer to it, null without --report. It is
  // declared before outcomes so that it is destroyed after it.
  std::unique_ptr<ReportWriter> report;
  if (!opts.report.empty()) {
    auto opened = ReportWriter::open(opts.report);
    if (!opened) return usage_error("cannot open the report: " + opened.error().text());
    report = std::move(*opened);
  }

  // The service client's notes (queueing, retries) go to the standard log, never to stdout.
  cloud::httpretry::set_log_hook([](const std::string& line) { standard_log(line); });
  // stream must also outlive outcomes, which gets a plain pointer. The terminal check decides
  // between redrawn live lines and plain ones, so redirected output gets no cursor codes.
  auto stream = opts.json ? json_sink(stdout) : human_sink(stdout, ::isatty(STDOUT_FILENO) != 0);
  OutcomeSink outcomes(stream.get(), setup.options, report.get());
  EventSink* sink = &outcomes;
  setup.sink = sink;
  Ctx ctx = Context::with_cancel(Context::background());
  // Built on the cancellable context that the word list fetch and the batch also receive.
  // received() gives the signal's number, or 0 when none came.
  StopSignals stop(ctx);

  BatchProgress meta;
  meta.event = "meta";
  // Counts the whole input list, even when a shard works on only part of it.
  meta.total = static_cast<int>(inputs.size());
  meta.version = std::string("v") + cli_version();
  meta.commit = cli_commit();
  sink->emit(meta);

  if (!list) {
    auto fetched = fetch_word_list(ctx, setup.env);
    if (!fetched) {
      standard_log(fetched.error().text());
      // Without a list nothing can be flagged: every file fails rather than passing uncleaned.
      int failed = 0;
      for (size_t i = 0; i < inputs.size(); ++i) {
        // holds takes the position from 0 while events count from 1. Shard 2 of 3 over seven files
        // holds i = 1 and 4, reports indexes 2 and 5, and ends with failed at 2.
        if (!shard.holds(i)) continue;
        ++failed;
        BatchProgress p;
        p.event = "error";
        p.index = static_cast<int>(i + 1);
        p.total = meta.total;
        p.file = inputs[i];
        p.stage = "words";
        p.error = fetched.error().text();
        sink->emit(p);
      }
      // run_batch is not reached on this path, so the closing event is emitted here for readers
      // that wait for it.
      BatchProgress done;
      done.event = "batch_complete";
      done.total = meta.total;
      done.failed = failed;
      sink->emit(done);
      // A signal outranks the failure status: Ctrl-C is signal 2 and gives 130, SIGTERM is 15 and
      // gives 143.
      return stop.received() ? 128 + stop.received() : 1;
    }
    list = std::move(*fetched);
  }
  // Both sources of the list meet here, and the matcher must be in setup before run_batch receives
  // it.
  setup.words = effects::WordList(*list);

  auto counts = run_batch(ctx, setup, inputs, BatchScope{shard, &outcomes});
  // Checked before the counts, so a stopped run is not reported as a success or as an ordinary
  // failure.
  if (int sig = stop.received()) return 128 + sig;
  return counts.failed == 0 ? 0 : 1;
}
