// The real window under Xvfb: the embedded page loads, bound calls go through WebKit's script
// messages and come back, events from worker threads arrive, failures reject with their exact
// text, the window state survives a close and reopen, and dropped files become an event.
// Run by scripts/suites/desktop.sh (xvfb-run + dbus-run-session).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/editor_log.h"
#include "base/byte_text.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "proc/subprocess.h"
#include "shell/app_desktop.h"
#include "shell/dialogs.h"
#include "shell/local_service.h"
#include "shell/shell.h"
#include "shell/test_methods.h"
#include "shell/window_state.h"
#include "spoken_song.h"
#include "support/test_support.h"

// GTK and WebKit keep process-wide caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\nleak:libglib-2.0\n"
         "leak:libgobject-2.0\nleak:libgio-2.0\nleak:libfontconfig\nleak:libpango\nleak:libcairo\n"
         "leak:libatk\nleak:libatspi\nleak:libharfbuzz\nleak:libgdk_pixbuf\nleak:libsoup\nleak:libEGL\n"
         "leak:libGL\nleak:libepoxy\nleak:libdbus\nleak:libX11\nleak:libxkbcommon\n";
}

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPageWait = 90s;  // a cold WebKit start under sanitizers on a busy machine

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shell::gui_available()) GTEST_FAIL() << "no display: run under xvfb-run (scripts/suites/desktop.sh)";
  }

  // Runs one window on this thread while `checks` drives it from another; returns once the
  // window has closed and the shutdown hook has run.
  void run_window(const std::function<void(shell::DesktopShell&, shell::Window&)>& checks,
                  shell::ShellOptions opts = {}) {
    app::App app;
    bridge::MethodTable table;
    app.bind(table);
    shell::TestMethods tests([&app](const std::string& n, const json& d) { app.emit(n, d); });
    tests.bind(table);
    opts.media = app.media();
    if (desktop) app.attach_desktop(desktop);
    auto created = shell::DesktopShell::create(table, opts);
    ASSERT_TRUE(created) << created.error().text();
    auto shell = *created;
    app.attach_shell(shell);
    std::atomic<int> shutdowns{0};
    shell->on_shutdown([&] { ++shutdowns; });
    shell->on_service_startup([&] { (void)app.ServiceStartup(Context::background(), json::object()); });
    shell::Window& window = shell->create_main_window();
    shell::register_startup_window_logs(window);
    shell::manage_window_state(window, false);
    shell::register_file_drop_hook(window, [&app](const std::string& n, const json& d) { app.emit(n, d); });

    std::thread driver([&] {
      struct QuitAtEnd {
        shell::DesktopShell& s;
        ~QuitAtEnd() { s.quit(); }
      } quit{*shell};
      checks(*shell, window);
    });
    auto r = shell->run();
    driver.join();
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_EQ(shutdowns.load(), 1);
    app.attach_shell(nullptr);
  }

  static json eval(shell::DesktopShell& s, const std::string& body) {
    auto r = s.run_script(body, 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().text()) << "\n" << body;
    return r ? *r : json();
  }

  // Polls the page until the script returns `want`.
  static bool wait_for(shell::DesktopShell& s, const std::string& body, const json& want,
                       std::chrono::seconds limit = kPageWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < end) {
      auto r = s.run_script(body, 20s);
      if (r && *r == want) return true;
      if (r) last = *r;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "waited in vain for " << want.dump() << ", last " << last.dump() << "\n" << body;
    return false;
  }

  // Runs xdotool, as a user's hand on the mouse and window edges.
  static proc::CommandResult xdotool(std::vector<std::string> args) {
    auto path = platform::look_path("xdotool", platform::getenv_opt("PATH").value_or("/usr/bin"));
    if (!path) return {"", "", path.error()};
    args.insert(args.begin(), path->string());
    return proc::run(Context::with_timeout(Context::background(), 30s), args);
  }

  // Drags these files from a small window of their own in the screen's corner onto the
  // window, as a hand on the mouse would, then runs `then` while the source still lives
  // (the drop's data is fetched from it after the button is let go).
  static void drag_onto_window(const std::vector<std::string>& paths, const std::function<void()>& then) {
    // The window is centred: x 96..1824, y 54..1026 on the 1920x1080 screen.
    auto ctx = Context::with_timeout(Context::background(), 60s);
    std::promise<void> ready;
    auto ready_fut = ready.get_future();
    std::atomic<bool> said_ready{false};
    std::vector<std::string> args = {TESSARO_DRAG_SOURCE, "1830", "1030"};
    args.insert(args.end(), paths.begin(), paths.end());
    std::thread source([&] {
      proc::run_streaming(ctx, args, [&](std::string_view line) {
        if (line == "ready" && !said_ready.exchange(true)) ready.set_value();
      });
      if (!said_ready.exchange(true)) ready.set_value();
    });
    struct JoinAtEnd {
      Ctx& ctx;
      std::thread& t;
      ~JoinAtEnd() {
        ctx->cancel();
        t.join();
      }
    } join{ctx, source};
    ASSERT_EQ(ready_fut.wait_for(30s), std::future_status::ready);
    std::this_thread::sleep_for(300ms);
    auto drag = xdotool({"mousemove", "1870", "1055", "sleep", "0.3", "mousedown", "1", "sleep", "0.3",
                         "mousemove", "1860", "1045", "sleep", "0.3", "mousemove", "1500", "800", "sleep", "0.3",
                         "mousemove", "900", "500", "sleep", "0.5", "mousemove", "905", "505", "sleep", "0.5",
                         "mouseup", "1"});
    EXPECT_TRUE(drag.ok()) << drag.err_text;
    then();
  }

  static size_t count_colours(const fs::path& png) {
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!pix) return 0;
    std::set<uint32_t> colours;
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    int channels = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
    for (int y = 0; y < gdk_pixbuf_get_height(pix); y += 2)
      for (int x = 0; x < gdk_pixbuf_get_width(pix); x += 2) {
        const guchar* p = px + y * stride + x * channels;
        colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      }
    g_object_unref(pix);
    return colours.size();
  }

  // Signed out, the first screen is the sign-in card.
  static bool page_ready(shell::DesktopShell& s) {
    return wait_for(s, "return document.querySelector('[data-testid=signin-screen] h1')?.textContent ?? null",
                    "Welcome to Tessaro Editor");
  }

  // Answers the window's dialogs when set (the native ones need a hand on the mouse).
  std::shared_ptr<app::Desktop> desktop;

  TempDir home;
  ScopedEnv env_home{"HOME", home.path().string()};
  ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv env_cache{"XDG_CACHE_HOME", (home / "cache").string()};
  ScopedEnv env_data{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnv env_state{"XDG_STATE_HOME", (home / "state").string()};
  // A desktop without a default browser (a server under Xvfb): open_url uses its own window.
  ScopedEnv env_data_dirs{"XDG_DATA_DIRS", data_dirs_without_applications()};

  // The system's data folders as they are (schemas, icons, MIME types), less the applications.
  // One folder for the whole process: GLib reads these folders once and keeps using them.
  static std::string data_dirs_without_applications() {
    static TempDir dir;
    static const bool made = [] {
      for (const auto& e : fs::directory_iterator("/usr/share"))
        if (e.path().filename() != "applications") fs::create_directory_symlink(e.path(), dir.path() / e.path().filename());
      return true;
    }();
    (void)made;
    return dir.path().string();
  }
};

TEST_F(DesktopTest, PageLoadsFromTheEmbeddedFilesAndTheBridgeWorks) {
  fs::path shot = home / "window.png";
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    EXPECT_EQ(eval(s, "return location.href"), "app://localhost/");
    EXPECT_EQ(eval(s, "return (await window.__tessaro.call(" + std::to_string(bridge::fnv1a32("main.App.GetAppInfo")) +
                          ", [])).version"),
              "v1.2.31");

    EXPECT_EQ(eval(s, R"(return await window.__tessaro.call("main.App.Greet", ["Ann"]))"), "Hello Ann, It's show time!");
    EXPECT_EQ(eval(s, "return await window.__tessaro.call(" + std::to_string(bridge::fnv1a32("main.App.Greet")) +
                          R"(, ["Bo"]))"),
              "Hello Bo, It's show time!");

    // A failing method rejects with exactly its text.
    EXPECT_EQ(eval(s, R"(
      try { await window.__tessaro.call("main.App.TestFail", ["Failed to start batch: \"x\" is gone"]); return "resolved"; }
      catch (e) { return [e.name, e.message]; })"),
              json({"BridgeError", "Failed to start batch: \"x\" is gone"}));
    json count = eval(s, R"(
      try { await window.__tessaro.call("main.App.WriteLog", ["a", "b"]); return "resolved"; }
      catch (e) { return e.message; })");
    EXPECT_THAT(count.dump(), ::testing::HasSubstr("expected 1 arguments, got 2"));

    // An event emitted from a worker thread reaches the page's listener; unsubscribing works.
    EXPECT_EQ(eval(s, R"(
      const seen = [];
      const got = new Promise((resolve) => {
        const off = window.__tessaro.on("transcription:status", (d) => { seen.push(d); off(); resolve(); });
      });
      await window.__tessaro.call("main.App.TestEmit", ["transcription:status", "Uploading…"]);
      await got;
      await window.__tessaro.call("main.App.TestEmit", ["transcription:status", "after unsubscribe"]);
      await new Promise((r) => setTimeout(r, 300));
      return seen;)"),
              json({"Uploading…"}));

    // Cancelling a pending call cancels its context in the backend.
    EXPECT_EQ(eval(s, R"(
      const p = window.__tessaro.call("main.App.TestWait", [30]);
      setTimeout(() => p.cancel(), 100);
      const t0 = Date.now();
      try { await p; return "resolved"; } catch (e) { return [e.message, Date.now() - t0 < 10000]; })"),
              json({"context canceled", true}));

    // The first frame can trail the DOM by a while (software GL under sanitizers): take
    // screenshots until one shows more than a plain background.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      auto shot_ok = s.save_screenshot(shot.string());
      ASSERT_TRUE(shot_ok) << shot_ok.error().text();
      if (count_colours(shot) > 50) break;
      std::this_thread::sleep_for(500ms);
    }

    // Navigation away from the app scheme is refused.
    eval(s, "location.href = 'file:///etc/hostname'; return null");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(eval(s, "return location.href"), "app://localhost/");
    EXPECT_EQ(eval(s, "return document.querySelector('[data-testid=signin-screen] h1')?.textContent ?? null"),
              "Welcome to Tessaro Editor");
  });

  // The screenshot is the page: the dark background, the accent colour of the cards, and text.
  GError* err = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(shot.c_str(), &err);
  ASSERT_NE(pix, nullptr) << (err ? err->message : "");
  int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix), stride = gdk_pixbuf_get_rowstride(pix);
  int channels = gdk_pixbuf_get_n_channels(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  size_t background = 0, accent = 0;
  std::set<uint32_t> colours;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      if (p[0] == 15 && p[1] == 15 && p[2] == 15) ++background;
      if (std::abs(p[0] - 56) < 12 && std::abs(p[1] - 189) < 12 && std::abs(p[2] - 248) < 12) ++accent;
    }
  }
  g_object_unref(pix);
  EXPECT_EQ(w, 1728);
  EXPECT_EQ(h, 972);
  // The sign-in page lays a faint glow over the top of the plain dark background.
  EXPECT_GT(background, static_cast<size_t>(w) * h / 3) << "much of the page is the plain dark background";
  EXPECT_GT(accent, 500u) << "the sign-in button's accent colour is drawn";
  EXPECT_GT(colours.size(), 50u) << "text is drawn (anti-aliased glyphs give many colours)";

  // The start-up window logs, once each.
  std::string log = read_text(home / "state/TessaroEditor/editor.log");
  for (const char* line : {"[startup] WebKitGTK runtime ready event received",
                           "[startup] WebKitGTK navigation completed event received",
                           "[startup] GTK window show notification received",
                           "[startup] setting window size to 1728x972", "[startup] service startup complete"}) {
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line;
  }
}

TEST_F(DesktopTest, WindowStateSurvivesACloseAndReopen) {
  const std::string size_js = "return [window.innerWidth, window.innerHeight]";
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    EXPECT_TRUE(wait_for(s, size_js, json({1728, 972}), 20s));
    // The user resizes the window.
    auto r = xdotool({"search", "--sync", "--name", "^Tessaro Editor$", "windowsize", "1300", "900"});
    EXPECT_TRUE(r.ok()) << r.err_text;
    EXPECT_TRUE(wait_for(s, size_js, json({1300, 900}), 20s));
  });
  auto saved = parse_json(read_text(home / ".tessaro/window-state.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (json{{"width", 1300}, {"height", 900}, {"maximised", false}}));

  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    EXPECT_TRUE(wait_for(s, size_js, json({1300, 900}), 20s));
  });
}

TEST_F(DesktopTest, DroppedFilesBecomeTheFilesDroppedEvent) {
  write_text(home / "one song.mp3", "x");
  write_text(home / "two.wav", "y");
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    eval(s, R"(window.__drops = []; window.__tessaro.on("files:dropped", (d) => window.__drops.push(d)); return null)");
    drag_onto_window({(home / "one song.mp3").string(), (home / "two.wav").string()}, [&] {
      EXPECT_TRUE(wait_for(s, "return window.__drops", json::array({json::array({(home / "one song.mp3").string(), (home / "two.wav").string()})}), 20s));
    });
  });
}

// A muted media element and a wait for one of its events that rejects on a media error,
// for the page scripts that load songs into the window.
constexpr const char* kMutedAudio = R"(
      const a = new Audio();
      a.muted = true;
      const wait = (name) => new Promise((resolve, reject) => {
        a.addEventListener(name, resolve, { once: true });
        a.addEventListener("error", () => reject(new Error(a.error ? a.error.message || String(a.error.code) : "error")), { once: true });
      });
)";

// A song's address from GetAudioData loads into the window's media element, which learns its
// length and seeks near the end of a long file.
TEST_F(DesktopTest, AudioDataAddressesLoadAndSeekInTheWindow) {
  fs::path song = home / "long song.mp3";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=361", "-ac", "1", "-b:a", "16k", song.string()});
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    json got = eval(s, "const address = await window.__tessaro.call(" + std::to_string(bridge::fnv1a32("main.App.GetAudioData")) +
                           ", [" + json(song.string()).dump() + "]);" + kMutedAudio + R"(
      try {
        const meta = wait("loadedmetadata");
        a.src = address;
        await meta;
        const seeked = wait("seeked");
        a.currentTime = 340;
        await seeked;
        return [address.slice(0, 23), Math.round(a.duration), Math.round(a.currentTime)];
      } catch (e) { return String(e); })");
    EXPECT_EQ(got, json({"data:audio/mpeg;base64,", 361, 340}));
  });
}

// A song whose name holds the byte 0xE9, which is not UTF-8, chosen in the file dialog and then
// dropped on the window: the window lives, the page gets the path in a text form it can hand
// back, and the song opens from it (its address plays, its waveform comes from its decode).
TEST_F(DesktopTest, ASongNamedOutsideUtf8OpensFromTheDialogAndFromADrop) {
  fs::path song = home / "caf\xE9 song.mp3";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=7", "-ac", "1", "-b:a", "32k", song.string()});
  const std::string text = bytes_to_text(song.string());
  ASSERT_EQ(text, (home / "caf\xEF\xBF\xBD" "E9 song.mp3").string());
  desktop = shell::make_app_desktop(std::make_shared<shell::ScriptedDialogs>(json{{"open", {text}}}));
  auto id = [](const char* method) { return std::to_string(bridge::fnv1a32(std::string("main.App.") + method)); };
  // What the editor does with a song's path: play it by address and draw its peaks.
  const std::string open_song = std::string(kMutedAudio) + R"(
      try {
        const url = await window.__tessaro.call()" + id("GetAudioURL") + R"(, [path]);
        const peaks = await window.__tessaro.call()" + id("GetWaveformPeaks") + R"(, [path, 10]);
        const meta = wait("loadedmetadata");
        a.src = url;
        await meta;
        return [path, Math.round(a.duration), Math.round(peaks.duration)];
      } catch (e) { return String(e); })";
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    json chosen = eval(s, "const path = await window.__tessaro.call(" + id("SelectAudioFile") + ", []);" + open_song);
    EXPECT_EQ(chosen, json({text, 7, 7})) << chosen.dump();

    eval(s, R"(window.__drops = []; window.__tessaro.on("files:dropped", (d) => window.__drops.push(d)); return null)");
    drag_onto_window({song.string()}, [&] { EXPECT_TRUE(wait_for(s, "return window.__drops", json::array({json::array({text})}), 20s)); });
    json dropped = eval(s, "const path = window.__drops[0]?.[0] ?? '';" + open_song);
    EXPECT_EQ(dropped, json({text, 7, 7})) << dropped.dump();
    // The window is still there to answer.
    EXPECT_EQ(eval(s, "return 1 + 1"), 2);
  });
}

// A song's address from GetAudioURL plays in the window's media element and seeks to the
// middle of a 6-minute song, fetching the parts it needs by range from the loopback server.
TEST_F(DesktopTest, SongAddressesPlayAndSeekInTheWindow) {
  fs::path song = home / "six minutes.mp3";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=361", "-ac", "2", "-b:a", "192k", song.string()});
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    json got = eval(s, "const url = await window.__tessaro.call(" + std::to_string(bridge::fnv1a32("main.App.GetAudioURL")) +
                           ", [" + json(song.string()).dump() + "]);" + kMutedAudio + R"(
      try {
        const ready = wait("canplay");
        const t0 = performance.now();
        a.src = url;
        await ready;
        const canplay = Math.round(performance.now() - t0);
        await a.play();
        const seeked = wait("seeked");
        a.currentTime = 180;
        await seeked;
        const at = a.currentTime;
        // Playing on from there: the time moves on from the middle, not from the start.
        const t1 = performance.now();
        while (a.currentTime < at + 0.5 && performance.now() - t1 < 20000) await new Promise((r) => setTimeout(r, 100));
        const later = a.currentTime;
        a.pause();
        const own = await fetch(url.replace(/^http:\/\/[^/]+\/media\/[0-9a-f]+\//, "app://localhost/media/"), { headers: { Range: "bytes=0-9" } });
        return [url.replace(/[0-9a-f]{32}/g, "H").replace(/[0-9]+/g, "N"), Math.round(a.duration), Math.round(at),
                later > at + 0.4 && later < at + 30, own.status, (await own.arrayBuffer()).byteLength, canplay];
      } catch (e) { return String(e); })");
    ASSERT_TRUE(got.is_array()) << got.dump();
    EXPECT_EQ(got[0], "http://N.N.N.N:N/media/H/H");
    EXPECT_EQ(got[1], 361);
    EXPECT_EQ(got[2], 180);
    EXPECT_EQ(got[3], true) << "playback goes on from the middle";
    // The app:// scheme serves the same song's parts to fetch().
    EXPECT_EQ(got[4], 206);
    EXPECT_EQ(got[5], 10);
    std::printf("[measure] 6-minute MP3 in the window: src set to canplay %d ms\n", got[6].get<int>());
  });
  // What the player asked for: the middle of the file came as a part, never through the whole
  // file again. The player either asks from the middle on, or has already asked for a part
  // that runs through it from an earlier position and reads on from that answer.
  std::string log = read_text(home / "state/TessaroEditor/editor.log");
  std::string requests;
  bool seek_part = false;
  constexpr uint64_t kMiddle = 4'300'000;  // 192 kb/s: three minutes in
  for (size_t at = log.find("[media] window request"); at != std::string::npos; at = log.find("[media] window request", at + 1)) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    requests += line + "\n";
    size_t served = line.find("content_range=\"bytes ");
    if (served != std::string::npos && line.find("status=206") != std::string::npos) {
      char* dash = nullptr;
      uint64_t first = std::strtoull(line.c_str() + served + 21, &dash, 10);
      uint64_t last = *dash == '-' ? std::strtoull(dash + 1, nullptr, 10) : 0;
      seek_part = seek_part || (first > 0 && first <= kMiddle && kMiddle <= last);
    }
  }
  std::printf("%s", requests.c_str());
  EXPECT_TRUE(seek_part) << requests;
}

// The page trusts the local service's certificate, checked against TESSARO_CA_FILE, for that
// host only; without the CA the same request fails.
TEST_F(DesktopTest, TrustsTheLocalServiceCertificateOnlyThroughItsCa) {
  auto openssl = [&](std::vector<std::string> args) {
    auto path = platform::look_path("openssl", platform::getenv_opt("PATH").value_or("/usr/bin"));
    ASSERT_TRUE(path);
    args.insert(args.begin(), path->string());
    proc::RunOptions in_home;
    in_home.cwd = home.path();
    auto r = proc::run(Context::with_timeout(Context::background(), 60s), args, in_home);
    ASSERT_TRUE(r.ok()) << r.err_text;
  };
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
           "-subj", "/CN=Tessaro Test CA"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1"});
  write_text(home / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  openssl({"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
           "-days", "2", "-extfile", "ext.cnf"});
  if (HasFatalFailure()) return;

  httplib::SSLServer service((home / "srv.pem").c_str(), (home / "srv.key").c_str());
  service.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("pong", "text/plain");
  });
  service.Get("/sign-in", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Local sign-in</title></head><body>sign in</body></html>", "text/html");
  });
  int port = service.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { service.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port);
  const std::string fetch = "try { const r = await fetch('" + url +
                            "/ping', {cache: 'no-store'}); return await r.text(); } catch (e) { return 'failed'; }";

  shell::ShellOptions trusted;
  trusted.runtime = {url, url, (home / "ca.pem").string()};
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    EXPECT_EQ(eval(s, "return window.__TESSARO_CONFIG__.cloudUrl"), url);
    EXPECT_EQ(eval(s, fetch), "pong");
    // With no default browser on this desktop, the page's URL opens in a window of our own,
    // which trusts the service the same way.
    EXPECT_EQ(eval(s, "await window.__tessaro.bridge().openURL('" + url + "/sign-in'); return 'opened'"), "opened");
    auto found = xdotool({"search", "--sync", "--name", "^Local sign-in$"});
    EXPECT_TRUE(found.ok()) << found.err_text;
    json refused = eval(s, "try { await window.__tessaro.bridge().openURL('file:///etc/passwd'); return 'opened'; } "
                           "catch (e) { return e.message; }");
    EXPECT_EQ(refused, "cannot open \"file:///etc/passwd\": only http and https addresses are opened");
  }, trusted);

  shell::ShellOptions untrusted;
  untrusted.runtime = {url, url, ""};
  run_window([&](shell::DesktopShell& s, shell::Window&) {
    if (!page_ready(s)) return;
    EXPECT_EQ(eval(s, fetch), "failed");
  }, untrusted);
  service.stop();
  serving.join();
}

// As installed, with no cloud address anywhere: the editor starts its own service, the page
// trusts it, the user signs in on its consent page (the in-app window on a desktop without a
// browser) and the song named on the command line opens and is transcribed. When the editor
// ends, its service is gone.
TEST_F(DesktopTest, WithoutACloudAddressItsOwnServiceSignsInAndTranscribesTheSongNamedAtLaunch) {
  fs::path song = home / "Music" / "spoken song.mp3";
  fs::create_directories(song.parent_path());
  fs::create_directories(home / "work");
  make_spoken_song(home / "work", song, {"we", "walk", "along", "the", "river", "in", "the", "morning"}, 0.2);
  ScopedEnv cloud("TESSARO_CLOUD_URL", std::nullopt);
  ScopedEnv releases("TESSARO_RELEASES_URL", std::nullopt);
  ScopedEnv ca("TESSARO_CA_FILE", std::nullopt);
  ScopedEnv path("PATH", std::string(TESSARO_LOCALCLOUD_DIR) + ":" + platform::getenv_opt("PATH").value_or("/usr/bin:/bin"));
  int service_pid = 0;
  {
    shell::CloudChoice choice = shell::use_configured_or_local_cloud();
    ASSERT_NE(choice.service, nullptr) << (choice.log_lines.empty() ? "" : choice.log_lines[0]);
    service_pid = choice.service->pid();
    shell::ShellOptions opts;
    opts.runtime = shell::load_runtime_config();
    EXPECT_EQ(opts.runtime.cloud_url, choice.service->url());
    EXPECT_EQ(opts.runtime.ca_file, (home / "data/tessaro/localcloud/ca.pem").string());
    opts.runtime.open_files = {song.string()};
    run_window([&](shell::DesktopShell& s, shell::Window&) {
      if (!page_ready(s)) return;
      eval(s, R"(for (const b of document.querySelectorAll("[data-testid=signin-screen] button"))
                   if (b.textContent.includes("Continue with Google")) b.click();
                 return null)");
      // The consent page, from the service the page trusts, in a window of the editor's own.
      auto consent = xdotool({"search", "--sync", "--name", "^Sign in to Tessaro Editor$"});
      ASSERT_TRUE(consent.ok()) << consent.err_text;
      std::string id = std::string(trim(consent.out));
      id = id.substr(0, id.find('\n'));
      auto pressed = xdotool({"windowfocus", "--sync", id, "sleep", "0.5", "key", "Tab", "sleep", "0.3", "key", "Return"});
      EXPECT_TRUE(pressed.ok()) << pressed.err_text;
      EXPECT_TRUE(wait_for(s, "return document.querySelector('[data-testid=signin-screen]') === null", true, 60s));
      // Signed in, the welcome screen takes the song from the command line and transcribes it.
      EXPECT_TRUE(wait_for(s, R"(const t = document.querySelector("[data-testid=transcript]");
                                 return t !== null && t.querySelectorAll("button").length > 0)",
                           true, 240s));
    }, opts);
  }
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (::kill(service_pid, 0) != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(::kill(service_pid, 0), 0) << "the service outlived the editor";
  std::string log = read_text(home / "state/TessaroEditor/localcloud.log");
  EXPECT_NE(log.find("tessaro-localcloud: stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessaro::testing
