/*
 * Implements cancellation as a tree of contexts. A child holds its parent strongly and registers a
 * hook on it, while the hook and the timer queue hold the child weakly. Cancelling, an expired
 * deadline and a parent's end all go through finish, which records the first reason, wakes waiters
 * and runs the hooks, passing the reason down the tree.
 */
#include "base/context.h"

#include <queue>
#include <thread>

namespace tessaro {
namespace {

// One thread fires every deadline, so a context with a deadline ends on time even when no
// one is blocked on it (a child process waiting to be killed, a transfer polling done()).
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }
  // The thread starts with the first deadline. Notifying wakes it to look at the queue again, as
  // the new entry may be due before the one it waits for.
  void add(Clock::time_point when, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{when, std::move(ctx), std::move(fire)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Copied out because the wait releases the mutex, and add may then move the queue's entries.
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = queue_.top();
      queue_.pop();
      // Fired without the lock: hooks run from here, and one that creates a context with a
      // deadline would call add and block on mu_.
      lock.unlock();
      if (auto c = e.ctx.lock()) e.fire(*c);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

Ctx Context::background() { return Ctx(new Context()); }

Ctx Context::derive(const Ctx& parent) {
  Ctx c(new Context());
  c->parent_ = parent;
  if (parent) {
    c->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = c;
    // If the parent has already ended, the hook runs at once and the child starts out finished.
    // The raw pointer p avoids a cycle, since the parent owns the hook.
    c->parent_hook_ = parent->on_done([weak, p = parent.get()] {
      if (auto child = weak.lock()) child->finish(p->err().value_or(canceled_error()));
    });
  }
  return c;
}

Ctx Context::with_cancel(const Ctx& parent) { return derive(parent); }

Ctx Context::with_deadline(const Ctx& parent, Clock::time_point deadline) {
  auto c = derive(parent);
  // A later deadline than the inherited one is ignored: with 5 s left on the parent, asking for 10
  // s keeps 5 s, and the parent's hook ends the child.
  if (!c->deadline_ || deadline < *c->deadline_) {
    c->deadline_ = deadline;
    DeadlineTimer::instance().add(deadline, c, [](Context& ctx) { ctx.finish(deadline_error()); });
  }
  return c;
}

Ctx Context::with_timeout(const Ctx& parent, Clock::duration timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_ && parent_hook_ >= 0) parent_->remove_on_done(parent_hook_);
}

void Context::finish(Error why) {
  std::map<int, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(why);
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  // Run after mu_ is released, because a child's hook calls err() on this context, which takes the
  // same mutex.
  for (auto& [id, fn] : hooks) fn();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

int Context::on_done(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      int id = next_hook_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return -1;
}

// Does nothing for -1 or once finish has taken the hooks, so a hook may still run after this
// returns.
void Context::remove_on_done(int id) {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

bool Context::wait_until(Clock::time_point until) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return err_.has_value(); });
  return err_.has_value();
}

Result<> sleep_for(const Ctx& ctx, Clock::duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return {};
  }
  // The error is set once and not cleared, so it is present whenever wait_until returns true.
  if (ctx->wait_until(Clock::now() + d)) return fail(*ctx->err());
  return {};
}

}  // namespace tessaro
