/*
 * Stores one boolean as JSON under the home directory. Loading and saving both prepare the
 * directory first, so even a load creates it. A load passes the text to parse_ai_settings and,
 * when that asks for it, writes the file again through save_ai_settings. Nothing here takes a
 * lock; App::SaveAISettings holds its own around the write.
 */
#include "app/ai_settings.h"

#include "base/files.h"
#include "base/text.h"
#include "base/json_decode.h"
#include "base/file.h"
#include "platform/folders.h"

namespace tessaro::app {

namespace fs = std::filesystem;

void to_json(json& j, const AISettingsView& v) { j = json{{"enabled", v.enabled}}; }

Result<> decode(const json& j, AISettingsInput& in) {
  if (j.is_null()) return {};
  if (auto r = tessaro::expect_object(j, "AISettingsInput"); !r) return r;
  return tessaro::decode_member(j, "enabled", in.enabled);
}

Result<fs::path> ai_settings_path() {
  auto home = platform::home_dir();
  if (!home) return fail(errorf("find home directory for AI settings: %w", {home.error()}));
  return *home / ".tessaro" / "ai-config.json";
}

namespace {
Result<> ensure_ai_settings_dir(const fs::path& dir) {
  if (auto r = make_dirs(dir, 0700); !r) return fail(errorf("create Tessaro AI settings directory: %w", {r.error()}));
  // Again when the folder already existed: it may have been made wider by something else.
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(errorf("secure Tessaro AI settings directory: %w", {Error("chmod " + dir.string() + ": " + ec.message())}));
  return {};
}
}  // namespace

Result<> save_ai_settings(bool enabled) {
  auto path = ai_settings_path();
  if (!path) return fail(path.error());
  if (auto r = ensure_ai_settings_dir(path->parent_path()); !r) return r;
  std::string body = json{{"enabled", enabled}}.dump();
  auto f = File::open(*path, File::Mode::WriteTruncate, 0600);
  if (!f) return fail(errorf("save Tessaro AI settings: %w", {f.error()}));
  if (auto r = f->write_all(body); !r) return fail(errorf("save Tessaro AI settings: %w", {r.error()}));
  // The mode given when opening matters only for a file being created, so one that already existed
  // with wider permissions is narrowed here.
  if (auto r = f->chmod(0600); !r) return fail(errorf("secure Tessaro AI settings file: %w", {r.error()}));
  // Closing is checked too, because a write error can surface only at that point.
  if (auto r = f->close(); !r) return fail(errorf("save Tessaro AI settings: %w", {r.error()}));
  return {};
}

Result<bool> load_ai_settings() {
  auto path = ai_settings_path();
  if (!path) return fail(path.error());
  if (auto r = ensure_ai_settings_dir(path->parent_path()); !r) return fail(r.error());
  auto text = read_file_limited(*path, kMaxAISettingsBytes);
  if (!text) {
    // Sorts failures three ways: a missing file means on, another system error is reported as a
    // read failure, and an error without a SysErrno falls through to the invalid-file message.
    const auto* e = text.error().find<SysErrno>();
    if (e && e->not_found()) return true;
    if (e) return fail(errorf("read Tessaro AI settings: %w", {text.error()}));
  }
  auto invalid = [&](const Error& why) {
    return fail(errorf("Tessaro AI settings file is invalid; fix or remove %s: %w", {path->string(), why}));
  };
  if (!text) return invalid(text.error());  // larger than any file this editor writes
  auto settings = parse_ai_settings(*text);
  if (!settings) return invalid(settings.error());
  if (settings->rewrite) {
    // A failed rewrite fails the whole load, even though the value was already parsed.
    if (auto r = save_ai_settings(settings->enabled); !r) return fail(r.error());
  }
  return settings->enabled;
}

Result<AISettingsText> parse_ai_settings(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  if (!(doc->is_object() || doc->is_null()))
    return fail(Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into object"));
  AISettingsText out;
  auto it = doc->find("enabled");
  if (it != doc->end() && it->is_boolean()) out.enabled = it->get<bool>();
  // {"enabled":false} has size 1 and is left alone. {"enabled":true,"x":1} has size 2 and {"x":1}
  // lacks the member, so both ask for a rewrite. An empty object or null has size 0 and does not.
  // {"enabled":"no"} counts as only the member, so it reads as on and the file stays as it is.
  bool only_enabled = doc->size() == 1 && it != doc->end();
  out.rewrite = doc->size() >= 1 && !only_enabled;
  return out;
}

}  // namespace tessaro::app
