// The window state file's reading and the size it gives, apart from the window itself.
#include "base/json.h"
#include "shell/window_state.h"

namespace tessaro::shell {

namespace {

constexpr int kMinWidth = 1024;
constexpr int kMinHeight = 768;
constexpr Size kFirstStart{1280, 800};

}  // namespace

WindowState parse_window_state(std::string_view text) {
  WindowState s;
  if (text.size() > kMaxWindowStateBytes) return s;
  auto j = parse_json(text);
  if (!j || !j->is_object()) return s;
  // Gives 0 for a missing key, a non-integer such as 1280.0 or a value outside 1 to 999999, and a
  // 0 on either side makes the state unusable. The range is checked as long long, before the
  // narrowing to int.
  auto int_of = [&](const char* key) -> int {
    auto it = j->find(key);
    if (it == j->end() || !it->is_number_integer()) return 0;
    auto v = it->get<long long>();
    return v > 0 && v < 1'000'000 ? static_cast<int>(v) : 0;
  };
  s.width = int_of("width");
  s.height = int_of("height");
  if (auto it = j->find("maximised"); it != j->end() && it->is_boolean()) s.maximised = it->get<bool>();
  s.usable = s.width > 0 && s.height > 0;
  return s;
}

Size initial_window_size(const WindowState& saved, std::optional<Size> work_area) {
  Size area = work_area.value_or(Size{});
  Size s = kFirstStart;
  if (saved.usable) {
    s = {saved.width, saved.height};
  } else if (area.width > 0) {
    // A 1366x768 work area gives 1229x691, as integer division drops the fraction; the minimum
    // below then raises the height to 768.
    s = {area.width * 9 / 10, area.height * 9 / 10};
  }
  if (area.width > 0) {
    if (s.width > area.width) s.width = area.width;
    if (area.height > 0 && s.height > area.height) s.height = area.height;
  }
  // Comes last so that the minimum wins over the work area: an area of 800x600 still gives
  // 1024x768.
  if (s.width < kMinWidth) s.width = kMinWidth;
  if (s.height < kMinHeight) s.height = kMinHeight;
  return s;
}

}  // namespace tessaro::shell
