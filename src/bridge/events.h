#pragma once
// Where App's events go: the shell's transport once it exists. Before that, emitting is a
// silent no-op.
#include <atomic>
#include <memory>
#include <string>

#include "base/byte_text.h"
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
  // A path in an event reaches the page in its text form (base/byte_text.h).
  void emit(const std::string& name, const json& data) const {
    auto s = sink_.load();
    if (!s) return;
    if (!json_needs_text(data)) return s->emit(name, data);
    json text = data;
    json_bytes_to_text(text);
    s->emit(name, text);
  }

 private:
  std::atomic<std::shared_ptr<EventSink>> sink_;
};

}  // namespace tessaro::bridge
