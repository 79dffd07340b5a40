/*
 * Runs desktop command-line tools one after another until one succeeds: a D-Bus request that
 * selects the file, then xdg-open on its folder, then gio. Each run is limited to 10 seconds, and
 * when all fail the caller gets the error of the last one tried.
 */
#include "app/file_manager.h"

#include <cctype>

#include "base/context.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "proc/subprocess.h"

namespace tessaro::app {

namespace {

std::string file_uri(const std::filesystem::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // unsigned char keeps bytes above 127 positive, so c >> 4 stays a valid index into hex.
  for (unsigned char c : p.string()) {
    // A space becomes %20 and a comma %2C; dbus-send splits its array argument at commas, so a
    // bare one would cut the name in two.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<> run_quietly(std::vector<std::string> argv) {
  auto path = platform::look_path(argv[0], platform::getenv_opt("PATH").value_or(""));
  if (!path) return fail(path.error());
  argv[0] = path->string();
  auto ctx = Context::with_timeout(Context::background(), std::chrono::seconds(10));
  auto r = proc::run(ctx, argv);
  if (!r.ok()) {
    std::string why = std::string(trim(r.err_text));
    return fail(why.empty() ? *r.error : Error(r.error->text() + ": " + why));
  }
  return {};
}

}  // namespace

Result<> show_in_file_manager(const std::filesystem::path& file) {
  // The freedesktop file-manager interface selects the item; not every desktop has it.
  auto shown = run_quietly({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                            "--type=method_call", "/org/freedesktop/FileManager1",
                            "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(file),
                            "string:"});
  if (shown) return {};
  return open_folder(file.parent_path());
}

Result<> open_folder(const std::filesystem::path& folder) {
  if (auto r = run_quietly({"xdg-open", folder.string()}); r) return r;
  return run_quietly({"gio", "open", folder.string()});
}

}  // namespace tessaro::app
