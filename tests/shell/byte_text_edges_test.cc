// A file name that is not UTF-8 at every JSON edge the backend owns: each one writes it in the
// text form of base/byte_text.h, which gives the exact bytes back, and the methods the page
// hands such a path to find the very file. Every wire is written with nlohmann's strict dump,
// so an edge that forgets the conversion throws here as it would have in the editor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "base/batch_progress.h"
#include "base/byte_text.h"
#include "bridge/events.h"
#include "shell/browser_chooser.h"
#include "shell/folder_listing.h"
#include "support/test_support.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

struct AnswerWith : app::Desktop {
  std::vector<std::string> answer;
  Result<std::vector<std::string>> choose(const app::DialogRequest&) override { return answer; }
};

struct DumpingSink : bridge::EventSink {
  std::string last;
  void emit(const std::string&, const json& data) override { last = data.dump(); }
};

struct Edges : ::testing::Test {
  TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv c{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv d{"XDG_CACHE_HOME", (home / "cache").string()};
  // Apart from home, where the editor keeps its log.
  std::string folder = fs::canonical(home.path()).string() + "/songs";
  std::string song = folder + "/caf\xE9 song.mp3";
  void SetUp() override {
    fs::create_directory(folder);
    std::ofstream(song) << "0123456789";
    std::ofstream(folder + "/other.mp3") << "x";
  }
};

TEST_F(Edges, EveryJsonEdgeWritesTheBytesReversibly) {
  struct Place {
    const char* name;
    std::function<std::string(const std::string&)> wire;  // the JSON text that leaves
    const char* pointer;                                   // where the path is in it
  };
  const std::vector<Place> places = {
      {"event",
       [](const std::string& p) {
         auto sink = std::make_shared<DumpingSink>();
         bridge::EventEmitter events;
         events.attach(sink);
         events.emit("files:dropped", json::array({p}));
         return sink->last;
       },
       "/0"},
      {"method result",
       [](const std::string& p) {
         app::App app;
         auto desktop = std::make_shared<AnswerWith>();
         desktop->answer = {p};
         app.attach_desktop(desktop);
         bridge::MethodTable table;
         app.bind(table);
         auto out = table.call(Context::background(), "main.App.SelectAudioFile", json::array());
         EXPECT_TRUE(out.ok()) << out.error;
         return out.result.dump();
       },
       ""},
      {"batch tool line",
       [](const std::string& p) {
         BatchProgress b;
         b.event = "done";
         b.file = p;
         return batch_progress_line(b);
       },
       "/file"},
      {"batch event in the editor",  // the tool's line read back and sent on to the page
       [](const std::string& p) {
         BatchProgress b;
         b.event = "done";
         b.output = p;
         auto read = decode_batch_progress(batch_progress_line(b));
         EXPECT_TRUE(read) << read.error().text();
         auto sink = std::make_shared<DumpingSink>();
         bridge::EventEmitter events;
         events.attach(sink);
         events.emit("cli:batch:event", json(encode_batch_progress(*read)));
         return sink->last;
       },
       "/output"},
      {"folder listing",
       [](const std::string& p) {
         auto listing = shell::list_folder(fs::path(p).parent_path().string(), "/");
         EXPECT_TRUE(listing) << listing.error().text();
         // The one odd name hides nothing else.
         EXPECT_EQ((*listing)["entries"].size(), 2u);
         return json{{"path", (*listing)["path"].get<std::string>() + "/" +
                                  (*listing)["entries"][0]["name"].get<std::string>()}}
             .dump();
       },
       "/path"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    std::string wire;
    ASSERT_NO_THROW(wire = place.wire(song));
    json back = json::parse(wire);
    std::string text = back.at(json::json_pointer(place.pointer)).get<std::string>();
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(text, folder + "/caf\xEF\xBF\xBD" "E9 song.mp3");
    EXPECT_EQ(text_to_bytes(text), song);
  }
}

TEST_F(Edges, PathsHandedBackReachTheExactFile) {
  app::App app;
  bridge::MethodTable table;
  app.bind(table);
  std::string text = bytes_to_text(song);

  auto stats = table.call(Context::background(), "main.App.GetFileStats", json::array({text}));
  ASSERT_TRUE(stats.ok()) << stats.error;
  EXPECT_EQ(stats.result["sizeBytes"], 10);
  EXPECT_EQ(stats.result["path"], text);
  EXPECT_NO_THROW((void)stats.result.dump());

  // A refusal names the file in a readable form and is writable JSON.
  auto missing = table.call(Context::background(), "main.App.GetFileStats", json::array({bytes_to_text(song + "\xFF")}));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error, ::testing::HasSubstr("caf\xEF\xBF\xBD song.mp3\xEF\xBF\xBD"));
  EXPECT_NO_THROW((void)json(missing.error).dump());

  // The folder listing asked for a folder by its text form.
  fs::create_directory(folder + "/d\xE9j\xE0");
  std::ofstream(folder + "/d\xE9j\xE0/in.mp3") << "x";
  auto sub = shell::list_folder(bytes_to_text(folder + "/d\xE9j\xE0"), "/");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(text_to_bytes((*sub)["path"].get<std::string>()), folder + "/d\xE9j\xE0");
  EXPECT_EQ((*sub)["entries"][0]["name"], "in.mp3");

  // The in-page chooser answers with the text form; the dialog gives the bytes.
  std::promise<json> asked;
  shell::BrowserChooser chooser([&](const std::string& n, const json& d) {
    if (n == "dialog:request") asked.set_value(d);
  }, folder + "/d\xE9j\xE0");
  auto chosen = std::async(std::launch::async, [&] { return chooser.open_file({"Select Audio File", {}, false}); });
  json request = asked.get_future().get();
  EXPECT_NO_THROW((void)request.dump());
  EXPECT_EQ(text_to_bytes(request["home"].get<std::string>()), folder + "/d\xE9j\xE0");
  ASSERT_TRUE(chooser.answer(request["id"].get<std::string>(), json::array({text})));
  auto got = chosen.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, song);
}

}  // namespace
}  // namespace tessaro::testing
