/*
 * Gives each accepted call a detached thread and a context derived from one root, so the
 * destructor can cancel them all at once. Under mu_, calls_ maps the non-empty ids to contexts for
 * cancel, while active_ also counts calls without an id.
 */
#include "bridge/dispatcher.h"

#include <thread>

namespace tessaro::bridge {

Dispatcher::Dispatcher(const MethodTable& table) : table_(table), root_(Context::background()) {}

Dispatcher::~Dispatcher() {
  root_->cancel();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

void Dispatcher::start(const std::string& call_id, json method, json args,
                       std::function<void(CallOutcome)> done) {
  Ctx ctx = Context::with_cancel(root_);
  std::unique_lock lock(mu_);
  if (!call_id.empty() && calls_.count(call_id)) {
    // Unlocked first because done runs right here on the caller's thread and may call back into
    // the dispatcher.
    lock.unlock();
    done({CallOutcome::Kind::Rejected, nullptr, "call id " + call_id + " is already running"});
    return;
  }
  if (!call_id.empty()) calls_[call_id] = ctx;
  ++active_;
  lock.unlock();
  std::thread([this, call_id, ctx, method = std::move(method), args = std::move(args),
               done = std::move(done)] {
    CallOutcome out = table_.call(ctx, method, args);
    {
      std::lock_guard l(mu_);
      if (!call_id.empty()) calls_.erase(call_id);
    }
    // The id is already free here, so done may start a call with the same id. active_ drops only
    // afterwards, which makes the destructor wait for done too.
    done(std::move(out));
    std::lock_guard l(mu_);
    if (--active_ == 0) idle_.notify_all();
  }).detach();
}

void Dispatcher::cancel(const std::string& call_id) {
  Ctx ctx;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(call_id);
    if (it == calls_.end()) return;
    ctx = it->second;
  }
  ctx->cancel();
}

size_t Dispatcher::running() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace tessaro::bridge
