// Copyright the libvarnelo authors.
//
// TLS helpers over OpenSSL 3 for setting up client contexts and describing
// connections:
//
//  - loaders that put certificates, private keys and trusted authorities
//    into a context, from PEM texts, PEM files or parsed objects;
//  - readers of single certificates and PKCS#12 bundles;
//  - describers of errors, certificates, ciphers and protocol ranges, and
//    the two values read from the client certificate's subject;
//  - RequirePeerName, which makes a connection verify the server's name.
//
// Every loader comes as an error-code form and a throwing form; the
// throwing form raises std::system_error whose text is the loader's name,
// ": " and the error's message. Only the first certificate of a PEM text or
// file is used.
//
// Thread-safety: no state of its own. The TLS library's error queue is per
// thread; a context is configured by one thread before anyone else uses it.

#ifndef VARNELO_NET_TLS_CERTIFICATES_H_
#define VARNELO_NET_TLS_CERTIFICATES_H_

#include <openssl/bio.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace varnelo {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Pkcs12Deleter {
  void operator()(PKCS12* bundle) const { PKCS12_free(bundle); }
};
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * chain) const {
    sk_X509_pop_free(chain, X509_free);
  }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Deleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

enum class KeyFormat { kAsn1, kPem };

// A read-only memory BIO over the bytes (no copy).
BioPtr MakeBufferBio(const void* data, size_t size);

// The next error of the TLS library's queue in its category, or success
// when the queue is empty.
std::error_code TakeSslError();

// Loaders. The error-code forms set *error (success included); the
// throwing forms throw std::system_error located at the loader's name.
void UseCertificate(SSL_CTX* context, const void* data, size_t size,
                    KeyFormat format, std::error_code* error);
void UseCertificate(SSL_CTX* context, const std::string& pem);
// The key is read without any passphrase source.
void UsePrivateKey(SSL_CTX* context, const void* data, size_t size,
                   KeyFormat format, std::error_code* error);
void UsePrivateKey(SSL_CTX* context, const std::string& pem);
void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate,
                           std::error_code* error);
void UseCertificateOpenSSL(SSL_CTX* context, X509* certificate);
void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key,
                          std::error_code* error);
void UsePrivateKeyOpenSSL(SSL_CTX* context, EVP_PKEY* key);
// Trust: adds the first certificate of the PEM text to the context's
// store and shows it in "/certificate/known_ca".
void AddCertificateAuthority(SSL_CTX* context, const void* data, size_t size,
                             std::error_code* error);
void AddCertificateAuthority(SSL_CTX* context, const std::string& pem);
void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate,
                                    std::error_code* error);
void AddCertificateAuthorityOpenSSL(SSL_CTX* context, X509* certificate);
// Reads the whole file as text; an unreadable file is an empty text. The
// throwing form is located at "AddCertificateAuthority".
void AddCertificateAuthorityFromFile(SSL_CTX* context, const std::string& path,
                                     std::error_code* error);
void AddCertificateAuthorityFromFile(SSL_CTX* context, const std::string& path);

// Readers; each throws VarneloException naming what failed.
X509Ptr ReadX509FromText(const std::string& pem);
X509Ptr ReadX509FromFile(const std::string& path);
Pkcs12Ptr ReadPkcs12File(const std::string& path);
// Base64 in one line (no line breaks), then DER PKCS#12.
Pkcs12Ptr ReadPkcs12Base64(const std::string& base64, std::error_code* error);
Pkcs12Ptr ReadPkcs12Base64(const std::string& base64);

// The parts of a PKCS#12 bundle.
struct Pkcs12Contents {
  EvpPkeyPtr key;
  X509Ptr certificate;
  X509StackPtr ca_chain;
};
// Parses the bundle with the passphrase; false (error in the TLS library's
// queue) when it cannot.
bool ParsePkcs12(PKCS12* bundle, const std::string& passphrase,
                 Pkcs12Contents* contents);

// "(library,reason) <library text>" for TLS errors, the category's
// message otherwise.
std::string DescribeSslError(const std::error_code& error);
// "\"<subject>\":SHA-256/<hex of the SHA-256 of the public key>".
std::string FormatCertificate(X509* certificate);
std::string DescribePeerCertificate(SSL* connection);
// "<cipher name> (<protocol>)".
std::string DescribeCipher(SSL* connection);
// False for ciphers without encryption ("Enc=None").
bool IsCipherEncrypting(const SSL_CIPHER* cipher);
// Each name followed by one blank.
std::string CipherNamesOfContext(SSL_CTX* context);
std::string CipherListOfSession(SSL* connection);
// "TLS1.2-TLS1.3".
std::string ProtocolRangeOfContext(SSL_CTX* context);
// "SSL3", "TLS1", "TLS1.1", "TLS1.2", "TLS1.3" or "UNKNOWN".
std::string TlsVersionName(int version);
std::string X509NameToString(X509_NAME* name);
// Seconds since the epoch of a UTCTime (two-digit years above 69 are 19xx)
// or GeneralizedTime; 0 for anything else.
int64_t Asn1TimeToEpoch(const ASN1_TIME* time);
// The part after "C;" of the first CN of the subject that has one.
std::string TaggedCommonName(X509* certificate);
// (found, domain): the part after "D;" of the first OU that has one.
std::pair<bool, std::string> TenantDomainOf(X509* certificate);

// Why the server's certificate was refused in the last handshake ("hostname
// mismatch", "certificate has expired" ...); empty when it was accepted.
std::string DescribeVerifyFailure(SSL* connection);

// Makes the connection verify, during its handshake, that the server's
// certificate names `host` (a DNS name, or an IP address text matched
// against the certificate's IP entries), and sends `host` as server name
// for DNS names. Throws VarneloException when the library refuses.
void RequirePeerName(SSL* connection, const std::string& host);

}  // namespace varnelo

#endif  // VARNELO_NET_TLS_CERTIFICATES_H_
