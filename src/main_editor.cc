// tessaro-editor: the desktop editor.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/build_info.h"
#include "app/process_state.h"
#include "base/editor_log.h"
#include "base/text.h"
#include "bridge/in_process.h"
#include "platform/folders.h"

using namespace tessaro;

namespace {

void usage() {
  std::puts(
      "usage: tessaro-editor [--info]\n"
      "\n"
      "  --info   print the application info and the FFmpeg status, then exit\n"
      "  --help   show this text");
}

int print_info(app::App& app) {
  bridge::MethodTable table;
  app.bind(table);
  auto bridge = std::make_shared<bridge::InProcessBridge>(table);
  app.attach_shell(bridge);
  auto info = bridge->call("main.App.GetAppInfo", json::array());
  auto ffmpeg = bridge->call(bridge::fnv1a32("main.App.FfmpegStatus"), json::array());
  if (!info.ok() || !ffmpeg.ok()) {
    std::fprintf(stderr, "%s\n", (info.ok() ? ffmpeg.error : info.error).c_str());
    return 1;
  }
  std::printf("Tessaro Editor %s (commit %s, built %s)\n", info.result["version"].get<std::string>().c_str(),
              info.result["gitCommit"].get<std::string>().c_str(), info.result["buildTime"].get<std::string>().c_str());
  if (ffmpeg.result["found"].get<bool>()) {
    std::printf("FFmpeg: %s\n  at %s\n", ffmpeg.result["version"].get<std::string>().c_str(),
                ffmpeg.result["path"].get<std::string>().c_str());
  } else {
    std::printf("FFmpeg: not available: %s\n", ffmpeg.result["error"].get<std::string>().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  app::init_process_state();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      usage();
      return 0;
    }
  }
  app::App app;
  write_log(format("[startup] build=%s commit=%s platform=%s/%s",
                   {app::build_version(), app::build_commit(), platform::os_name(), platform::arch_name()}));
  return print_info(app);
}
