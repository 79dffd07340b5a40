// The user's library of replacement sounds: each clip converted once to a uniform WAV named by
// the SHA-256 of its source, with a small description beside it.
#include <algorithm>
#include <filesystem>

#include "app/app.h"
#include "app/custom_sounds.h"
#include "app/sound_files.h"
#include "base/byte_text.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "base/file.h"
#include "platform/folders.h"

namespace tessaro::app {

namespace fs = std::filesystem;

namespace {
constexpr uint64_t kMaxClipBytes = 20971520;

// The converted clip's head, where its data chunk is.
bool converted_has_samples(const fs::path& wav) {
  auto f = File::open(wav, File::Mode::Read);
  if (!f) return false;
  std::string head(kWavHeadBytes, '\0');
  auto n = f->read(head.data(), head.size());
  if (!n) return false;
  return wav_has_samples(std::string_view(head.data(), *n));
}

}  // namespace

Result<fs::path> custom_sounds_dir() {
  auto config = platform::user_config_dir();
  if (!config) return fail(config.error());
  fs::path dir = *config / "TessaroEditor" / "sounds";
  if (auto r = make_dirs(dir, 0700); !r) return fail(r.error());
  return dir;
}

Result<fs::path> custom_sound_path(const std::string& id) {
  auto raw = hex_decode(id);
  if (!raw || raw->size() != 32) return fail("invalid sound ID");
  auto dir = custom_sounds_dir();
  if (!dir) return fail(dir.error());
  return *dir / (id + ".wav");
}

Result<CustomSound> import_custom_sound(const proc::ToolRunner& tools, const fs::path& source) {
  auto info = stat_path(source);
  if (!info) return fail(info.error());
  if (!info->regular || info->size > kMaxClipBytes) return fail("choose an audio clip smaller than 20 MB");
  auto bytes = read_file(source);
  if (!bytes) return fail(bytes.error());
  // The name is only ever shown, so a file name that is not UTF-8 keeps a readable, lossy
  // form; the description is then always writable JSON.
  CustomSound sound{hex_encode(sha256(*bytes)), display_text(source.stem().string())};
  auto target = custom_sound_path(sound.id);
  if (!target) return fail(target.error());
  fs::path description = *target;
  description.replace_extension(".json");
  const std::string description_text = json{{"id", sound.id}, {"name", sound.name}}.dump();
  auto temp = make_temp_file(target->parent_path(), "import-*.wav");
  if (!temp) return fail(temp.error());
  auto run = tools.run_with_fallback(Context::background(), "ffmpeg",
                                     {"-v", "error", "-i", proc::tool_file_arg(source), "-t", "10", "-vn", "-ar", "44100", "-ac",
                                      "2", "-c:a", "pcm_s16le", "-y", proc::tool_file_arg(temp->path())});
  if (!run.ok()) return fail("could not import this clip; check that it contains playable audio and FFmpeg is installed");
  auto made = stat_path(temp->path());
  if (!made || made->size < 45 || !converted_has_samples(temp->path())) return fail("this clip contains no audio");
  // All or nothing: a WAV this import put in place goes again when its description cannot be
  // written, so a failed import leaves the library as it found it.
  bool placed = false;
  if (!path_exists(*target)) {
    std::error_code ec;
    fs::rename(temp->path(), *target, ec);
    if (ec) return fail(Error("rename " + temp->path().string() + " " + target->string() + ": " + ec.message()));
    temp->release();
    placed = true;
  }
  if (auto r = replace_file(description, description_text, 0600); !r) {
    std::error_code ec;
    if (placed) fs::remove(*target, ec);
    return fail(r.error());
  }
  return sound;
}

Result<std::vector<CustomSound>> App::ListCustomSounds() {
  auto dir = custom_sounds_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(Error("open " + dir->string() + ": " + ec.message()));
  std::vector<CustomSound> out;
  for (const auto& entry : it) {
    if (entry.path().extension() != ".json") continue;
    // A file too large to be a description is skipped like any other that is not one.
    auto text = read_file_limited(entry.path(), kMaxSoundDescription);
    if (!text) {
      if (text.error().find<SysErrno>()) return fail(text.error());
      continue;
    }
    auto sound = parse_sound_description(*text);
    if (!sound) continue;
    CustomSound s = std::move(*sound);
    auto wav = custom_sound_path(s.id);
    if (!wav || !path_exists(*wav)) continue;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const CustomSound& a, const CustomSound& b) { return a.name < b.name; });
  return out;
}

Result<std::optional<CustomSound>> App::ImportCustomSound() {
  auto chosen = choose({DialogRequest::Kind::OpenFile, "Import replacement sound",
                        {{"Audio clips", "*.mp3;*.wav;*.flac;*.ogg;*.m4a;*.opus;*.aac"}}, true, ""});
  if (!chosen) return fail(chosen.error());
  if (chosen->empty() || chosen->front().empty()) return std::optional<CustomSound>();
  auto sound = import_custom_sound(tools, chosen->front());
  if (!sound) return fail(sound.error());
  return std::optional<CustomSound>(*sound);
}

Result<std::string> App::GetCustomSoundAudio(std::string id) {
  auto path = custom_sound_path(id);
  if (!path) return fail(path.error());
  return GetAudioData(path->string());
}

Result<> App::DeleteCustomSound(std::string id) {
  auto path = custom_sound_path(id);
  if (!path) return fail(path.error());
  fs::path description = *path;
  description.replace_extension(".json");
  for (const auto& p : {*path, description}) {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return fail(Error("remove " + p.string() + ": " + ec.message()));
  }
  return {};
}

}  // namespace tessaro::app
