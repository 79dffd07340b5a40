/*
 * Keeps a queue of events in memory for each connected client and turns events into stream text.
 * connect() opens a queue, deliver() fills it for subscribed topics and next() drains it, blocking
 * while it is empty. Waiters for different clients share one mutex and one condition variable.
 */
#include "localcloud/engines/realtime.h"

#include "base/crypto.h"
#include "base/json.h"

namespace tessaro::localcloud {

namespace {
// Client ids are the OAuth2 state, so they must not be guessable.
std::string new_client_id() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = random_bytes(40);
  std::string id;
  if (!bytes) return id;
  // Each random byte picks one character: 37 % 36 is 1, which gives 'b'. Without random bytes the
  // id stays empty, and connect() registers no client.
  for (unsigned char c : *bytes) id += kAlphabet[c % 36];
  return id;
}
}  // namespace

std::string Realtime::connect() {
  std::string id = new_client_id();
  if (id.empty()) return id;
  std::lock_guard lock(mu_);
  auto& c = clients_[id];
  // Queued directly, because deliver() would refuse it: a new client has no topics yet.
  c.queue.push_back({"PB_CONNECT", json({{"clientId", id}}).dump()});
  return id;
}

void Realtime::disconnect(const std::string& client_id) {
  std::lock_guard lock(mu_);
  clients_.erase(client_id);
  cv_.notify_all();
}

bool Realtime::subscribe(const std::string& client_id, std::vector<std::string> topics) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return false;
  // Replaces the earlier topics; an empty list unsubscribes from everything.
  it->second.topics = std::set<std::string>(topics.begin(), topics.end());
  return true;
}

bool Realtime::deliver(const std::string& client_id, const RealtimeEvent& e) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end() || !it->second.topics.contains(e.name)) return false;
  it->second.queue.push_back(e);
  // Wakes all waiters, since a single wake-up could reach another client's.
  cv_.notify_all();
  return true;
}

std::optional<RealtimeEvent> Realtime::next(const std::string& client_id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Fixed once, so wake-ups meant for others do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looked up again after each wait, as disconnect() may have erased the client meanwhile.
    auto it = clients_.find(client_id);
    if (it == clients_.end()) return std::nullopt;
    if (!it->second.queue.empty()) {
      RealtimeEvent e = std::move(it->second.queue.front());
      it->second.queue.pop_front();
      return e;
    }
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
  }
}

size_t Realtime::clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::string sse_frame(const std::string& client_id, const RealtimeEvent& e) {
  return "id:" + client_id + "\nevent:" + e.name + "\ndata:" + e.data + "\n\n";
}

bool StreamSlots::take(const std::string& client) {
  std::lock_guard lock(mu_);
  // A new address starts at zero. With a bound of 2, the third take fails and leaves the count at
  // 2.
  auto& n = open_[client];
  if (n >= per_client_) return false;
  ++n;
  return true;
}

void StreamSlots::give_back(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = open_.find(client);
  if (it == open_.end()) return;
  // Must pair with a successful take(); dropping the entry at zero keeps idle addresses from
  // piling up.
  if (--it->second == 0) open_.erase(it);
}

}  // namespace tessaro::localcloud
