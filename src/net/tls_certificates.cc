// Copyright the libvarnelo authors.

#include "net/tls_certificates.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include <asio/ssl/error.hpp>

#include "base/exceptions.h"
#include "base/hex_dump.h"
#include "base/string_utils.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

namespace {

constexpr size_t kErrorTextSize = 128;
constexpr size_t kCipherDescriptionSize = 256;

StringMetric known_ca_metric("/certificate/known_ca",
                             "Configured CA Certificates");

// The error of a failed step: the library's, or a generic one when the
// library left nothing in its queue, so that a failure never passes for
// success.
std::error_code FailureOf() {
  std::error_code error = TakeSslError();
  if (!error) error = std::make_error_code(std::errc::invalid_argument);
  return error;
}

void ThrowIf(const std::error_code& error, const char* location) {
  if (error) throw std::system_error(error, location);
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Two decimal digits at `text`, or -1.
int TwoDigits(const unsigned char* text) {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
    return -1;
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The first subject entry named `short_name` whose value, split at ";",
// begins with the part `tag` and has a second part.
std::pair<bool, std::string> TaggedSubjectValue(X509* certificate,
                                                const char* short_name,
                                                const char* tag) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const char* name =
        OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    if (name == nullptr || std::string(name) != short_name) continue;
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::string value;
    if (length > 0) value.assign(reinterpret_cast<char*>(utf8), length);
    OPENSSL_free(utf8);
    const std::vector<std::string> parts = SplitString(value, ";", false);
    if (parts.size() >= 2 && parts[0] == tag) return {true, parts[1]};
  }
  return {false, std::string()};
}

}  // namespace

BioPtr MakeBufferBio(const void* data, size_t size) {
  return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

std::error_code TakeSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return std::error_code();
  return std::error_code(static_cast<int>(code),
                         asio::error::get_ssl_category());
}

void UseCertificate(SSL_CTX* context, const void* data, size_t size,
                    KeyFormat format, std::error_code* error) {
  ERR_clear_error();
  BioPtr bio = MakeBufferBio(data, size);
  X509Ptr certificate(
      format == KeyFormat::kPem
          ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
          : d2i_X509_bio(bio.get(), nullptr));
  if (certificate == nullptr ||
      SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    *error = FailureOf();
    return;
  }
  *error = std::error_code();
}

void UseCertificate(SSL_CTX* context, const std::string& pem) {
  std::error_code error;
  UseCertificate(context, pem.data(), pem.size(), KeyFormat::kPem, &error);
  ThrowIf(error, "UseCertificate");
}

void UsePrivateKey(SSL_CTX* context, const void* data, size_t size,
                   KeyFormat format, std::error_code* error) {
  ERR_clear_error();
  BioPtr bio = MakeBufferBio(data, size);
  // Never the library's default passphrase source, which would ask on the
  // terminal of the application: an encrypted key needs the context's
  // callback.
  pem_password_cb* callback = SSL_CTX_get_default_passwd_cb(context);
  void* user_data = SSL_CTX_get_default_passwd_cb_userdata(context);
  static pem_password_cb* const kNoPassphrase = [](char*, int, int, void*) {
    return 0;
  };
  EvpPkeyPtr key(format == KeyFormat::kPem
                     ? PEM_read_bio_PrivateKey(
                           bio.get(), nullptr,
                           callback != nullptr ? callback : kNoPassphrase,
                           user_data)
                     : d2i_PrivateKey_bio(bio.get(), nullptr));
  if (key == nullptr || SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    *error = FailureOf();
    return;
  }
  *error = std::error_code();
}

void UsePrivateKey(SSL_CTX* context, const std::string& pem) {
  std::error_code error;
  UsePrivateKey(context, pem.data(), pem.size(), KeyFormat::kPem, &error);
  ThrowIf(error, "UsePrivateKey");
}

void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate,
                           std::error_code* error) {
  ERR_clear_error();
  *error = SSL_CTX_use_certificate(context, certificate) == 1
               ? std::error_code()
               : FailureOf();
}

void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate) {
  std::error_code error;
  UseCertificateOpenSSL(context, certificate, &error);
  ThrowIf(error, "UseCertificateOpenSSL");
}

void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key,
                          std::error_code* error) {
  ERR_clear_error();
  *error = SSL_CTX_use_PrivateKey(context, key) == 1 ? std::error_code()
                                                     : FailureOf();
}

void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key) {
  std::error_code error;
  UsePrivateKeyOpenSSL(context, key, &error);
  ThrowIf(error, "UsePrivateKeyOpenSSL");
}

void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate,
                                    std::error_code* error) {
  ERR_clear_error();
  if (certificate == nullptr ||
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) != 1) {
    *error = FailureOf();
    return;
  }
  known_ca_metric.Set(FormatCertificate(certificate));
  *error = std::error_code();
}

void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate) {
  std::error_code error;
  AddCertificateAuthorityOpenSSL(context, certificate, &error);
  ThrowIf(error, "AddCertificateAuthorityOpenSSL");
}

void AddCertificateAuthority(SSL_CTX* context, const void* data, size_t size,
                             std::error_code* error) {
  ERR_clear_error();
  BioPtr bio = MakeBufferBio(data, size);
  X509Ptr certificate(
      PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    *error = FailureOf();
    return;
  }
  AddCertificateAuthorityOpenSSL(context, certificate.get(), error);
}

void AddCertificateAuthority(SSL_CTX* context, const std::string& pem) {
  std::error_code error;
  AddCertificateAuthority(context, pem.data(), pem.size(), &error);
  ThrowIf(error, "AddCertificateAuthority");
}

void AddCertificateAuthorityFromFile(SSL_CTX* context, const std::string& path,
                                     std::error_code* error) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  const std::string pem = text.str();
  AddCertificateAuthority(context, pem.data(), pem.size(), error);
}

void AddCertificateAuthorityFromFile(SSL_CTX* context,
                                     const std::string& path) {
  std::error_code error;
  AddCertificateAuthorityFromFile(context, path, &error);
  ThrowIf(error, "AddCertificateAuthority");
}

X509Ptr ReadX509FromText(const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = MakeBufferBio(pem.data(), pem.size());
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    throw VarneloException(
        "Error reading X.509 certificate from configuration: " +
        DescribeSslError(FailureOf()));
  }
  return certificate;
}

X509Ptr ReadX509FromFile(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "r"));
  if (file == nullptr) {
    throw VarneloException("Unable to open certificate file '" + path +
                           "': " + ErrnoToString(errno));
  }
  ERR_clear_error();
  X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) {
    throw VarneloException("Error reading X.509 certificate from file: " +
                           DescribeSslError(FailureOf()));
  }
  return certificate;
}

Pkcs12Ptr ReadPkcs12File(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    throw VarneloException("Error opening PKCS#12 file '" + path +
                           "' :" + ErrnoToString(errno));
  }
  ERR_clear_error();
  Pkcs12Ptr bundle(d2i_PKCS12_fp(file.get(), nullptr));
  if (bundle == nullptr) {
    throw VarneloException(
        "Error reading PKCS#12 certificate (no access rights?): " +
        DescribeSslError(FailureOf()));
  }
  return bundle;
}

Pkcs12Ptr ReadPkcs12Base64(const std::string& base64, std::error_code* error) {
  ERR_clear_error();
  BioPtr chain(BIO_new(BIO_f_base64()));
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(chain.get(), MakeBufferBio(base64.data(), base64.size()).release());
  Pkcs12Ptr bundle(d2i_PKCS12_bio(chain.get(), nullptr));
  *error = bundle == nullptr ? FailureOf() : std::error_code();
  return bundle;
}

Pkcs12Ptr ReadPkcs12Base64(const std::string& base64) {
  std::error_code error;
  Pkcs12Ptr bundle = ReadPkcs12Base64(base64, &error);
  ThrowIf(error, "ReadPkcs12Base64");
  return bundle;
}

bool ParsePkcs12(PKCS12* bundle, const std::string& passphrase,
                 Pkcs12Contents* contents) {
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (PKCS12_parse(bundle, passphrase.c_str(), &key, &certificate, &chain) !=
      1) {
    return false;
  }
  contents->key.reset(key);
  contents->certificate.reset(certificate);
  contents->ca_chain.reset(chain);
  return true;
}

std::string DescribeSslError(const std::error_code& error) {
  if (error.category() != asio::error::get_ssl_category()) {
    return error.message();
  }
  const auto code =
      static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
  char text[kErrorTextSize];
  ERR_error_string_n(code, text, sizeof(text));
  std::ostringstream description;
  description << "(" << ERR_GET_LIB(code) << "," << ERR_GET_REASON(code) << ") "
              << text;
  return description.str();
}

std::string FormatCertificate(X509* certificate) {
  std::string fingerprint;
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length > 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(der, length, digest, &digest_length, EVP_sha256(),
                   nullptr) == 1) {
      fingerprint = HexEncode(digest, digest_length);
    }
  }
  OPENSSL_free(der);
  std::string text = "\"";
  text += X509NameToString(X509_get_subject_name(certificate));
  text += "\":SHA-256/";
  text += fingerprint;
  return text;
}

std::string DescribePeerCertificate(SSL* connection) {
  X509Ptr peer(SSL_get1_peer_certificate(connection));
  if (peer == nullptr) return std::string();
  return FormatCertificate(peer.get());
}

std::string DescribeCipher(SSL* connection) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(connection);
  if (cipher == nullptr) return std::string();
  std::string text = SSL_CIPHER_get_name(cipher);
  const char* version = SSL_get_version(connection);
  if (version == nullptr) return text;
  return text + " (" + version + ")";
}

bool IsCipherEncrypting(const SSL_CIPHER* cipher) {
  char description[kCipherDescriptionSize];
  if (SSL_CIPHER_description(cipher, description, sizeof(description)) ==
      nullptr) {
    return true;
  }
  return std::string(description).find("Enc=None") == std::string::npos;
}

namespace {

std::string CipherNames(STACK_OF(SSL_CIPHER) * ciphers) {
  std::string names;
  if (ciphers == nullptr) return names;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    names += ' ';
  }
  return names;
}

}  // namespace

std::string CipherNamesOfContext(SSL_CTX* context) {
  return CipherNames(SSL_CTX_get_ciphers(context));
}

std::string CipherListOfSession(SSL* connection) {
  return CipherNames(SSL_get_ciphers(connection));
}

std::string ProtocolRangeOfContext(SSL_CTX* context) {
  return TlsVersionName(
             static_cast<int>(SSL_CTX_get_min_proto_version(context))) +
         "-" +
         TlsVersionName(
             static_cast<int>(SSL_CTX_get_max_proto_version(context)));
}

std::string TlsVersionName(int version) {
  switch (version) {
    case SSL3_VERSION:
      return "SSL3";
    case TLS1_VERSION:
      return "TLS1";
    case TLS1_1_VERSION:
      return "TLS1.1";
    case TLS1_2_VERSION:
      return "TLS1.2";
    case TLS1_3_VERSION:
      return "TLS1.3";
    default:
      return "UNKNOWN";
  }
}

std::string X509NameToString(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || name == nullptr) return std::string();
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, length) : std::string();
}

int64_t Asn1TimeToEpoch(const ASN1_TIME* time) {
  if (time == nullptr) return 0;
  const unsigned char* text = ASN1_STRING_get0_data(time);
  const int length = ASN1_STRING_length(time);
  int64_t year = 0;
  int at = 0;
  if (ASN1_STRING_type(time) == V_ASN1_UTCTIME && length >= 12) {
    const int yy = TwoDigits(text);
    if (yy < 0) return 0;
    year = yy > 69 ? 1900 + yy : 2000 + yy;
    at = 2;
  } else if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME && length >= 14) {
    const int high = TwoDigits(text);
    const int low = TwoDigits(text + 2);
    if (high < 0 || low < 0) return 0;
    year = high * 100 + low;
    at = 4;
  } else {
    return 0;
  }
  int fields[5];
  for (int i = 0; i < 5; ++i) {
    fields[i] = TwoDigits(text + at + 2 * i);
    if (fields[i] < 0) return 0;
  }
  const auto [month, day, hour, minute, second] =
      std::tuple(fields[0], fields[1], fields[2], fields[3], fields[4]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
         second;
}

std::string TaggedCommonName(X509* certificate) {
  return TaggedSubjectValue(certificate, "CN", "C").second;
}

std::pair<bool, std::string> TenantDomainOf(X509* certificate) {
  return TaggedSubjectValue(certificate, "OU", "D");
}

std::string DescribeVerifyFailure(SSL* connection) {
  const long result = SSL_get_verify_result(connection);
  if (result == X509_V_OK) return std::string();
  return X509_verify_cert_error_string(result);
}

void RequirePeerName(SSL* connection, const std::string& host) {
  VN_THROW_UNLESS(!host.empty(), "No host name to verify the server against");
  unsigned char address[sizeof(in6_addr)];
  const bool is_ip = inet_pton(AF_INET, host.c_str(), address) == 1 ||
                     inet_pton(AF_INET6, host.c_str(), address) == 1;
  ERR_clear_error();
  if (is_ip) {
    VN_THROW_UNLESS(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection),
                                                  host.c_str()) == 1,
                    "Cannot set the expected server address " << host);
    return;
  }
  SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  VN_THROW_UNLESS(SSL_set1_host(connection, host.c_str()) == 1,
                  "Cannot set the expected server name " << host);
  VN_THROW_UNLESS(SSL_set_tlsext_host_name(connection, host.c_str()) == 1,
                  "Cannot send the server name " << host);
}

}  // namespace varnelo
