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

Result<std::string> App::SelectSaveFile(std::string suggested, std::string format) {
  FileFilter filter = format == "opus" ? FileFilter{"Opus Files (*.opus)", "*.opus"}
                                       : FileFilter{"MP3 Files (*.mp3)", "*.mp3"};
  auto chosen = choose({DialogRequest::Kind::Save, "Save Edited Audio", {filter}, true,
                        suggested_save_name(suggested, format)});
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

Result<std::string> App::GetFileHash(std::string path) {
  auto data = read_file(path);
  if (!data) {
    write_log(format("[file] hash error path=%s error=%v", {path, data.error()}));
    return fail(errorf("error reading file for hash: %v", {data.error()}));
  }
  std::string digest = hex_encode(sha256(*data));
  write_log(format("[file] hash computed path=%s sha256=%s", {path, digest}));
  return digest;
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
  if (auto info = stat_path(path); !info) {
    write_log(format("[audio] data error path=%s error=%v", {path, info.error()}));
    return fail(errorf("error accessing file: %v", {info.error()}));
  }
  auto data = read_file(path);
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
