// Copyright the libvarnelo authors.

#include "net/ssl_options.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <system_error>
#include <utility>

#include <boost/regex.hpp>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "metrics/metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo::rpc {

namespace {

constexpr size_t kPemLineLength = 64;
// Null ciphers are refused at every higher security level.
constexpr int kNullCipherSecurityLevel = 0;

constexpr char kTlsWarning[] =
    "TLS initialization failed. Connections to Varnelo Services may fail "
    "with TLS/SSL errors. Please check your OpenSSL installation. If you see "
    "this message again please file a bug report. ";
constexpr char kNoConfiguration[] =
    "SSL enabled but no valid SSL configuration found.";

GlobalConstant<bool> force_encrypt_connections(
    "rpc.forceEncryptConnections", false,
    "(negotiate_encryption feature) Force encrypted connections");
GlobalConstant<std::string> tls_cipher_suites(
    "rpc.tls.cipher_suites",
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
    "Enabled OpenSSL Cipher Suites");
GlobalConstant<std::string> tls_cipher_suites_tls13(
    "rpc.tls.cipher_suites_tls13",
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_"
    "SHA256",
    "Enabled OpenSSL TLS 1.3 Cipher Suites");
GlobalConstant<std::string> tls_negotiate_all_cipher_suites(
    "rpc.tls.negotiate_all_cipher_suites", "NULL-SHA256",
    "Enabled OpenSSL Cipher Suites without encryption encryption");

GaugeMetric certificate_expiration_metric(
    "/certificate/expiration_timestamp",
    "Timestamp of X509 certificate expiration",
    metrics::MetricDescription::SECONDS, NoteFilters{});
StringMetric cipher_suites_plaintext_metric(
    "/rpc_client/tls_cipher_suites_plaintext",
    "Enabled TLS cipher suites - plaintext client");
StringMetric cipher_suites_encrypted_metric(
    "/rpc_client/tls_cipher_suites_encrypted",
    "Enabled TLS cipher suites - encrypted client");
StringMetric tls_protocols_metric("/rpc_client/tls_protocols",
                                  "Enabled TLS Protocols");

void LogTlsWarning(const char* step) {
  VN_LOG(kLogError) << kTlsWarning << step;
}

// Runs `load`; turns what it throws into the user-facing message of one
// source family.
void LoadFamily(const char* ending, const std::function<void()>& load) {
  try {
    load();
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::invalid_argument) {
      throw VarneloException(std::string("Invalid argument: '") + e.what() +
                             ending);
    }
    throw VarneloException(std::string("Failed to load certificates: '") +
                           e.what() + ending);
  }
}

void SetPassphrase(asio::ssl::context* context, const std::string& passphrase) {
  context->set_password_callback(
      [passphrase](size_t, asio::ssl::context::password_purpose) {
        return passphrase;
      });
}

}  // namespace

void InitializeOpenSsl() {
  OPENSSL_init_crypto(
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  OPENSSL_init_ssl(
      OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
      nullptr);
}

std::unique_ptr<asio::ssl::context> CreateSSLContext() {
  std::unique_ptr<asio::ssl::context> context;
  try {
    context =
        std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::system_error& e) {
    throw VarneloException(std::string("Could not initialize SSL context: ") +
                           e.what());
  }
  SSL_CTX* handle = context->native_handle();
  VN_CHECK(handle != nullptr);
  SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1) {
    LogTlsWarning("(SSL_CTX_set_min_proto_version(TLS1_2_VERSION) failed)");
  }
  if (SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) {
    LogTlsWarning("(SSL_CTX_set_max_proto_version(TLS1_3_VERSION) failed)");
  }
  // Only the configured authorities are trusted: the system's store is
  // never loaded.
  SSL_CTX_set_verify(handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     nullptr);
  return context;
}

SSLOptions::SSLOptions()
    : SSLOptions(false, "", "", "", "", "", "", "", "", "", "", false) {}

SSLOptions::SSLOptions(bool enabled, std::string ca_file, std::string cert_file,
                       std::string key_file, std::string key_passphrase,
                       std::string pkcs12_file, std::string pkcs12_passphrase,
                       const std::string& ca_pem, const std::string& cert_pem,
                       const std::string& key_pem, std::string pkcs12_base64,
                       bool negotiate_mode)
    : enabled_(enabled),
      ca_file_(std::move(ca_file)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      key_passphrase_(std::move(key_passphrase)),
      pkcs12_file_(std::move(pkcs12_file)),
      pkcs12_passphrase_(std::move(pkcs12_passphrase)),
      cert_pem_(NormalizePem(cert_pem)),
      key_pem_(NormalizePem(key_pem)),
      pkcs12_base64_(std::move(pkcs12_base64)),
      negotiate_mode_(negotiate_mode) {
  if (!ca_pem.empty()) ca_pems_.push_back(NormalizePem(ca_pem));
}

SSLOptions::~SSLOptions() = default;

bool SSLOptions::enabled() const {
  MutexLock lock(&mu_);
  return enabled_;
}

bool SSLOptions::negotiate_mode() const {
  MutexLock lock(&mu_);
  return negotiate_mode_;
}

void SSLOptions::SetPemSources(std::vector<std::string> ca_pems,
                               std::string cert_pem, std::string key_pem,
                               std::string pkcs12_base64) {
  MutexLock lock(&mu_);
  ca_pems_ = std::move(ca_pems);
  cert_pem_ = std::move(cert_pem);
  key_pem_ = std::move(key_pem);
  pkcs12_base64_ = std::move(pkcs12_base64);
}

void SSLOptions::SetupCipherLists() {
  MutexLock lock(&mu_);
  std::unique_ptr<asio::ssl::context> scratch = CreateSSLContext();
  SSL_CTX* handle = scratch->native_handle();
  tls_protocols_metric.Set(ProtocolRangeOfContext(handle));
  if (!negotiate_mode_) return;
  SSL_CTX_set_security_level(handle, kNullCipherSecurityLevel);
  if (SSL_CTX_set_ciphersuites(handle, tls_cipher_suites_tls13.Get().c_str()) !=
      1) {
    LogTlsWarning("(SSL_CTX_set_ciphersuites(tls13) failed)");
  }
  if (SSL_CTX_set_cipher_list(handle, tls_cipher_suites.Get().c_str()) != 1) {
    LogTlsWarning("(SSL_CTX_set_cipher_list(encrypted) failed)");
  }
  cipher_suites_encrypted_metric.Set(CipherNamesOfContext(handle));
  if (SSL_CTX_set_cipher_list(
          handle, tls_negotiate_all_cipher_suites.Get().c_str()) != 1) {
    LogTlsWarning("(SSL_CTX_set_cipher_list(null) failed)");
  }
  cipher_suites_plaintext_metric.Set(CipherNamesOfContext(handle));
  ERR_clear_error();
}

std::unique_ptr<asio::ssl::context> SSLOptions::ConfigureContext(
    bool require_encryption) {
  MutexLock lock(&mu_);
  if (!enabled_) return nullptr;
  std::unique_ptr<asio::ssl::context> context = CreateSSLContext();
  SSL_CTX* handle = context->native_handle();

  const bool encrypted_lists =
      !negotiate_mode_ || require_encryption || force_encrypt_connections.Get();
  const std::string cipher_list = encrypted_lists
                                      ? tls_cipher_suites.Get()
                                      : tls_negotiate_all_cipher_suites.Get();
  const std::string cipher_list_tls13 =
      encrypted_lists ? tls_cipher_suites_tls13.Get() : std::string();
  if (SSL_CTX_set_cipher_list(handle, cipher_list.c_str()) != 1) {
    LogTlsWarning("(SSL_CTX_set_cipher_list(cipher_list) failed)");
  }
  if (SSL_CTX_set_ciphersuites(handle, cipher_list_tls13.c_str()) != 1) {
    LogTlsWarning("(SSL_CTX_set_ciphersuites(cipher_list_tls13) failed)");
  }
  if (cipher_list_tls13.empty()) {
    if (SSL_CTX_set_max_proto_version(handle, TLS1_2_VERSION) != 1) {
      LogTlsWarning(
          "(eNULL: SSL_CTX_set_max_proto_version(TLS1_2_VERSION) failed)");
    }
    if (!encrypted_lists) {
      SSL_CTX_set_security_level(handle, kNullCipherSecurityLevel);
    }
  }
  ERR_clear_error();

  if (!pkcs12_file_.empty() || !pkcs12_base64_.empty()) {
    LoadPkcs12Unmutexed(context.get());
  } else if (!cert_pem_.empty() && !key_pem_.empty()) {
    LoadPemTextsUnmutexed(context.get());
  } else if (!ca_file_.empty()) {
    LoadFilesUnmutexed(context.get());
  } else {
    LoadTrustedTextsUnmutexed(context.get());
  }
  return context;
}

Pkcs12Ptr SSLOptions::ReadPkcs12Unmutexed() {
  if (!pkcs12_file_.empty()) return ReadPkcs12File(pkcs12_file_);
  std::error_code error;
  Pkcs12Ptr bundle = ReadPkcs12Base64(pkcs12_base64_, &error);
  if (error) {
    throw VarneloException("Error reading PKCS#12 string ('pkcs12' option). " +
                           DescribeSslError(error));
  }
  return bundle;
}

void SSLOptions::LoadPkcs12Unmutexed(asio::ssl::context* context) {
  Pkcs12Ptr bundle = ReadPkcs12Unmutexed();
  Pkcs12Contents contents;
  if (!ParsePkcs12(bundle.get(), pkcs12_passphrase_, &contents)) {
    throw VarneloException(
        "Error parsing PKCS#12 certificate. Please check if the supplied "
        "certificate password is correct." +
        DescribeSslError(TakeSslError()));
  }
  SetPassphrase(context, pkcs12_passphrase_);
  SSL_CTX* handle = context->native_handle();
  const int authorities =
      contents.ca_chain == nullptr ? 0 : sk_X509_num(contents.ca_chain.get());
  for (int i = 0; i < authorities; ++i) {
    std::error_code error;
    AddCertificateAuthorityOpenSSL(
        handle, sk_X509_value(contents.ca_chain.get(), i), &error);
    if (error) throw std::system_error(error, "AddCertificateAuthorityOpenSSL");
  }
  UseCertificateOpenSSL(handle, contents.certificate.get());
  UsePrivateKeyOpenSSL(handle, contents.key.get());
}

void SSLOptions::LoadPemTextsUnmutexed(asio::ssl::context* context) {
  LoadFamily("' Please check your private key and certificate.", [&] {
    mu_.AssertHeld();
    SetPassphrase(context, key_passphrase_);
    for (const std::string& ca : ca_pems_) {
      AddCertificateAuthority(context->native_handle(), ca);
    }
    UseCertificate(context->native_handle(), cert_pem_);
    UsePrivateKey(context->native_handle(), key_pem_);
  });
}

void SSLOptions::LoadFilesUnmutexed(asio::ssl::context* context) {
  if (cert_file_.empty() || key_file_.empty()) {
    LoadFamily("' Please check your CA file.", [&] {
      mu_.AssertHeld();
      AddCertificateAuthorityFromFile(context->native_handle(), ca_file_);
    });
    return;
  }
  LoadFamily("' Please check your private key and certificate file.", [&] {
    mu_.AssertHeld();
    SetPassphrase(context, key_passphrase_);
    AddCertificateAuthorityFromFile(context->native_handle(), ca_file_);
    context->use_certificate_chain_file(cert_file_);
    context->use_private_key_file(key_file_, asio::ssl::context::pem);
  });
}

void SSLOptions::LoadTrustedTextsUnmutexed(asio::ssl::context* context) {
  if (ca_pems_.empty()) throw VarneloException(kNoConfiguration);
  LoadFamily("' Please check your CA configuration.", [&] {
    mu_.AssertHeld();
    for (const std::string& ca : ca_pems_) {
      AddCertificateAuthority(context->native_handle(), ca);
    }
  });
}

X509Ptr SSLOptions::GetX509Cert() {
  MutexLock lock(&mu_);
  X509Ptr certificate;
  if (!pkcs12_file_.empty() || !pkcs12_base64_.empty()) {
    Pkcs12Ptr bundle;
    if (!pkcs12_file_.empty()) {
      bundle = ReadPkcs12File(pkcs12_file_);
    } else {
      bundle = ReadPkcs12Base64(pkcs12_base64_);
    }
    Pkcs12Contents contents;
    if (!ParsePkcs12(bundle.get(), pkcs12_passphrase_, &contents)) {
      throw VarneloException(
          "Error parsing PKCS#12 certificate. Please check if the supplied "
          "certificate password is correct. Details: " +
          DescribeSslError(TakeSslError()));
    }
    certificate = std::move(contents.certificate);
  } else if (!cert_pem_.empty()) {
    certificate = ReadX509FromText(cert_pem_);
  } else if (!cert_file_.empty()) {
    certificate = ReadX509FromFile(cert_file_);
  } else {
    throw VarneloException(kNoConfiguration);
  }
  VN_CHECK(certificate != nullptr);
  certificate_expiration_metric.Set(
      Asn1TimeToEpoch(X509_get0_notAfter(certificate.get())));
  return certificate;
}

std::pair<bool, std::string> SSLOptions::GetTenantDomain() {
  return TenantDomainOf(GetX509Cert().get());
}

std::string SSLOptions::GetTaggedCommonName() {
  return TaggedCommonName(GetX509Cert().get());
}

std::ostream& operator<<(std::ostream& os, const SSLOptions& options) {
  return os << "SSLOptions{enabled=" << (options.enabled() ? 1 : 0)
            << ", negotiate_mode=" << (options.negotiate_mode() ? 1 : 0) << "}";
}

std::string NormalizePem(const std::string& text) {
  // Boost's matcher is not recursive, so a long one-line bundle cannot
  // exhaust the stack as std::regex would.
  static const boost::regex kOneLinePem(
      "(-----BEGIN [A-Za-z0-9 ]*-----)([^\n]*)(-----END [A-Za-z0-9 ]*-----)");
  boost::smatch match;
  if (!boost::regex_match(text, match, kOneLinePem)) return text;
  const std::string body = match[2].str();
  std::string pem = match[1].str() + "\n";
  for (size_t at = 0; at < body.size(); at += kPemLineLength) {
    pem += body.substr(at, kPemLineLength);
    pem += '\n';
  }
  pem += match[3].str();
  return pem;
}

}  // namespace varnelo::rpc
