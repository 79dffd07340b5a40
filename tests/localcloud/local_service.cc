/*
 * Starts the service program as a child process, learns its address and admin token from its first
 * two output lines, and sends it requests through libcurl. Each of the request helpers builds an
 * HttpCall and hands it to http(), which returns status, body and headers, or an error text, in
 * one HttpReply. start() must succeed before api() and control(), because both build on the URL it
 * stores. A background thread collects the child's stderr until stop() has ended the process, and
 * the test fixture ties starting and stopping to one test.
 */
#include "local_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/context.h"
#include "base/text.h"
#include "platform/env.h"
#include "proc/subprocess.h"
#include "support/test_support.h"

namespace tessaro::testing {

namespace {

// Returning the full byte count tells libcurl that the data was accepted; a different count would
// abort the transfer. The body may arrive in several pieces, hence the append.
size_t on_body(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// libcurl calls this once per header line. The status line and the blank end line have no colon
// and are skipped; a repeated name keeps its last value.
size_t on_header(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    (*headers)[to_lower(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

json HttpReply::json_body() const { return parse_json(body).value_or(json()); }

// The lookup is exact, so name must be in lower case, as on_header stores it. A missing header and
// an empty one both give an empty string.
std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply http(const HttpCall& call, const std::filesystem::path& ca_file) {
  curl_global();
  HttpReply out;
  CURL* c = curl_easy_init();
  curl_slist* hdrs = nullptr;
  for (const auto& h : call.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  // A header name with nothing after the colon removes libcurl's own header, so a large upload
  // does not wait for a 100 Continue answer.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  if (call.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // POSTFIELDS alone would make the request a POST; the custom method above keeps PUT as PUT.
  // libcurl does not copy the bytes, so call.body must live until the transfer ends, and the
  // explicit size lets it contain zero bytes.
  if (call.has_body || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) out.curl_error = curl_easy_strerror(rc);
  // The status stays 0 when no response arrived, so a failed connection cannot pass for an HTTP
  // answer.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return out;
}

std::filesystem::path localcloud_binary() { return build_dir() / "src" / "localcloud" / "tessaro-localcloud"; }

std::string run_ok(const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  if (argv[0].find('/') == std::string::npos) {
    auto found = platform::look_path(argv[0], platform::getenv_opt("PATH").value_or("/usr/bin:/bin"));
    if (found) argv[0] = found->string();
  }
  auto r = proc::run(Context::background(), argv);
  // EXPECT rather than ASSERT, because ASSERT needs a void function. The output is returned even
  // after a failure.
  EXPECT_TRUE(r.ok()) << join(argv, " ") << ": " << (r.error ? r.error->text() : "") << "\n" << r.err_text;
  return r.out;
}

LocalService::LocalService(std::filesystem::path data_dir, std::vector<std::string> extra_args)
    : data_dir_(std::move(data_dir)), extra_args_(std::move(extra_args)) {}

LocalService::~LocalService() { stop(); }

Result<> LocalService::start() {
  platform::SpawnOptions o;
  o.argv = {localcloud_binary().string(), "serve", "--data", data_dir_.string(), "--port", "0"};
  o.argv.insert(o.argv.end(), extra_args_.begin(), extra_args_.end());
  auto p = platform::Process::spawn(o);
  if (!p) return std::unexpected(p.error());
  proc_ = std::move(*p);
  // The first two lines are fixed: the URL, then the admin token.
  std::string out;
  char buf[256];
  // One read may bring half a line or both lines, so the text accumulates until two newlines are
  // there, or the pipe ends or fails.
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    auto n = proc_->read_stdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  auto nl = out.find('\n');
  std::string first = out.substr(0, nl);
  // For "listening U\nadmin-token T\n" the newlines are at 11 and 25, so this takes 13 characters
  // from 12: "admin-token T".
  std::string second = nl == std::string::npos ? "" : out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  const std::string lp = "listening ", tp = "admin-token ";
  err_ = std::make_shared<std::string>();
  auto* raw = proc_.get();
  auto err = err_;
  // Reading stderr continuously keeps a full pipe from blocking the child. The raw pointer stays
  // valid because stop() joins this thread before it releases the process.
  drain_ = std::thread([raw, err] {
    char b[4096];
    for (;;) {
      auto n = raw->read_stderr(b, sizeof b);
      if (!n || *n == 0) break;
      err->append(b, *n);
    }
  });
  // Stopping first joins the drain thread, so the error message holds everything the child wrote
  // to stderr.
  if (first.rfind(lp, 0) != 0 || second.rfind(tp, 0) != 0) {
    stop();
    return fail("the service did not print its two start lines: " + out + " / " + *err_);
  }
  url_ = first.substr(lp.size());
  token_ = second.substr(tp.size());
  return {};
}

int LocalService::pid() const { return proc_ ? proc_->pid() : 0; }

// The order matters: the child's exit closes its end of stderr, which lets the drain thread
// finish, and only then may the process object go. A second call finds no process and returns a
// default status, so the destructor can follow an explicit stop.
platform::ExitStatus LocalService::stop() {
  platform::ExitStatus st;
  if (!proc_) return st;
  proc::run(Context::background(), {"/bin/kill", "-TERM", std::to_string(proc_->pid())});
  st = proc_->wait();
  if (drain_.joinable()) drain_.join();
  proc_.reset();
  return st;
}

std::string LocalService::api_key() {
  return std::string(trim(run_ok({localcloud_binary().string(), "key", "--data", data_dir_.string()})));
}

std::string LocalService::stderr_text() { return err_ ? *err_ : std::string(); }

HttpReply LocalService::api(const std::string& method, const std::string& path, const std::string& key,
                            const json& body) {
  HttpCall c;
  c.method = method;
  c.url = url_ + path;
  if (!key.empty()) c.headers.push_back("X-API-Key: " + key);
  // A null body means no body and no content type, while an empty object is sent as "{}".
  if (!body.is_null()) {
    c.headers.push_back("Content-Type: application/json");
    c.body = body.dump();
    c.has_body = true;
  }
  return http(c, ca_file());
}

HttpReply LocalService::control(const std::string& method, const std::string& path, const json& body) {
  HttpCall c;
  c.method = method;
  c.url = url_ + path;
  c.headers.push_back("X-Admin-Token: " + token_);
  if (!body.is_null()) {
    c.headers.push_back("Content-Type: application/json");
    c.body = body.dump();
    c.has_body = true;
  }
  return http(c, ca_file());
}

HttpReply LocalService::put(const std::string& url, const std::string& content_type, const std::string& bytes) {
  HttpCall c;
  c.method = "PUT";
  c.url = url;
  c.headers.push_back("Content-Type: " + content_type);
  c.body = bytes;
  c.has_body = true;
  return http(c, ca_file());
}

void LocalServiceTest::start(std::vector<std::string> extra_args) {
  // A later call does nothing, and its arguments are ignored. This lets a test start the service
  // with its own arguments first.
  if (svc) return;
  svc = std::make_unique<LocalService>(tmp / "data", std::move(extra_args));
  auto r = svc->start();
  ASSERT_TRUE(r) << r.error().text();
  key = svc->api_key();
  ASSERT_FALSE(key.empty());
}

void LocalServiceTest::TearDown() {
  if (svc) {
    auto st = svc->stop();
    EXPECT_TRUE(st.success()) << st.text() << "\n" << svc->stderr_text();
  }
}

}  // namespace tessaro::testing
