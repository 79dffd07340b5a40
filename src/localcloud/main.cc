// tessaro-localcloud: the local stand-in for the cloud service.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "localcloud/server/service.h"
#include "localcloud/store/store.h"

using namespace tessaro;
using namespace tessaro::localcloud;

namespace {

// Runs one of three commands on a data folder: serve it over HTTPS, print its API key, or register
// the lyrics of a song. Serving splits the work between two threads: a second one sits in the
// service's run(), while the main one polls the stop flag that the signal handler sets, and alone
// calls stop(). The other two commands seed the folder if needed, then work on its files and store
// directly, with no server running. Results go to stdout and errors to stderr, so a script can
// read the output as it stands.
std::atomic<bool> g_stop{false};
// Only a lock-free flag is set, because little else is allowed inside a signal handler; serve's
// loop sees it and does the real stopping.
extern "C" void on_signal(int) { g_stop.store(true); }

// Installed first thing, so a stop asked for during start-up (while the certificates are
// made or the store is seeded) is kept and acted on, not lost to the default action.
void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Wall-clock seconds since the Unix epoch, used to stamp what these commands write to the store.
int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Creates and seeds the data folder when needed, as serve would.
Result<> ensure_seeded(const std::filesystem::path& dir) {
  if (auto r = make_dirs(dir, 0700); !r) return r;
  auto store = Store::open(dir / "localcloud.db");
  if (!store) return std::unexpected(store.error());
  // The callback gives seed the result of the write, so a key file that can't be written can fail
  // the seeding. The added newline is what print_key trims off again.
  auto seeded = (*store)->seed(unix_now(), [&dir](const std::string& key) {
    return replace_file(dir / "api-key", key + "\n", 0600);
  });
  if (!seeded) return std::unexpected(seeded.error());
  return {};
}

int serve(ServiceOptions opts) {
  auto svc = Service::create(std::move(opts));
  if (!svc) {
    std::cerr << "tessaro-localcloud: " << svc.error().text() << "\n";
    return 1;
  }
  // Binding comes before the thread starts, so a port that can't be had ends with exit code 1
  // while there is still nothing to join.
  auto port = (*svc)->bind();
  if (!port) {
    std::cerr << "tessaro-localcloud: " << port.error().text() << "\n";
    return 1;
  }
  Service* s = svc->get();
  // A signal that came during create or bind ends here, before the server thread exists.
  if (g_stop.load()) {
    std::cerr << "tessaro-localcloud: stopped\n";
    return 0;
  }
  // A std::thread can't be asked whether it has finished, so this flag tells the loop that run()
  // has returned. It is captured by reference, which holds because the thread is joined before
  // this scope ends.
  std::atomic<bool> ended{false};
  std::thread server([s, &ended] {
    s->run();
    ended.store(true);
  });
  // "listening" only once the server accepts; a stop before that ends start-up here.
  bool announced = false;
  while (!ended.load()) {
    if (g_stop.load()) {
      s->stop();  // repeated until run() returns, since it may come before the server is up
    } else if (!announced && s->accepting()) {
      std::printf("listening https://127.0.0.1:%d\n", *port);
      std::printf("admin-token %s\n", s->admin_token().c_str());
      // Stdout is block-buffered when it is a pipe, so without the flush a parent process waiting
      // for these two lines would not see them.
      std::fflush(stdout);
      announced = true;
    }
    // Polls each 5 ms while start-up is awaited, so the announcement comes quickly, then each 50
    // ms once announced or stopping.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stop.load() || announced ? 50 : 5));
  }
  // Destroying a thread that is still joinable would terminate the process. The stop() after it
  // also covers a run() that ended by itself, when the loop had not called stop().
  server.join();
  s->stop();
  std::cerr << "tessaro-localcloud: stopped\n";
  return 0;
}

int print_key(const std::filesystem::path& dir) {
  if (auto r = ensure_seeded(dir); !r) {
    std::cerr << "tessaro-localcloud: " << r.error().text() << "\n";
    return 1;
  }
  // The key is read from the file, not the store, so this prints what seeding or a later
  // regeneration wrote there.
  auto key = read_file(dir / "api-key");
  if (!key) {
    std::cerr << "tessaro-localcloud: the local key file is missing: " << key.error().text() << "\n";
    return 1;
  }
  std::cout << trim(*key) << "\n";
  return 0;
}

int add_lyrics(const std::filesystem::path& dir, const std::filesystem::path& song, const std::filesystem::path& text_file) {
  // Both inputs are read before the data folder is touched, so a mistyped path doesn't create or
  // seed a folder.
  auto bytes = read_file(song);
  if (!bytes) {
    std::cerr << "tessaro-localcloud: " << bytes.error().text() << "\n";
    return 1;
  }
  auto text = read_file(text_file);
  if (!text) {
    std::cerr << "tessaro-localcloud: " << text.error().text() << "\n";
    return 1;
  }
  if (auto r = ensure_seeded(dir); !r) {
    std::cerr << "tessaro-localcloud: " << r.error().text() << "\n";
    return 1;
  }
  auto store = Store::open(dir / "localcloud.db");
  if (!store) {
    std::cerr << "tessaro-localcloud: " << store.error().text() << "\n";
    return 1;
  }
  // The hash covers the file's exact bytes, so a copy with changed tags or another encoding counts
  // as a different song.
  const std::string hash = hex_encode(sha256(*bytes));
  if (auto r = (*store)->set_lyrics(hash, *text, unix_now()); !r) {
    std::cerr << "tessaro-localcloud: " << r.error().text() << "\n";
    return 1;
  }
  std::cout << hash << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tessaro-localcloud: the local Tessaro cloud service (HTTPS on 127.0.0.1)"};
  app.require_subcommand(1);

  ServiceOptions opts;
  std::string data, releases, model;
  auto* serve_cmd = app.add_subcommand("serve", "Serve until SIGTERM or SIGINT; prints the URL and the admin token");
  serve_cmd->add_option("--data", data, "Data folder (created and seeded on first use); clients trust DIR/ca.pem")->required();
  serve_cmd->add_option("--port", opts.port, "Port on 127.0.0.1; 0 or none picks a free port")->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--releases", releases, "Folder of release files served to the batch tool and the editor");
  serve_cmd->add_option("--capacity", opts.capacity, "Uploads and jobs in flight before prepare answers \"queued\"")
      ->check(CLI::Range(0, 100000));
  serve_cmd->add_option("--workers", opts.workers, "Transcriptions that run at once")->check(CLI::Range(1, 64));
  serve_cmd->add_option("--threads", opts.threads, "Connections served at once (streams included)")
      ->check(CLI::Range(8, 4096));
  serve_cmd->add_option("--model", model, "PocketSphinx en-us model folder")->capture_default_str();
  serve_cmd->add_option("--upload-ttl", opts.upload_ttl_seconds, "Seconds an upload URL stays valid")
      ->check(CLI::Range(1, 86400));
  serve_cmd->add_option("--slot-timeout", opts.slot_timeout_seconds,
                        "Seconds an uploaded file that is never started holds its slot")
      ->check(CLI::Range(1, 86400));
  // For the crash tests only, so it is left out of the help.
  serve_cmd->add_option("--crash-at", opts.crash_at, "")->group("");

  std::string key_data;
  auto* key_cmd = app.add_subcommand("key", "Print the local user's API key (one line)");
  key_cmd->add_option("--data", key_data, "Data folder")->required();

  auto* lyrics_cmd = app.add_subcommand("lyrics", "Manage known lyrics");
  lyrics_cmd->require_subcommand(1);
  std::string lyrics_data, song, text_file;
  auto* lyrics_add = lyrics_cmd->add_subcommand("add", "Register the lyrics of SONG (by its SHA-256) from TEXTFILE");
  lyrics_add->add_option("--data", lyrics_data, "Data folder")->required();
  lyrics_add->add_option("SONG", song, "The audio file")->required();
  lyrics_add->add_option("TEXTFILE", text_file, "Plain-text lyrics")->required();

  // The macro returns from main by itself on a parse error or a help request, so the code below
  // sees only checked options.
  CLI11_PARSE(app, argc, argv);

  if (*serve_cmd) {
    catch_stop_signals();
    opts.data_dir = data;
    opts.releases_dir = releases;
    // An empty path is not copied, so leaving out --model keeps the default that ServiceOptions
    // holds.
    if (!model.empty()) opts.model_dir = model;
    opts.log = [](std::string_view line) { std::cerr << "tessaro-localcloud: " << line << std::endl; };
    return serve(std::move(opts));
  }
  if (*key_cmd) return print_key(key_data);
  if (*lyrics_add) return add_lyrics(lyrics_data, song, text_file);
  // Reached only if no command matched, which the require_subcommand calls above already rule out.
  return 2;
}
