#pragma once
// The record API's realtime channel: each open event stream is a client with an id; clients
// subscribe to topics, and messages for a topic reach only the clients subscribed to it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessaro::localcloud {

struct RealtimeEvent {
  std::string name;
  std::string data;  // JSON text
};

class Realtime {
 public:
  // A new client whose first event is PB_CONNECT with its id.
  std::string connect();
  void disconnect(const std::string& client_id);
  // false when there is no such client.
  bool subscribe(const std::string& client_id, std::vector<std::string> topics);
  // Delivers to the client when it is subscribed to the event's name; false otherwise.
  bool deliver(const std::string& client_id, const RealtimeEvent& e);
  // The client's next event, waiting up to `wait`; nothing on timeout or when it is gone.
  std::optional<RealtimeEvent> next(const std::string& client_id, std::chrono::milliseconds wait);
  size_t clients() const;

 private:
  struct Client {
    std::set<std::string> topics;
    std::deque<RealtimeEvent> queue;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Client> clients_;
};

// Open event streams per client address, up to a bound, so one client cannot hold every
// connection the server has.
class StreamSlots {
 public:
  explicit StreamSlots(size_t per_client) : per_client_(per_client) {}
  // false when the client already holds its share.
  bool take(const std::string& client);
  void give_back(const std::string& client);

 private:
  const size_t per_client_;
  std::mutex mu_;
  std::map<std::string, size_t> open_;
};

// One event in the stream's wire form: id, event and data lines and a blank line.
std::string sse_frame(const std::string& client_id, const RealtimeEvent& e);

}  // namespace tessaro::localcloud
