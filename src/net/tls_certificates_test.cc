// Copyright the libvarnelo authors.

#include "net/tls_certificates.h"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <functional>
#include <sstream>
#include <string>

#include <asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "net/channel_security_information.h"
#include "net/tls_test_material.h"

namespace varnelo {
namespace {

using testing_tls::PathOf;
using testing_tls::ReadMaterial;

std::string FirstLine(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  char line[512] = {};
  if (pipe != nullptr) {
    if (std::fgets(line, sizeof(line), pipe) == nullptr) line[0] = '\0';
    pclose(pipe);
  }
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

TEST(TlsCertificatesTest, FormatCertificateNamesSubjectAndKeyDigest) {
  X509Ptr certificate = ReadX509FromFile(PathOf("server.pem"));
  // The digest of the public key as the openssl command computes it.
  const std::string digest =
      FirstLine("openssl x509 -in " + PathOf("server.pem") +
                " -noout -pubkey | openssl pkey -pubin -outform der | "
                "openssl dgst -sha256 -r | cut -d' ' -f1");
  ASSERT_EQ(64u, digest.size());
  EXPECT_EQ("\"CN = localhost\":SHA-256/" + digest,
            FormatCertificate(certificate.get()));
}

TEST(TlsCertificatesTest, SubjectTagsOfTheClientCertificate) {
  X509Ptr client = ReadX509FromText(ReadMaterial("client.pem"));
  EXPECT_EQ(std::make_pair(true, std::string("tenant.example")),
            TenantDomainOf(client.get()));
  EXPECT_EQ("client-7", TaggedCommonName(client.get()));
  X509Ptr server = ReadX509FromFile(PathOf("server.pem"));
  EXPECT_EQ(std::make_pair(false, std::string()), TenantDomainOf(server.get()));
  EXPECT_EQ("", TaggedCommonName(server.get()));
}

TEST(TlsCertificatesTest, ReadersNameWhatFailed) {
  const struct {
    const char* name;
    std::function<void()> read;
    const char* text;
  } cases[] = {
      {"certificate text", [] { ReadX509FromText("no certificate"); },
       "Error reading X.509 certificate from configuration: ("},
      {"missing certificate file",
       [] { ReadX509FromFile("/nonexistent/c.pem"); },
       "Unable to open certificate file '/nonexistent/c.pem': 2: "},
      {"certificate file of garbage",
       [] { ReadX509FromFile(PathOf("ca.cnf")); },
       "Error reading X.509 certificate from file: ("},
      {"missing bundle", [] { ReadPkcs12File("/nonexistent/b.p12"); },
       "Error opening PKCS#12 file '/nonexistent/b.p12' :2: "},
      {"bundle of garbage", [] { ReadPkcs12File(PathOf("ca.pem")); },
       "Error reading PKCS#12 certificate (no access rights?): ("},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const VarneloException& e) {
      EXPECT_EQ(0u, std::string(e.what()).find(c.text))
          << c.name << ": " << e.what();
    }
  }
  std::error_code error;
  EXPECT_EQ(nullptr, ReadPkcs12Base64("bm90IGEgYnVuZGxl", &error));
  EXPECT_TRUE(error);
  EXPECT_NE(nullptr, ReadPkcs12Base64(ReadMaterial("client.p12.b64"), &error));
  EXPECT_FALSE(error);
}

TEST(TlsCertificatesTest, LoadersReportTheirLocation) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  AddCertificateAuthority(context, ReadMaterial("ca.pem"));
  // Two certificates in one text: only the first is taken.
  const std::string two = ReadMaterial("other_ca.pem") + ReadMaterial("ca.pem");
  AddCertificateAuthority(context, two);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  EXPECT_EQ(2, sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));

  try {
    UseCertificate(context, "not a certificate");
    ADD_FAILURE() << "no throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("UseCertificate: ")) << e.what();
  }
  std::error_code error;
  UsePrivateKey(context, "garbage", 7, KeyFormat::kPem, &error);
  EXPECT_TRUE(error);
  // An encrypted key without a passphrase source fails; it never asks on
  // the terminal.
  const std::string encrypted = ReadMaterial("client_encrypted.key");
  UsePrivateKey(context, encrypted.data(), encrypted.size(), KeyFormat::kPem,
                &error);
  EXPECT_TRUE(error);
  SSL_CTX_free(context);
}

TEST(TlsCertificatesTest, DescribersOfErrorsCiphersAndVersions) {
  const std::error_code tls_error(
      static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_NO_CIPHER_MATCH)),
      asio::error::get_ssl_category());
  const std::string described = DescribeSslError(tls_error);
  EXPECT_EQ(0u, described.find("(20,185) ")) << described;
  EXPECT_EQ(std::error_code(ENOENT, std::system_category()).message(),
            DescribeSslError(std::error_code(ENOENT, std::system_category())));

  const struct {
    int version;
    const char* name;
  } versions[] = {{0, "UNKNOWN"},    {0x300, "SSL3"},   {0x301, "TLS1"},
                  {0x302, "TLS1.1"}, {0x303, "TLS1.2"}, {0x304, "TLS1.3"},
                  {0x305, "UNKNOWN"}};
  for (const auto& v : versions) EXPECT_EQ(v.name, TlsVersionName(v.version));

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(context, 0);
  ASSERT_EQ(1, SSL_CTX_set_cipher_list(
                   context, "NULL-SHA256:ECDHE-RSA-CHACHA20-POLY1305"));
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  bool saw_null = false;
  bool saw_chacha = false;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    const std::string name = SSL_CIPHER_get_name(cipher);
    if (name == "NULL-SHA256") {
      saw_null = true;
      EXPECT_FALSE(IsCipherEncrypting(cipher));
    } else if (name == "ECDHE-RSA-CHACHA20-POLY1305") {
      saw_chacha = true;
      EXPECT_TRUE(IsCipherEncrypting(cipher));
    }
  }
  EXPECT_TRUE(saw_null && saw_chacha);
  SSL_CTX_set_min_proto_version(context, 0);
  SSL_CTX_set_max_proto_version(context, 0);
  EXPECT_EQ("UNKNOWN-UNKNOWN", ProtocolRangeOfContext(context));
  SSL_CTX_free(context);
}

TEST(TlsCertificatesTest, Asn1TimesBecomeEpochSeconds) {
  const struct {
    int type;
    const char* text;
    int64_t seconds;
  } cases[] = {
      {V_ASN1_UTCTIME, "700101000000Z", 0},
      {V_ASN1_UTCTIME, "691231235959Z", 3155759999},  // 2069
      {V_ASN1_UTCTIME, "991231235959Z", 946684799},
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
      {V_ASN1_UTCTIME, "7001X1000000Z", 0},
      {V_ASN1_UTCTIME, "7001", 0},
  };
  for (const auto& c : cases) {
    ASN1_STRING* time = ASN1_STRING_type_new(c.type);
    ASN1_STRING_set(time, c.text, -1);
    EXPECT_EQ(c.seconds, Asn1TimeToEpoch(time)) << c.text;
    ASN1_STRING_free(time);
  }
}

TEST(ChannelSecurityInformationTest, PrintedForms) {
  ChannelSecurityInformation plain;
  plain.mode = ChannelSecurityInformation::PLAINTEXT;
  std::ostringstream os;
  os << plain;
  EXPECT_EQ(
      "ChannelSecurityInformation{mode=Plaintext, "
      "transport_security=TransportSecurity{}, data_encryption=0}",
      os.str());

  ChannelSecurityInformation tls;
  tls.mode = ChannelSecurityInformation::NEGOTIATE;
  tls.transport_security = {"TLS_AES_256_GCM_SHA384 (TLSv1.3)",
                            "\"CN = x\":SHA-256/ab"};
  tls.data_encryption = true;
  std::ostringstream tls_text;
  tls_text << tls;
  EXPECT_EQ(
      "ChannelSecurityInformation{mode=Negotiate, transport_security="
      "TransportSecurity{cipher=TLS_AES_256_GCM_SHA384 (TLSv1.3), "
      "peer_cert=\"\"CN = x\":SHA-256/ab}, data_encryption=1}",
      tls_text.str());

  std::ostringstream modes;
  modes << ChannelSecurityInformation::UNKNOWN << "|"
        << ChannelSecurityInformation::AUTHENTICATE << "|"
        << static_cast<ChannelSecurityInformation::Mode>('x');
  EXPECT_EQ("Unknown|Authenticate|", modes.str());
}

}  // namespace
}  // namespace varnelo
