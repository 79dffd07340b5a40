#pragma once
// The local service: one HTTPS server on 127.0.0.1 whose endpoint families register their
// routes here (one file each), a fault table in front of every named endpoint, the store,
// the transcription workers and a clock that the control API can move.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log_fn.h"
#include "localcloud/server/faults.h"
#include "localcloud/store/store.h"

namespace tessaro::localcloud {

class JobRunner;

struct ServiceOptions {
  std::filesystem::path data_dir;
  int port = 0;
  std::filesystem::path releases_dir;
  int capacity = 8;          // uploads and jobs in flight before prepare answers "queued"
  int workers = 2;           // transcriptions run at once
  int threads = 1024;        // connections served at once (long polls and streams included)
  std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us";
  int upload_ttl_seconds = 900;
  // An uploaded upload that is never started gives its slot back after this long on the
  // service clock: clients start right after their upload, so a longer wait is a dead client.
  int slot_timeout_seconds = 600;
  size_t max_upload_bytes = size_t{512} << 20;
  LogFn log;  // failures nobody is waiting for (a background write that did not land)
  // Test-only crash point, "STEP:N": SIGKILL after the N-th write of transaction STEP.
  std::string crash_at;
};

enum class Method { Get, Post, Put, Delete };

// What a route reads of a request body. Bodies are held in memory whole, so each route takes
// only what it needs: a larger one is refused from its Content-Length before a byte of it is
// read, and a chunked one is cut off at the cap while it arrives.
struct BodyCap {
  // JSON requests, the service's own forms and chat reviews included, are a few KiB.
  static constexpr size_t kJson = size_t{1} << 20;
  size_t bytes = kJson;
  // A cap that depends on the request (an upload's prepared size); 0 from it means `bytes`.
  std::function<size_t(const httplib::Request&)> for_request;
  // The refusal for a body over the cap; the standard 413 when empty.
  std::function<void(httplib::Response&)> refuse;
};

class Service {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Opens (and on first use creates and seeds) the data folder, its store and certificates.
  static Result<std::unique_ptr<Service>> create(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<int> bind();  // the port actually bound
  // Serves until stop(); returns at once when stop() came first.
  void run();
  // Safe from any thread and at any moment, also before run() or while it starts; a caller
  // that must see run() return calls it until it does (one call may come just before the
  // server starts listening, which it cannot stop yet).
  void stop();
  bool accepting() const { return server_ && server_->is_running(); }

  // For the endpoint families.
  void route(Method m, const std::string& pattern, const std::string& endpoint, Handler h, BodyCap cap = {});
  Store& store() { return *store_; }
  FaultTable& faults() { return faults_; }
  JobRunner& jobs() { return *jobs_; }
  const ServiceOptions& options() const { return opts_; }
  void log(std::string_view line) const {
    if (opts_.log) opts_.log(line);
  }
  const std::string& admin_token() const { return admin_token_; }
  std::string base_url() const;
  // The address a browser reached this service on, for the links given back to it: base_url(),
  // or, when an editor's loopback proxy says so (X-Forwarded-Proto/-Host/-Prefix describing
  // http://127.0.0.1:<port> or http://localhost:<port> with a plain path), that address.
  // Anything else in those headers is ignored. Addresses the editor's backend fetches itself
  // (upload and piece URLs, release files) stay on base_url().
  std::string public_base(const httplib::Request& req) const;
  // The path part of that address ("" when reached directly), for links within a page.
  std::string public_prefix(const httplib::Request& req) const;
  std::filesystem::path upload_path(const std::string& upload_id) const;

  // Seconds since the epoch on the service's clock: real time plus the control API's offset.
  int64_t now() const;
  int64_t clock_offset() const { return clock_offset_.load(); }
  void set_clock_offset(int64_t s) { clock_offset_.store(s); }
  int capacity() const { return capacity_.load(); }
  void set_capacity(int c) { capacity_.store(c); }

  // Pre-signed upload URLs: an HMAC over what the URL allows, with a secret of this data folder.
  std::string upload_signature(const std::string& upload_id, int64_t expires,
                               const std::string& content_type) const;
  // The same HMAC over any message, for the other pre-signed URLs (each family's messages
  // start differently from the upload's, so no signature is good for two kinds of URL).
  std::string url_signature(const std::string& message) const;

  // Background work of an endpoint family: started by run(), stopped by stop() and before
  // the store closes.
  class Background {
   public:
    virtual ~Background() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
  };
  void add_background(std::unique_ptr<Background> b) { backgrounds_.push_back(std::move(b)); }

 private:
  explicit Service(ServiceOptions opts);
  httplib::Server::HandlerResponse before_route(const httplib::Request& req, httplib::Response& res);
  // Answers with the endpoint's next scripted HTTP fault; false when there is none (or it only
  // delays the answer).
  bool apply_fault(const std::string& endpoint, httplib::Response& res);


  ServiceOptions opts_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<JobRunner> jobs_;
  std::vector<std::unique_ptr<Background>> backgrounds_;
  FaultTable faults_;
  std::string admin_token_;
  std::string signing_secret_;
  std::atomic<int64_t> clock_offset_{0};
  std::atomic<int> capacity_{8};
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;  // one stop() at a time: the server's own stop must come once
  bool server_stopped_ = false;
};

// Endpoint families; each lives in its own file.
void add_limits_routes(Service& s);
void add_transcribe_routes(Service& s);
void add_upload_routes(Service& s);
void add_control_routes(Service& s);
void add_auth_routes(Service& s);
void add_records_routes(Service& s);
void add_billing_routes(Service& s);
void add_review_routes(Service& s);
void add_release_routes(Service& s);
void add_instrumental_routes(Service& s);
void add_site_routes(Service& s);

}  // namespace tessaro::localcloud
