#pragma once
// A group of processes that ends as one: killed together on close, and also when this process
// ends in any way, a crash or SIGKILL included. A small keeper process leads the group and
// waits on a pipe that only we hold; when the pipe closes (close(), or our death closing
// every descriptor) the keeper kills the whole group, itself included. Members join it at
// their start (SpawnOptions::join_group), so nothing they start later escapes it.
#include <memory>

#include "base/error.h"

namespace tessaro::platform {

class ProcessGroup {
 public:
  // Fails with "pipe: <reason>" or "fork: <reason>".
  static Result<std::unique_ptr<ProcessGroup>> create();
  ~ProcessGroup();
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  // The group's id, for SpawnOptions::join_group.
  int id() const { return keeper_; }
  // Whether pid belongs to the group: "getpgid: no such process", or "process N is in group M".
  Result<> check_member(int pid) const;
  // Kills every member now and reaps the keeper; a second call does nothing. Not thread-safe:
  // callers serialise.
  Result<> close();
  bool closed() const { return keeper_ < 0; }

 private:
  ProcessGroup() = default;
  int keeper_ = -1;
  int pipe_ = -1;  // our end of the keeper's pipe
};

}  // namespace tessaro::platform
