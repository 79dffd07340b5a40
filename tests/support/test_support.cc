/*
 * Gives tests scratch folders, temporary environment changes, small file helpers and audio made or
 * decoded by running ffmpeg as a child process. The two classes do their work in the constructor
 * and undo it in the destructor, so cleanup follows scope. A failed ffmpeg run is reported through
 * gtest with its error text, so the audio helpers belong inside a running test.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "base/text.h"
#include "platform/env.h"
#include "proc/subprocess.h"

namespace tessaro::testing {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / format("tessaro-test-%x%x", {rd(), rd()});
    // False means the name already exists, so the loop draws another; other errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner access in case a test removed it from the folder; the error_code overloads keep
  // the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::getenv_opt(name_)) {
  if (value) platform::setenv_value(name_, *value, true);
  else platform::unsetenv_value(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_) platform::setenv_value(name_, *old_, true);
  else platform::unsetenv_value(name_);
}

void write_text(const fs::path& p, const std::string& text, unsigned perms) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, static_cast<fs::perms>(perms), fs::perm_options::replace);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv[0] = "/usr/bin/ffmpeg";
  auto r = proc::run(Context::background(), argv);
  // A fatal assertion returns only from this function, so the caller carries on after a failure.
  ASSERT_TRUE(r.ok()) << join(args, " ") << ": " << r.err_text;
}

void make_music(const fs::path& path, double seconds, int sample_rate) {
  // A C-major chord with a slow tremolo on the left, a bass line and a kick-like thump on the
  // right: tonal, rhythmic and different per channel, like a real mix.
  std::string left = "0.2*sin(2*PI*261.63*t)+0.15*sin(2*PI*329.63*t)+0.12*sin(2*PI*392*t)*(0.7+0.3*sin(2*PI*0.5*t))";
  // The comma inside mod() is escaped: bare, it would end the filter's arguments.
  std::string right = "0.25*sin(2*PI*(65.4+32.7*(floor(t*2)-2*floor(t)))*t)+0.4*sin(2*PI*55*t)*exp(-12*mod(t\\,0.5))";
  // The bass alternates every half second: at t=0.75 the floor terms give 1-0, so 65.4+32.7=98.1
  // Hz.
  ffmpeg({"-f", "lavfi", "-i",
          format("aevalsrc=%s|%s:s=%d:d=%.3f", {left, right, sample_rate, seconds}),
          path.string()});
}

std::vector<float> decode_f32(const fs::path& path, int sample_rate, int channels) {
  auto r = proc::run(Context::background(),
                     {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-f", "f32le",
                      "-ac", std::to_string(channels), "-ar", std::to_string(sample_rate), "-"});
  EXPECT_TRUE(r.ok()) << r.err_text;
  // Counts samples across channels, dropping a trailing partial float: 10 bytes give 2 values.
  std::vector<float> out(r.out.size() / sizeof(float));
  std::memcpy(out.data(), r.out.data(), out.size() * sizeof(float));
  return out;
}

fs::path build_dir() { return platform::getenv_opt("TESSARO_BUILD_DIR").value_or(TESSARO_DEFAULT_BUILD_DIR); }
fs::path source_dir() { return platform::getenv_opt("TESSARO_SOURCE_DIR").value_or(TESSARO_DEFAULT_SOURCE_DIR); }

}  // namespace tessaro::testing
