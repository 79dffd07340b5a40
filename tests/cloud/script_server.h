/*
 * Runs an HTTP server on its own thread, records the latest request and replies with the next
 * queued answer. One handler takes GET, POST and PUT on every path. The handler, script() and
 * count() share a mutex, but the recorded fields are public and read without it, so read them only
 * after the client call has returned.
 */
#pragma once
// A plain-HTTP server on loopback that answers from a script, for client-side unit tests.
#include <httplib.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tessaro::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class ScriptServer {
 public:
  ScriptServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      ++requests;
      last_path = req.path;
      last_headers.clear();
      for (auto& [k, v] : req.headers) last_headers[k] = v;
      last_body = req.body;
      last_query = req.params.empty() ? "" : req.params.begin()->first;
      Answer a = script_.empty() ? fallback : script_.front();
      // The last queued answer moves into the fallback as it is served: a script of A, B gives A,
      // B, B and so on.
      if (!script_.empty() && script_.size() > 1) script_.pop_front();
      else if (!script_.empty()) script_.pop_front(), fallback = a;
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k, v);
      res.set_content(a.body, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    // Binding before the thread starts means the port is known by the time url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ScriptServer() {
    // Stopping ends the listen loop; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  // Answers in order; the last one repeats.
  void script(std::deque<Answer> answers) {
    std::lock_guard l(mu_);
    script_ = std::move(answers);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int count() {
    std::lock_guard l(mu_);
    return requests;
  }

  std::mutex mu_;
  int requests = 0;
  std::string last_path, last_body, last_query;
  std::map<std::string, std::string> last_headers;
  Answer fallback;

 private:
  httplib::Server server_;
  std::deque<Answer> script_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tessaro::testing
