/*
 * Feeds a run of batch events through the human-readable sink into a temporary file and compares
 * the whole text that comes out. The sink lives in an inner block, so it is destroyed before the
 * file is rewound and read back.
 */
#include "cli/events.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tessaro::cli {
namespace {

TEST(HumanSink, PlainLinesWhenNotATerminal) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    auto sink = human_sink(f, false);
    auto ev = [](const char* name, int index) {
      BatchProgress p;
      p.event = name;
      p.index = index;
      p.total = 2;
      return p;
    };
    auto start = ev("start", 1);
    start.file = "/music/one.mp3";
    sink->emit(start);
    auto prog = ev("progress", 1);
    prog.stage = "rendering";
    // Three updates of one stage give a single "rendering" line in the expected text, because the
    // sink is told this is no terminal.
    for (int i : {0, 50, 100}) {
      prog.current = i;
      prog.total = 100;
      sink->emit(prog);
    }
    auto done = ev("done", 1);
    done.file = start.file;
    done.output = "/out/one (clean).mp3";
    done.words_muted = 3;
    sink->emit(done);
    auto err = ev("error", 2);
    err.file = "/music/two.mp3";
    // The stage comes out as words, the backend code in brackets after the message.
    err.stage = "song_too_long";
    err.error = "Too long";
    err.backend_code = "SONG_TOO_LONG";
    sink->emit(err);
    auto all = ev("batch_complete", 0);
    all.succeeded = 1;
    all.failed = 1;
    all.total_words_muted = 3;
    sink->emit(all);
  }
  std::rewind(f);
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(text,
            "[1/2] one.mp3: rendering\n"
            "[1/2] one.mp3: done, 3 words muted -> /out/one (clean).mp3\n"
            "[2/2] two.mp3: failed while checking the song's length: Too long [SONG_TOO_LONG]\n"
            "1 succeeded, 1 failed, 3 words muted\n");
}

}  // namespace
}  // namespace tessaro::cli
