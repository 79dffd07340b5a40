// Files and dialogs for the interface, which cannot reach the disk or native dialogs itself.
#include <filesystem>

#include "app/app.h"
#include "app/file_manager.h"
#include "base/crypto.h"
#include "app/editor_log.h"
#include "base/files.h"
#include "base/text.h"
#include "base/file.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {
Error fs_error(const char* op, const fs::path& p, const std::error_code& ec) {
  return Error(std::string(op) + " " + p.string() + ": " + to_lower(ec.message().substr(0, 1)) + ec.message().substr(1));
}
}  // namespace

Result<std::vector<std::string>> App::choose(const DialogRequest& request) {
  auto desktop = desktop_.load();
  if (!desktop) return fail("app instance not initialized");
  return desktop->choose(request);
}

Result<std::string> App::SelectAudioFile() {
  auto chosen = choose({DialogRequest::Kind::OpenFile, "Select Audio File",
                        {{"Audio Files (*.mp3;*.wav;*.opus)", "*.mp3;*.wav;*.opus"}}, true, ""});
  if (!chosen) {
    write_log(format("[file] select audio error=%v", {chosen.error()}));
    return fail(chosen.error());
  }
  std::string path = chosen->empty() ? "" : chosen->front();
  write_log(format("[file] selected audio file=%s", {path}));
  return path;
}

Result<std::vector<std::string>> App::SelectAudioFilesForBatch() {
  return choose({DialogRequest::Kind::OpenFiles, "Select Audio Files for Batch Processing",
                 {{"Audio Files (*.mp3;*.wav;*.opus;*.flac;*.ogg;*.m4a;*.aac;*.wma)",
                   "*.mp3;*.wav;*.opus;*.flac;*.ogg;*.m4a;*.aac;*.wma"}},
                 true, ""});
}

Result<std::string> App::SelectBatchOutputDir() {
  auto chosen = choose({DialogRequest::Kind::OpenFolder, "Select Output Directory", {}, true, ""});
  if (!chosen) return fail(chosen.error());
  return chosen->empty() ? std::string() : chosen->front();
}

std::string suggested_save_name(const std::string& name, const std::string& format) {
  std::string base = name;
  auto dot = base.rfind('.');
  auto sep = base.find_last_of("/\\");
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) base.erase(dot);
  return base + (format == "opus" ? ".opus" : ".mp3");
}

namespace {
// A suggested path opens the dialog in its folder. A folder that is gone or cannot take a new
// file would only make the user look for another, so then the bare name is suggested and the
// dialog starts where it starts by itself.
std::string suggested_save_place(const std::string& suggested) {
  auto slash = suggested.rfind('/');
  if (slash == std::string::npos) return suggested;
  const std::string folder = slash == 0 ? "/" : suggested.substr(0, slash);
  return can_create_in(folder) ? suggested : suggested.substr(slash + 1);
}
}  // namespace

Result<std::string> App::SelectSaveFile(std::string suggested, std::string format) {
  FileFilter filter = format == "opus" ? FileFilter{"Opus Files (*.opus)", "*.opus"}
                                       : FileFilter{"MP3 Files (*.mp3)", "*.mp3"};
  auto chosen = choose({DialogRequest::Kind::Save, "Save Edited Audio", {filter}, true,
                        suggested_save_name(suggested_save_place(suggested), format)});
  if (!chosen) return fail(chosen.error());
  return chosen->empty() ? std::string() : chosen->front();
}

Result<FileStats> App::GetFileStats(std::string path) {
  auto info = stat_path(path);
  if (!info) {
    write_log(format("[file] stats error path=%s error=%v", {path, info.error()}));
    return fail(errorf("error getting file stats: %v", {info.error()}));
  }
  FileStats s{path, static_cast<int64_t>(info->size), static_cast<double>(info->size) / 1048576.0};
  write_log(format("[file] stats path=%s size_bytes=%d size_mb=%.3f", {path, s.size_bytes, s.size_mb}));
  return s;
}

namespace {

// A song handed to the editor may be anything a path can name. A pipe or a device would hold
// the reading thread in open() or read() for good, so only a regular file is opened.
Result<FileInfo> regular_file(const fs::path& path) {
  auto info = stat_path(path);
  if (!info) return fail(info.error());
  if (!info->regular) return fail(format("%s is not a regular file", {path.string()}));
  return info;
}

// Data URLs are for clips: a song is played by address. Past this the whole file, its Base64
// and the copies on the way to the page would take a large share of the machine's memory.
constexpr uint64_t kMaxAudioDataBytes = uint64_t{64} << 20;

}  // namespace

Result<std::string> App::GetFileHash(std::string path) {
  // Read in blocks: a song of any size is hashed in the memory of one block.
  auto digest = [&]() -> Result<std::string> {
    if (auto info = regular_file(path); !info) return fail(info.error());
    auto file = File::open(path, File::Mode::Read);
    if (!file) return fail(file.error());
    Sha256 h;
    std::string block(size_t{1} << 20, '\0');
    for (;;) {
      auto n = file->read(block.data(), block.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;
      h.update(std::string_view(block.data(), *n));
    }
    return hex_encode(h.finish());
  }();
  if (!digest) {
    write_log(format("[file] hash error path=%s error=%v", {path, digest.error()}));
    return fail(errorf("error reading file for hash: %v", {digest.error()}));
  }
  write_log(format("[file] hash computed path=%s sha256=%s", {path, *digest}));
  return *digest;
}

std::string media_type_for(const fs::path& path) {
  std::string ext = to_lower(path.extension().string());
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".flac") return "audio/flac";
  return "audio/mpeg";
}

Result<std::string> App::GetAudioData(std::string path) {
  auto info = regular_file(path);
  if (info && info->size > kMaxAudioDataBytes) {
    info = fail(format("%s is %d MiB; audio over %d MiB is played by address, not sent whole",
                       {path, info->size >> 20, kMaxAudioDataBytes >> 20}));
  }
  if (!info) {
    write_log(format("[audio] data error path=%s error=%v", {path, info.error()}));
    return fail(errorf("error accessing file: %v", {info.error()}));
  }
  auto data = read_file_limited(path, kMaxAudioDataBytes);
  if (!data) {
    write_log(format("[audio] data error path=%s error=%v", {path, data.error()}));
    return fail(errorf("error reading audio file: %v", {data.error()}));
  }
  std::string mime = media_type_for(path);
  write_log(format("[audio] data returned path=%s mime=%s size_bytes=%d", {path, mime, data->size()}));
  return format("data:%s;base64,%s", {mime, base64_encode(*data)});
}

Result<> App::DeleteFile(std::string path) {
  if (path.empty()) return fail("empty path");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(errorf("error getting absolute path: %v", {fs_error("abs", path, ec)}));
  if (auto info = stat_path(abs); !info) return fail(errorf("error accessing file: %v", {info.error()}));
  if (!fs::remove(abs, ec) || ec) return fail(errorf("error deleting file: %v", {fs_error("remove", abs, ec)}));
  return {};
}

Result<> App::ShowFileInFileManager(std::string path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(errorf("error getting absolute path: %v", {fs_error("abs", path, ec)}));
  if (auto r = show_in_file_manager(abs); !r) return fail(errorf("error showing file: %v", {r.error()}));
  return {};
}

Result<> App::OpenOutputFolder() {
  std::error_code ec;
  fs::path abs = fs::absolute("mp3s", ec);
  if (ec) return fail(errorf("error getting absolute path: %v", {fs_error("abs", "mp3s", ec)}));
  if (auto r = open_folder(abs); !r) return fail(errorf("error opening folder: %v", {r.error()}));
  return {};
}

}  // namespace tessaro::app
