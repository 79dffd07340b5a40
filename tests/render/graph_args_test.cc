/*
 * Checks how a filter graph reaches FFmpeg's command line: inline when short, and through a
 * temporary script file from kGraphScriptThreshold on. The script option depends on FFmpeg's help
 * output, which most tests here fake with a callable, while one runs the real program. The result
 * owns the script file, so it must outlive the FFmpeg run.
 */
#include "render/graph_args.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tessaro::render {
namespace {

namespace fs = std::filesystem;

proc::CommandResult help_text(const std::string& text) {
  proc::CommandResult r;
  r.out = text;
  return r;
}

TEST(AudioGraphArgs, InlineBelowTheThreshold) {
  // One character under the limit is the longest inline graph; the probe must not run, as its
  // answer would not matter.
  std::string graph(kGraphScriptThreshold - 1, 'x');
  int probes = 0;
  auto a = audio_graph_args(graph, [&](const std::vector<std::string>&) {
    ++probes;
    return help_text("");
  });
  ASSERT_TRUE(a);
  EXPECT_EQ(a->args, (std::vector<std::string>{"-filter_complex", graph}));
  EXPECT_TRUE(a->script.path().empty());
  EXPECT_EQ(probes, 0);
}

TEST(AudioGraphArgs, ScriptFileFromTheThresholdDeletedAfterUse) {
  std::string graph(kGraphScriptThreshold, 'y');
  // Declared outside the block so the path can be checked after the owning result is destroyed.
  fs::path script;
  {
    auto a = audio_graph_args(Context::background(), graph, "/usr/bin/ffmpeg");
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_EQ(a->args.size(), 2u);
    EXPECT_EQ(a->args[0], "-filter_complex_script") << "FFmpeg 5.1 still has the script option";
    script = a->args[1];
    EXPECT_EQ(script.filename().string().rfind("tessaro-filter-", 0), 0u);
    EXPECT_EQ(script.extension(), ".txt");
    EXPECT_EQ(testing::read_text(script), graph);
  }
  EXPECT_FALSE(fs::exists(script));
}

TEST(AudioGraphArgs, NewerFfmpegAndProbeFailure) {
  std::string graph(20000, 'z');
  std::vector<std::string> asked;
  auto a = audio_graph_args(graph, [&](const std::vector<std::string>& args) {
    asked = args;
    // This help text lacks -filter_complex_script, which selects the -/filter_complex spelling.
    return help_text("-filter_complex graph_description  create a complex filtergraph\n");
  });
  ASSERT_TRUE(a);
  EXPECT_EQ(asked, (std::vector<std::string>{"-hide_banner", "-h", "full"}));
  EXPECT_EQ(a->args[0], "-/filter_complex");

  testing::TempDir tmp;
  // Set after the first script was created, so only the failing call could put a file in this
  // directory.
  testing::ScopedEnv private_tmp("TMPDIR", tmp.path().string());
  auto failed = audio_graph_args(graph, [&](const std::vector<std::string>&) {
    proc::CommandResult r;
    r.error = Error("exit status 1");
    return r;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "check FFmpeg filter script support: exit status 1");
  ASSERT_NE(failed.error().cause(), nullptr);
  // No script file is left behind by a failed probe.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tessaro::render
