#pragma once
// The service's own certificate authority and server certificate, made on first start and
// kept in the data folder. Clients trust DIR/ca.pem; nothing else is ever trusted or skipped.
#include <filesystem>

#include "base/error.h"

namespace tessaro::localcloud {

struct TlsFiles {
  std::filesystem::path ca_cert;      // ca.pem
  std::filesystem::path server_cert;  // server.pem (leaf then CA)
  std::filesystem::path server_key;   // server-key.pem, 0600
};

// Reuses what exists; makes the CA when missing and a server certificate for "localhost" and
// 127.0.0.1 when missing or within 30 days of its end.
Result<TlsFiles> ensure_tls(const std::filesystem::path& data_dir);

}  // namespace tessaro::localcloud
