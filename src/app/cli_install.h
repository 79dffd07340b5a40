#pragma once
// Installing the batch tool from a release: download, digest check, extraction into a staging
// file beside the installed program, one trial run, and the swap with a roll-back copy.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "cloud/cli_release.h"
#include "base/context.h"
#include "base/error.h"

namespace tessaro::app {

// Serialises installations; an update takes it, without waiting, only for its final swap.
std::mutex& cli_install_lock();

// Progress texts of an installation; empty: none are sent.
using CliStatusFn = std::function<void(const std::string&)>;
// Moves the checked staging file over the installed program; staged_version is what it
// printed for "--version".
using CliSwapFn = std::function<Result<>(const std::filesystem::path& staged, const std::filesystem::path& target,
                                         const std::string& staged_version)>;

// Installs this platform's build of the release and returns the new program's version. A
// build without a SHA-256 digest, or offered other than over https, is refused before
// anything is downloaded; nothing downloaded runs before its digest has matched.
Result<std::string> install_cli_release(const Ctx& ctx, const cloud::CliReleaseInfo& release, const CliStatusFn& status,
                                        const CliSwapFn& swap);

// The program's "--version" output, trimmed, within 20 seconds.
Result<std::string> run_cli_version(const Ctx& ctx, const std::filesystem::path& program);

// Renames staged over target, keeping target as "<target>.old" until the new program is in
// place and putting it back when that fails.
Result<> replace_cli_binary(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace tessaro::app
