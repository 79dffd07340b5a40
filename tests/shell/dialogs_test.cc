/*
 * Checks what the shell's dialogs are asked to show and how scripted answers take the place of a
 * user. The builder functions return plain descriptions (title, message, filters, suggested name),
 * so the first test compares fields without opening a window. The second pins down the file name
 * rule behind the save dialog's suggestion. The last one feeds those same descriptions to
 * ScriptedDialogs, which reads its answers from a JSON file and records each request for later
 * inspection.
 */
#include "shell/dialogs.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tessaro::testing {
namespace {

TEST(Dialogs, TheApplicationsDialogsHaveTheirTitlesAndFilters) {
  auto audio = shell::audio_file_dialog();
  EXPECT_EQ(audio.title, "Select Audio File");
  EXPECT_EQ(audio.filters, (std::vector<shell::FileFilter>{{"Audio Files (*.mp3;*.wav;*.opus)", "*.mp3;*.wav;*.opus"}}));
  EXPECT_TRUE(audio.can_create_folders);
  auto batch = shell::batch_files_dialog();
  EXPECT_EQ(batch.title, "Select Audio Files for Batch Processing");
  EXPECT_EQ(batch.filters[0].patterns, "*.mp3;*.wav;*.opus;*.flac;*.ogg;*.m4a;*.aac;*.wma");
  EXPECT_EQ(batch.filters[0].display_name, "Audio Files (*.mp3;*.wav;*.opus;*.flac;*.ogg;*.m4a;*.aac;*.wma)");
  auto dir = shell::output_dir_dialog();
  EXPECT_EQ(dir.title, "Select Output Directory");
  EXPECT_TRUE(dir.filters.empty());
  auto opus = shell::save_audio_dialog("song.final.wav", "opus");
  EXPECT_EQ(opus.message, "Save Edited Audio");
  EXPECT_EQ(opus.filters, (std::vector<shell::FileFilter>{{"Opus Files (*.opus)", "*.opus"}}));
  EXPECT_EQ(opus.suggested_name, "song.final.opus");
  // A format other than "opus" ends up as MP3 here: "wav" gives the *.mp3 filter and turns "song"
  // into "song.mp3".
  auto mp3 = shell::save_audio_dialog("song", "wav");
  EXPECT_EQ(mp3.filters, (std::vector<shell::FileFilter>{{"MP3 Files (*.mp3)", "*.mp3"}}));
  EXPECT_EQ(mp3.suggested_name, "song.mp3");
}

// A dot counts as an extension only after the last separator, be it / or \, so the one in
// "my.album" stays. The format is matched by case: "OPUS" is not "opus" and gives .mp3, as the
// empty format does. An empty name yields the bare extension.
TEST(Dialogs, SuggestedNameReplacesOnlyTheLastExtensionOfTheFileName) {
  struct Case {
    const char* given;
    const char* format;
    const char* want;
  } cases[] = {
      {"song.final.wav", "opus", "song.final.opus"},
      {"song", "mp3", "song.mp3"},
      {"song", "", "song.mp3"},
      {"/music/my.album/track", "opus", "/music/my.album/track.opus"},
      {"C:\\music\\my.album\\track", "mp3", "C:\\music\\my.album\\track.mp3"},
      {"/music/track.mp3", "OPUS", "/music/track.mp3"},
      {"", "opus", ".opus"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::save_name_for_format(c.given, c.format), c.want) << c.given;
}

// Each kind of dialog has its own list of answers, used up from the front. A path is a choice,
// null a cancel, and an object with "error" a failure carrying that text.
TEST(ScriptedDialogs, AnswersInOrderAndKeepsEveryRequest) {
  TempDir dir;
  write_text(dir / "script.json", R"({
    "open": ["/a.mp3", null, {"error": "dialog failed"}],
    "open_multiple": [["/a.mp3", "/b.wav"]],
    "folder": ["/out"],
    "save": ["/out/song.opus"]
  })");
  auto d = shell::ScriptedDialogs::from_file((dir / "script.json").string());
  ASSERT_TRUE(d) << d.error().text();
  auto& s = **d;
  EXPECT_EQ(*s.open_file(shell::audio_file_dialog()), "/a.mp3");
  EXPECT_EQ(*s.open_file(shell::audio_file_dialog()), "") << "a cancelled dialog is an empty answer";
  auto failed = s.open_file(shell::audio_file_dialog());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "dialog failed");
  EXPECT_FALSE(s.open_file(shell::audio_file_dialog())) << "no answers left";
  EXPECT_EQ(*s.open_files(shell::batch_files_dialog()), (std::vector<std::string>{"/a.mp3", "/b.wav"}));
  EXPECT_EQ(*s.select_folder(shell::output_dir_dialog()), "/out");
  EXPECT_EQ(*s.save_file(shell::save_audio_dialog("song.wav", "opus")), "/out/song.opus");
  json req = s.requests();
  // Four open calls, then one each for open_multiple, folder and save. The open call that found no
  // answer left is recorded too, which puts the save request at index 6.
  ASSERT_EQ(req.size(), 7u);
  EXPECT_EQ(req[0], (json{{"kind", "open"}, {"title", "Select Audio File"},
                          {"filters", json::array({json::array({"Audio Files (*.mp3;*.wav;*.opus)", "*.mp3;*.wav;*.opus"})})}}));
  EXPECT_EQ(req[6]["suggestedName"], "song.opus");
  EXPECT_EQ(req[6]["title"], "Save Edited Audio");
  EXPECT_FALSE(shell::ScriptedDialogs::from_file((dir / "missing.json").string()));
}

}  // namespace
}  // namespace tessaro::testing
