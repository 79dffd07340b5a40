#pragma once
// Where App's events go: the shell's transport once it exists. Before that, emitting is a
// silent no-op.
#include <atomic>
#include <memory>
#include <string>

#include "base/json.h"

namespace tessaro::bridge {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; must not block for long.
  virtual void emit(const std::string& name, const json& data) = 0;
};

class EventEmitter {
 public:
  void attach(std::shared_ptr<EventSink> sink) { sink_.store(std::move(sink)); }
  bool attached() const { return sink_.load() != nullptr; }
  void emit(const std::string& name, const json& data) const {
    if (auto s = sink_.load()) s->emit(name, data);
  }

 private:
  std::atomic<std::shared_ptr<EventSink>> sink_;
};

}  // namespace tessaro::bridge
