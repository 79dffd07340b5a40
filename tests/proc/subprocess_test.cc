/*
 * Starts real child processes through run and run_streaming and checks output, error text and
 * cancellation. run gathers stdout and stderr separately and sets an error for a failed start, a
 * nonzero exit, a fatal signal or a cancelled context. run_streaming passes stdout to a callback
 * line by line and still collects stderr.
 */
#include "proc/subprocess.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace tessaro::proc {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, LargeStdoutAndStderrAtOnceDoNotDeadlock) {
  // 4 MiB on each stream, interleaved: a reader that drained only one would block the child.
  auto r = run(Context::background(),
               {"/bin/sh", "-c", "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r.ok()) << r.error->text();
  // 64 rounds of 65536 bytes make 4194304, which is 4 << 20.
  EXPECT_EQ(r.out.size(), 4u << 20);
  EXPECT_EQ(r.err_text.size(), 4u << 20);
}

TEST(Subprocess, ExitStatusAndStartFailures) {
  auto r = run(Context::background(), {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "exit status 3");
  // Output produced before the failure is kept beside the error.
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err_text, "err\n");
  auto missing = run(Context::background(), {"/no/such/program"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text(), "fork/exec /no/such/program: no such file or directory");
  // $$ is the shell's own process id, so the direct child dies by signal instead of exiting with a
  // status.
  auto killed = run(Context::background(), {"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->text(), "signal: killed");
}

TEST(Subprocess, StdinIsFedAndArgumentsReachTheChildUntouched) {
  RunOptions o;
  // 1 MiB is more than a pipe normally holds, so run must keep feeding while the child reads. It
  // must also close stdin, or wc would wait forever.
  o.stdin_data = std::string(1 << 20, 'a');
  auto r = run(Context::background(), {"/usr/bin/wc", "-c"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::stoul(r.out), 1u << 20);
  // No shell sits in between, so $(id) and ; arrive as plain text. printf repeats its format for
  // each remaining argument.
  auto args = run(Context::background(), {"/usr/bin/printf", "%s|", "a b", "$(id)", "'q'", ";"});
  EXPECT_EQ(args.out, "a b|$(id)|'q'|;|");
}

TEST(Subprocess, CancelledContextKillsTheChildAndItsGroup) {
  auto ctx = Context::with_cancel(Context::background());
  std::thread t([&] {
    // Gives the shell time to start its background sleep, so the cancel meets a running group.
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  RunOptions o;
  o.own_process_group = true;
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes open: only killing the whole group ends the read.
  auto r = run(ctx, {"/bin/sh", "-c", "sleep 60 & sleep 60"}, o);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "context canceled");
  auto pre = Context::with_cancel(Context::background());
  pre->cancel();
  EXPECT_EQ(run(pre, {"/bin/true"}).error->text(), "context canceled");
}

TEST(Subprocess, StreamingDeliversLinesAsTheyComeAndBoundsLineLength) {
  std::vector<std::string> lines;
  auto r = run_streaming(Context::background(),
                         {"/bin/sh", "-c", "printf 'a\\r\\nb\\n'; echo err >&2; printf 'tail'"},
                         [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r.ok());
  // The carriage return is dropped with the newline, and the unterminated last piece still counts
  // as a line.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "tail"}));
  EXPECT_EQ(r.err_text, "err\n");

  StreamOptions o;
  // The child sends 5000 bytes without a newline, so the limit is passed before a line is
  // complete.
  o.max_line = 1000;
  auto long_line = run_streaming(Context::background(), {"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x"},
                                 [](std::string_view) {}, o);
  ASSERT_TRUE(long_line.error);
  EXPECT_EQ(long_line.error->text(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace tessaro::proc
