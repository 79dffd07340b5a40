#pragma once
// Runs each bound call on its own thread with its own cancellable context, so a slow call
// blocks only itself and the interface can cancel it by call id. Every transport (web view
// messages, HTTP for browser mode, in-process for tests) goes through one Dispatcher.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "bridge/method_table.h"

namespace tessaro::bridge {

class Dispatcher {
 public:
  explicit Dispatcher(const MethodTable& table);
  ~Dispatcher();  // cancels what still runs and waits for it
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the call; done runs on the call's thread with its outcome. A call id that is
  // already running is refused at once.
  void start(const std::string& call_id, json method, json args, std::function<void(CallOutcome)> done);
  // Cancels the call's context; unknown ids are ignored (the call may have just finished).
  void cancel(const std::string& call_id);
  size_t running() const;

 private:
  const MethodTable& table_;
  Ctx root_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Ctx> calls_;
  size_t active_ = 0;
};

}  // namespace tessaro::bridge
