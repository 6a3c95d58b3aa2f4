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
// Passphrases and keys are never logged or printed; the printed form shows
// the two flags only.
//
// Thread-safety: every operation takes mu_, so the object may be used from
// any thread.

#ifndef VARNELO_NET_SSL_OPTIONS_H_
#define VARNELO_NET_SSL_OPTIONS_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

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

 private:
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
