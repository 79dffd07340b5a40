/*
 * Adapts the dispatcher's callback to a future and hands events to the listeners registered under
 * their name; mu_ guards the listeners and both counters.
 */
#include "bridge/in_process.h"

namespace tessaro::bridge {

std::future<CallOutcome> InProcessBridge::call_async(const std::string& call_id, const json& method,
                                                     const json& args) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<CallOutcome>>();
  auto fut = promise->get_future();
  dispatcher_.start(call_id, method, args, [promise](CallOutcome out) { promise->set_value(std::move(out)); });
  return fut;
}

CallOutcome InProcessBridge::call(const json& method, const json& args) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // A fresh id per call, as the dispatcher refuses one still running.
    id = "in-process-" + std::to_string(anon_++);
  }
  return call_async(id, method, args).get();
}

std::function<void()> InProcessBridge::on(const std::string& event, Listener fn) {
  std::lock_guard lock(mu_);
  int id = next_++;
  listeners_[id] = {event, std::move(fn)};
  // Weak, so unsubscribing after the bridge is gone does nothing.
  std::weak_ptr<InProcessBridge> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard l(self->mu_);
      self->listeners_.erase(id);
    }
  };
}

void InProcessBridge::emit(const std::string& name, const json& data) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : listeners_)
      if (l.first == name) targets.push_back(l.second);
  }
  // Called on copies outside the lock, so a listener may subscribe or unsubscribe.
  for (auto& fn : targets) fn(data);
}

}  // namespace tessaro::bridge
