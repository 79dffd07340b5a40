/*
 * Keeps a small private certificate authority in a folder and issues from it the certificate that
 * the local HTTPS server presents. Each call reuses what is on disk where it can: the CA is loaded
 * or made first, then the server certificate is tested against that CA and reissued if it is
 * missing, unreadable, near expiry or from another issuer. New certificates and keys are built in
 * memory with OpenSSL, turned into PEM text and then written out. Failures come back as results
 * that name the step.
 */
#include "localcloud/server/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace tessaro::localcloud {

namespace {

// Lets unique_ptr release OpenSSL objects, so the early error returns below need no cleanup of
// keys or certificates.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// The CA far outlives the server certificate, so a client that trusts ca.pem keeps working when
// the server certificate is reissued.
constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;

Error ssl_error(std::string_view what) { return Error(format("tls: %s failed", {what})); }

// With no cipher or passphrase given, the PEM text is unencrypted, which is why ensure_tls writes
// key files with mode 0600.
Result<std::string> pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    BIO_free(bio);
    return fail(ssl_error("writing a key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the bytes are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Result<std::string> pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_X509(bio, cert)) {
    BIO_free(bio);
    return fail(ssl_error("writing a certificate"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Result<KeyPtr> read_key(const std::filesystem::path& p) {
  auto text = read_file(p);
  if (!text) return std::unexpected(text.error());
  // The BIO reads straight from text without copying it, so text has to outlive the parsing.
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return fail(ssl_error("reading " + p.string()));
  return KeyPtr(key);
}

// Parses only the first certificate in the file. For server.pem, which holds the server
// certificate followed by the CA's, that is the server's own.
Result<CertPtr> read_cert(const std::filesystem::path& p) {
  auto text = read_file(p);
  if (!text) return std::unexpected(text.error());
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return fail(ssl_error("reading " + p.string()));
  return CertPtr(cert);
}

// Takes the value in OpenSSL's configuration syntax. The context supplies the subject and issuer
// certificates, from which values such as "hash" and "keyid:always" are worked out.
Result<> add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail(ssl_error(format("making extension %s", {value})));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (!ok) return fail(ssl_error("adding an extension"));
  return {};
}

// A null issuer means self-signed, and the caller then passes the certificate's own key as
// issuer_key.
Result<CertPtr> make_cert(EVP_PKEY* key, const char* common_name, long days, X509* issuer,
                          EVP_PKEY* issuer_key, bool is_ca) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Clearing the top bit of the first byte, 0xff becoming 0x7f for example, keeps the serial
  // positive within 16 bytes.
  auto serial = random_bytes(16);
  if (!serial) return std::unexpected(serial.error());
  (*serial)[0] = static_cast<char>((*serial)[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts one hour in the past, so a client whose clock runs slightly behind still accepts a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessaro local service"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The issuer name is copied from a subject name, so for a self-signed certificate the subject
  // entries above must be filled in first.
  X509* issuer_cert = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (is_ca) {
    // pathlen:0 lets this CA sign server certificates but no further CAs beneath it.
    if (auto r = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"); !r) return std::unexpected(r.error());
    if (auto r = add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign"); !r) return std::unexpected(r.error());
  } else {
    if (auto r = add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE"); !r) return std::unexpected(r.error());
    if (auto r = add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment"); !r) return std::unexpected(r.error());
    if (auto r = add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth"); !r) return std::unexpected(r.error());
    // Clients match the host they dialled against these names, so both forms of the local address
    // are listed.
    if (auto r = add_ext(cert.get(), issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"); !r) return std::unexpected(r.error());
  }
  // Hashes the public key, so it must follow X509_set_pubkey. The CA needs this identifier too,
  // because the authority identifier below is taken from it.
  if (auto r = add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash"); !r) return std::unexpected(r.error());
  if (!is_ca) {
    if (auto r = add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always"); !r) return std::unexpected(r.error());
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) return fail(ssl_error("signing a certificate"));
  return cert;
}

// Also true for a certificate that has already expired.
bool expires_within(X509* cert, long days) {
  time_t limit = std::time(nullptr) + days * 86400L;
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) < 0;
}

}  // namespace

Result<TlsFiles> ensure_tls(const std::filesystem::path& dir) {
  TlsFiles f{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const auto ca_key_path = dir / "ca-key.pem";

  KeyPtr ca_key;
  CertPtr ca_cert;
  // Both files are needed to go on signing; if either is missing, a new CA is made and clients
  // must trust the new ca.pem. Files that exist but cannot be read are an error, not a reason to
  // replace the CA.
  if (path_exists(f.ca_cert) && path_exists(ca_key_path)) {
    auto k = read_key(ca_key_path);
    if (!k) return std::unexpected(k.error());
    auto c = read_cert(f.ca_cert);
    if (!c) return std::unexpected(c.error());
    ca_key = std::move(*k);
    ca_cert = std::move(*c);
  } else {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return fail(ssl_error("making the CA key"));
    auto c = make_cert(ca_key.get(), "Tessaro local CA", kCaDays, nullptr, ca_key.get(), true);
    if (!c) return std::unexpected(c.error());
    ca_cert = std::move(*c);
    auto kp = pem_of_key(ca_key.get());
    if (!kp) return std::unexpected(kp.error());
    if (auto r = replace_file(ca_key_path, *kp, 0600); !r) return std::unexpected(r.error());
    auto cp = pem_of_cert(ca_cert.get());
    if (!cp) return std::unexpected(cp.error());
    if (auto r = replace_file(f.ca_cert, *cp, 0644); !r) return std::unexpected(r.error());
    std::error_code ec;
    // The error code is ignored because on first use there is nothing to remove. The missing file
    // then forces a new server certificate below.
    std::filesystem::remove(f.server_cert, ec);  // signed by a CA that no longer exists
  }

  bool need_server = !path_exists(f.server_cert) || !path_exists(f.server_key);
  if (!need_server) {
    auto c = read_cert(f.server_cert);
    // Renewal happens with under 30 days left, so a 397-day certificate is kept for about 367
    // days. Unlike the CA, an unreadable server certificate is simply replaced.
    if (!c || expires_within(c->get(), 30) || X509_check_issued(ca_cert.get(), c->get()) != X509_V_OK) {
      need_server = true;
    }
  }
  if (need_server) {
    // Every reissue gets a fresh key, so server-key.pem and server.pem are replaced together.
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(ssl_error("making the server key"));
    auto c = make_cert(key.get(), "localhost", kServerDays, ca_cert.get(), ca_key.get(), false);
    if (!c) return std::unexpected(c.error());
    auto kp = pem_of_key(key.get());
    if (!kp) return std::unexpected(kp.error());
    auto leaf = pem_of_cert(c->get());
    if (!leaf) return std::unexpected(leaf.error());
    auto ca = pem_of_cert(ca_cert.get());
    if (!ca) return std::unexpected(ca.error());
    // Writing starts only once the key and both certificates are in PEM form, so a failure in
    // building them leaves these two files untouched.
    if (auto r = replace_file(f.server_key, *kp, 0600); !r) return std::unexpected(r.error());
    // The server certificate goes first and the CA after it, the order OpenSSL expects in a chain
    // file and the one read_cert relies on.
    if (auto r = replace_file(f.server_cert, *leaf + *ca, 0644); !r) return std::unexpected(r.error());
  }
  return f;
}

}  // namespace tessaro::localcloud
