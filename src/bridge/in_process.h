#pragma once
// The in-process transport: C++ tests call bound methods exactly as the interface does (JSON
// arguments, by id or by qualified name, cancellable) and subscribe to events by name.
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "bridge/dispatcher.h"
#include "bridge/events.h"

namespace tessaro::bridge {

class InProcessBridge : public EventSink, public std::enable_shared_from_this<InProcessBridge> {
 public:
  explicit InProcessBridge(const MethodTable& table) : dispatcher_(table) {}

  std::future<CallOutcome> call_async(const std::string& call_id, const json& method, const json& args);
  CallOutcome call(const json& method, const json& args);
  void cancel(const std::string& call_id) { dispatcher_.cancel(call_id); }

  using Listener = std::function<void(const json&)>;
  // Returns the function that unsubscribes.
  std::function<void()> on(const std::string& event, Listener fn);
  void emit(const std::string& name, const json& data) override;

 private:
  Dispatcher dispatcher_;
  std::mutex mu_;
  std::map<int, std::pair<std::string, Listener>> listeners_;
  int next_ = 0;
  int anon_ = 0;
};

}  // namespace tessaro::bridge
