#pragma once
// A Context carries cancellation, an optional deadline and typed values down a call chain.
// Cancelling a context cancels every context derived from it; a deadline cancels by itself
// (a shared timer thread fires it even when nobody is waiting).
#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaro {

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  static Ctx background();
  static Ctx with_cancel(const Ctx& parent);
  static Ctx with_deadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx with_timeout(const Ctx& parent, Clock::duration timeout);
  template <class T>
  static Ctx with_value(const Ctx& parent, const std::string& key, T value) {
    auto c = derive(parent);
    c->key_ = key;
    c->value_ = std::move(value);
    return c;
  }

  void cancel() { finish(canceled_error()); }
  bool done() const;
  // The reason the context ended ("context canceled" / "context deadline exceeded"), or none.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Nearest value stored under key, or nullptr.
  template <class T>
  const T* value(const std::string& key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get())
      if (c->key_ == key) return std::any_cast<T>(&c->value_);
    return nullptr;
  }

  // Runs fn once when the context ends (at once if it has ended). Returns an id for remove.
  int on_done(std::function<void()> fn);
  void remove_on_done(int id);

  // Blocks until the context ends or until `until`; true when the context ended.
  bool wait_until(Clock::time_point until) const;

  ~Context();

 private:
  Context() = default;
  static Ctx derive(const Ctx& parent);
  void finish(Error why);

  Ctx parent_;
  int parent_hook_ = -1;
  std::optional<Clock::time_point> deadline_;
  std::string key_;
  std::any value_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::map<int, std::function<void()>> hooks_;
  int next_hook_ = 0;
};

// Sleeps for d unless the context ends first; returns the context's error in that case.
Result<> sleep_for(const Ctx& ctx, Clock::duration d);

}  // namespace tessaro
