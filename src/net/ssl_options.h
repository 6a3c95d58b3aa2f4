// Copyright the libvarnelo authors.
//
// The client's TLS settings: whether TLS is set up at all, where the client
// certificate, its key and the trusted authorities come from (files, PEM
// texts from the configuration file, or a PKCS#12 bundle), their
// passphrases, and whether data encryption is negotiated per target.
//
// The option table builds exactly one object at start-up and shares it with
// the network clients and every TLS channel:
//
//   auto ssl = std::make_shared<rpc::SSLOptions>(
//       true, ca_file, cert_file, key_file, key_passphrase, "", "",
//       "", "", "", "", negotiate_encryption.IsEnabled());
//
// Every TLS channel asks it for a freshly configured client context
// (ConfigureContext), so replaced certificate files take effect for later
// connections. A context verifies the server's chain against the
// configured authorities only (never the system's store); the channel adds
// the server's name (RequirePeerName, net/tls_certificates.h).
//
// Passphrases and keys are never logged or printed; the printed form shows
// the two flags only.
//
// Thread-safety: every operation takes mu_, so the object may be used from
// any thread; ConfigureContext holds it while it reads the files.

#ifndef VARNELO_NET_SSL_OPTIONS_H_
#define VARNELO_NET_SSL_OPTIONS_H_

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <asio/ssl/context.hpp>

#include "base/thread_annotations.h"
#include "net/tls_certificates.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

// Initialises the TLS and crypto libraries; once, before the first context.
void InitializeOpenSsl();

// A client context for TLS 1.2 and 1.3 without compression or
// renegotiation that requires and verifies the server's certificate
// against an empty trust store. Throws VarneloException when the library
// cannot make one.
std::unique_ptr<asio::ssl::context> CreateSSLContext();

class SSLOptions {
 public:
  // TLS not set up: `enabled` and `negotiate_mode` false, all sources empty.
  SSLOptions();
  // The PEM texts pass through NormalizePem; a non-empty `ca_pem` becomes
  // the only trusted text. `pkcs12_base64` is kept as it is.
  SSLOptions(bool enabled, std::string ca_file, std::string cert_file,
             std::string key_file, std::string key_passphrase,
             std::string pkcs12_file, std::string pkcs12_passphrase,
             const std::string& ca_pem, const std::string& cert_pem,
             const std::string& key_pem, std::string pkcs12_base64,
             bool negotiate_mode);
  virtual ~SSLOptions();

  SSLOptions(const SSLOptions&) = delete;
  SSLOptions& operator=(const SSLOptions&) = delete;

  bool enabled() const EXCLUDES(mu_);
  bool negotiate_mode() const EXCLUDES(mu_);

  // Replaces the PEM and PKCS#12 texts as given (no normalisation);
  // contexts configured afterwards use them.
  void SetPemSources(std::vector<std::string> ca_pems, std::string cert_pem,
                     std::string key_pem, std::string pkcs12_base64)
      EXCLUDES(mu_);

  // Checks the configured cipher lists on a scratch context and publishes
  // the protocol range and the cipher suites as metrics.
  void SetupCipherLists() EXCLUDES(mu_);

  // A context for one channel to a target that does (`require_encryption`)
  // or does not demand encryption: its cipher lists, then identity and
  // trust from the first source that applies (PKCS#12, PEM texts, files,
  // trusted texts only). Null when TLS is not enabled. Throws
  // VarneloException or std::system_error naming what could not be loaded.
  std::unique_ptr<asio::ssl::context> ConfigureContext(bool require_encryption)
      EXCLUDES(mu_);

  // The client certificate; publishes its expiry time. Throws when no
  // source is configured or it cannot be read.
  X509Ptr GetX509Cert() EXCLUDES(mu_);
  // (found, domain) from the certificate subject's "D;<domain>" OU.
  std::pair<bool, std::string> GetTenantDomain() EXCLUDES(mu_);
  // The "C;<name>" common name of the certificate's subject, or empty.
  std::string GetTaggedCommonName() EXCLUDES(mu_);

 private:
  void LoadPkcs12Unmutexed(asio::ssl::context* context) REQUIRES(mu_);
  void LoadPemTextsUnmutexed(asio::ssl::context* context) REQUIRES(mu_);
  void LoadFilesUnmutexed(asio::ssl::context* context) REQUIRES(mu_);
  void LoadTrustedTextsUnmutexed(asio::ssl::context* context) REQUIRES(mu_);
  Pkcs12Ptr ReadPkcs12Unmutexed() REQUIRES(mu_);

  mutable Mutex mu_;
  bool enabled_ GUARDED_BY(mu_);
  std::string ca_file_ GUARDED_BY(mu_);
  std::string cert_file_ GUARDED_BY(mu_);
  std::string key_file_ GUARDED_BY(mu_);
  std::string key_passphrase_ GUARDED_BY(mu_);
  std::string pkcs12_file_ GUARDED_BY(mu_);
  std::string pkcs12_passphrase_ GUARDED_BY(mu_);
  std::vector<std::string> ca_pems_ GUARDED_BY(mu_);
  std::string cert_pem_ GUARDED_BY(mu_);
  std::string key_pem_ GUARDED_BY(mu_);
  std::string pkcs12_base64_ GUARDED_BY(mu_);
  bool negotiate_mode_ GUARDED_BY(mu_);
};

// "SSLOptions{enabled=1, negotiate_mode=0}"; nothing else is printed.
std::ostream& operator<<(std::ostream& os, const SSLOptions& options);

// Restores the line structure of a PEM text whose lines were joined into
// one (as a configuration item may hold it): header, the body in lines of
// 64 characters, footer (without a newline after it). Any other text,
// multi-line PEM included, is returned unchanged.
std::string NormalizePem(const std::string& text);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_SSL_OPTIONS_H_
