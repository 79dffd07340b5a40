#pragma once
// Browser mode's way to the cloud service: the page asks its own origin (/cloud/<rest>), and
// the editor forwards to the one configured cloud address over TLS verified against the
// system's CAs plus TESSARO_CA_FILE. An ordinary browser never has to trust the local
// service's CA, and the page never talks to any other host through this.
//
// Forwarded: method, path and query, body, and the few request headers the cloud reads
// (Authorization, Content-Type, Accept and the like); never cookies (the editor's token lives
// in one), never the editor token header. The address the browser used goes along as
// X-Forwarded-Proto/-Host/-Prefix, so the service builds the links it gives the browser on it.
// A Server-Sent Events reply streams through as it arrives and its upstream transfer ends
// when the browser goes.
#include <httplib.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace tessaro::shell {

class CloudProxy {
 public:
  // upstream: "https://host[:port][/base]"; ca_file: an extra CA (empty: the system's only).
  static Result<std::shared_ptr<CloudProxy>> create(const std::string& upstream, const std::string& ca_file);
  ~CloudProxy();

  // The request's target must start with prefix ("/cloud"); public_host is the Host the
  // browser used (already checked to be this server's).
  void handle(const httplib::Request& req, httplib::Response& res, const std::string& prefix,
              const std::string& public_host);
  // Ends every open stream; later requests are refused.
  void stop();

  struct Impl;

 private:
  explicit CloudProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::shell
