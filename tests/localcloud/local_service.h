#pragma once
// Runs the real tessaro-localcloud program on an ephemeral port and talks to it over HTTPS
// with libcurl, trusting only the data folder's CA.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace tessaro::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string curl_error;
  json json_body() const;
  std::string header(const std::string& lower_name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool has_body = false;
};

// One request; never follows redirects; verification always on with ca_file.
HttpReply http(const HttpCall& call, const std::filesystem::path& ca_file);

class LocalService {
 public:
  explicit LocalService(std::filesystem::path data_dir, std::vector<std::string> extra_args = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  Result<> start();
  // SIGTERM and wait; the exit status tells whether shutdown was graceful.
  platform::ExitStatus stop();

  const std::string& url() const { return url_; }
  // The running program's process id (0 before start).
  int pid() const;
  const std::string& admin_token() const { return token_; }
  std::filesystem::path ca_file() const { return data_dir_ / "ca.pem"; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The local user's key through `tessaro-localcloud key`.
  std::string api_key();
  std::string stderr_text();

  // A protected API call with the X-API-Key header (none when key is empty).
  HttpReply api(const std::string& method, const std::string& path_and_query, const std::string& key,
                const json& body = nullptr);
  // A control API call with the admin token.
  HttpReply control(const std::string& method, const std::string& path, const json& body = nullptr);
  // PUT of bytes to a pre-signed URL, without any API key.
  HttpReply put(const std::string& url, const std::string& content_type, const std::string& bytes);

 private:
  std::filesystem::path data_dir_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<platform::Process> proc_;
  std::thread drain_;
  std::shared_ptr<std::string> err_;
  std::string url_, token_;
};

std::filesystem::path localcloud_binary();

// A test with its own running service in a temporary data folder, started with `start` (SetUp
// starts it with no extra arguments unless the test calls start itself first) and stopped
// gracefully at the end: a stop that is not clean fails the test.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override;
  // Starts the service once; the local user's key is in `key` afterwards.
  void start(std::vector<std::string> extra_args = {});

  TempDir tmp;
  std::unique_ptr<LocalService> svc;
  std::string key;
};

// Runs a program to completion; fails the test when it does not exit with status 0.
std::string run_ok(const std::vector<std::string>& argv);

}  // namespace tessaro::testing
