#pragma once
// Which part of a run one process does when many share it (`--shard K/N`): the files whose
// position in the sorted distinct input list is K-1 modulo N. Every shard must be given the
// same list; each then knows its files without talking to the others, the counts differ by at
// most one, and events keep the whole list's indexes so shards' outputs merge.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace tessaro::cli {

struct Shard {
  int index = 1;  // K, from 1
  int count = 1;  // N
  // True when the file at position `position` (from 0) of the whole list is this shard's.
  bool holds(size_t position) const {
    return static_cast<int>(position % static_cast<size_t>(count)) == index - 1;
  }
};

// The environment the "auto" forms read; the process environment in the tool.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// "K/N"; "auto" (Slurm's job array variables); "auto/N" (Kubernetes' JOB_COMPLETION_INDEX,
// or Slurm's variables checked against N). The error's text says what was wrong.
Result<Shard> parse_shard(const std::string& value, const EnvLookup& env);

}  // namespace tessaro::cli
