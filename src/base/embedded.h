#pragma once
// Files built into the executable: the effect sounds and the interface's built files.
#include <optional>
#include <string_view>
#include <vector>

namespace tessaro::embedded {

struct File {
  std::string_view path;  // relative, '/'-separated
  std::string_view data;
};

const std::vector<File>& sounds_files();
const std::vector<File>& frontend_files();

std::optional<std::string_view> find(const std::vector<File>& files, std::string_view path);

}  // namespace tessaro::embedded
