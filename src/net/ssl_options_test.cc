// Copyright the libvarnelo authors.

#include "net/ssl_options.h"

#include <openssl/ssl.h>

#include <memory>
#include <sstream>
#include <string>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "metrics/metric_registry.h"
#include "net/tls_test_material.h"

namespace varnelo::rpc {
namespace {

const std::string kHeader = "-----BEGIN CERTIFICATE-----";
const std::string kFooter = "-----END CERTIFICATE-----";

struct PemCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(NormalizePemTest, RestoresLinesOfOneLinePemOnly) {
  const std::string body130(130, 'A');
  const std::string multi_line =
      kHeader + "\n" + std::string(64, 'B') + "\nBB\n" + kFooter + "\n";
  const PemCase cases[] = {
      {"one line cut at 64", kHeader + body130 + kFooter,
       kHeader + "\n" + std::string(64, 'A') + "\n" + std::string(64, 'A') +
           "\nAA\n" + kFooter},
      {"empty body", kHeader + kFooter, kHeader + "\n" + kFooter},
      {"blanks in the body are kept", kHeader + "ab cd" + kFooter,
       kHeader + "\nab cd\n" + kFooter},
      {"labels are not compared",
       "-----BEGIN RSA PRIVATE KEY-----xyz-----END CERTIFICATE-----",
       "-----BEGIN RSA PRIVATE KEY-----\nxyz\n-----END CERTIFICATE-----"},
      {"multi-line PEM unchanged", multi_line, multi_line},
      {"text before the header", " " + kHeader + "x" + kFooter,
       " " + kHeader + "x" + kFooter},
      {"text after the footer", kHeader + "x" + kFooter + "\n",
       kHeader + "x" + kFooter + "\n"},
      {"no PEM at all", "not a certificate", "not a certificate"},
      {"empty", "", ""},
  };
  for (const PemCase& c : cases) {
    EXPECT_EQ(c.expected, NormalizePem(c.input)) << c.name;
  }
}

TEST(NormalizePemTest, LongOneLineBundleDoesNotExhaustTheStack) {
  const std::string body(4 << 20, 'Q');
  const std::string pem = NormalizePem(kHeader + body + kFooter);
  EXPECT_EQ(
      kHeader.size() + 1 + body.size() + body.size() / 64 + kFooter.size(),
      pem.size());
}

TEST(SSLOptionsTest, PrintsTheFlagsAndNeverASecret) {
  SSLOptions options(true, "/ca.pem", "/cert.pem", "/key.pem",
                     "key-passphrase-secret", "/bundle.p12",
                     "bundle-passphrase-secret", "", "", "", "", false);
  std::ostringstream os;
  os << options;
  EXPECT_EQ("SSLOptions{enabled=1, negotiate_mode=0}", os.str());

  std::ostringstream disabled;
  disabled << SSLOptions();
  EXPECT_EQ("SSLOptions{enabled=0, negotiate_mode=0}", disabled.str());
}

using testing_tls::OpensslServer;
using testing_tls::PathOf;
using testing_tls::ReadMaterial;

// Options from files: CA, client certificate and its encrypted key.
std::shared_ptr<SSLOptions> FileOptions(bool negotiate = false,
                                        const std::string& ca = "ca.pem") {
  return std::make_shared<SSLOptions>(
      true, PathOf(ca), PathOf("client.pem"), PathOf("client_encrypted.key"),
      "client-pass", "", "", "", "", "", "", negotiate);
}

// Joins the key's PEM lines into one, as a configuration item holds it.
std::string OneLine(const std::string& pem) {
  std::string line;
  for (char c : pem) {
    if (c != '\n') line += c;
  }
  return line;
}

class SSLContextTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeOpenSsl(); }
};

TEST_F(SSLContextTest, EverySourceFamilyYieldsAUsableContext) {
  const std::string p12 = ReadMaterial("client.p12.b64");
  const struct {
    const char* name;
    std::shared_ptr<SSLOptions> options;
  } families[] = {
      {"files", FileOptions()},
      {"PEM texts in one line",
       std::make_shared<SSLOptions>(
           true, "", "", "", "", "", "", OneLine(ReadMaterial("ca.pem")),
           OneLine(ReadMaterial("client.pem")),
           OneLine(ReadMaterial("client.key")), "", false)},
      {"PKCS#12 file",
       std::make_shared<SSLOptions>(true, "", "", "", "", PathOf("client.p12"),
                                    "bundle-pass", "", "", "", "", false)},
      {"PKCS#12 text",
       std::make_shared<SSLOptions>(true, "", "", "", "", "", "bundle-pass", "",
                                    "", "", p12, false)},
      {"trust from a file only",
       std::make_shared<SSLOptions>(true, PathOf("ca.pem"), "", "", "", "", "",
                                    "", "", "", "", false)},
      {"trust from a text only",
       std::make_shared<SSLOptions>(true, "", "", "", "", "", "",
                                    ReadMaterial("ca.pem"), "", "", "", false)},
  };
  for (const auto& family : families) {
    std::unique_ptr<asio::ssl::context> context;
    ASSERT_NO_THROW(context = family.options->ConfigureContext(true))
        << family.name;
    ASSERT_NE(nullptr, context) << family.name;
    EXPECT_EQ(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
              SSL_CTX_get_verify_mode(context->native_handle()))
        << family.name;
  }
  EXPECT_EQ(nullptr, SSLOptions().ConfigureContext(true));
}

TEST_F(SSLContextTest, BadSourcesFailWithTheirFamilysMessage) {
  const struct {
    const char* name;
    std::shared_ptr<SSLOptions> options;
    const char* prefix;
    const char* ending;
  } cases[] = {
      {"nothing usable",
       std::make_shared<SSLOptions>(true, "", PathOf("client.pem"),
                                    PathOf("client.key"), "", "", "", "", "",
                                    "", "", false),
       "SSL enabled but no valid SSL configuration found.", ""},
      {"wrong key passphrase",
       std::make_shared<SSLOptions>(true, PathOf("ca.pem"),
                                    PathOf("client.pem"),
                                    PathOf("client_encrypted.key"), "wrong", "",
                                    "", "", "", "", "", false),
       "Failed to load certificates: 'use_private_key_file: ",
       "' Please check your private key and certificate file."},
      {"CA file of garbage",
       std::make_shared<SSLOptions>(true, PathOf("ca.cnf"), "", "", "", "", "",
                                    "", "", "", "", false),
       "Failed to load certificates: 'AddCertificateAuthority: ",
       "' Please check your CA file."},
      {"certificate text of garbage",
       std::make_shared<SSLOptions>(true, "", "", "", "", "", "",
                                    ReadMaterial("ca.pem"), "garbage",
                                    ReadMaterial("client.key"), "", false),
       "Failed to load certificates: 'UseCertificate: ",
       "' Please check your private key and certificate."},
      {"wrong PKCS#12 passphrase",
       std::make_shared<SSLOptions>(true, "", "", "", "", PathOf("client.p12"),
                                    "wrong", "", "", "", "", false),
       "Error parsing PKCS#12 certificate. Please check if the supplied "
       "certificate password is correct.(",
       ""},
      {"PKCS#12 text of garbage",
       std::make_shared<SSLOptions>(true, "", "", "", "", "", "bundle-pass", "",
                                    "", "", "bm9wZQ==", false),
       "Error reading PKCS#12 string ('pkcs12' option). (", ""},
  };
  for (const auto& c : cases) {
    try {
      c.options->ConfigureContext(false);
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const VarneloException& e) {
      const std::string text = e.what();
      EXPECT_EQ(0u, text.find(c.prefix)) << c.name << ": " << text;
      EXPECT_TRUE(text.size() >= std::string(c.ending).size() &&
                  text.compare(text.size() - std::string(c.ending).size(),
                               std::string::npos, c.ending) == 0)
          << c.name << ": " << text;
      EXPECT_EQ(std::string::npos, text.find("client-pass")) << c.name;
      EXPECT_EQ(std::string::npos, text.find("bundle-pass")) << c.name;
    }
  }
}

// The cipher lists each target gets, by negotiation, requirement and the
// force tunable.
TEST_F(SSLContextTest, CipherChoiceFollowsNegotiationAndRequirement) {
  const struct {
    bool negotiate;
    bool require;
    bool force;
    bool null_only;
  } cases[] = {
      {false, false, false, false},
      {true, true, false, false},
      {true, false, true, false},
      {true, false, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetGlobalConstantFromString("rpc.forceEncryptConnections",
                                            c.force ? "true" : "false"));
    auto context = FileOptions(c.negotiate)->ConfigureContext(c.require);
    SSL_CTX* handle = context->native_handle();
    const std::string names = CipherNamesOfContext(handle);
    if (c.null_only) {
      EXPECT_EQ("NULL-SHA256 ", names);
      EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_max_proto_version(handle));
    } else {
      EXPECT_NE(std::string::npos, names.find("TLS_AES_256_GCM_SHA384 "));
      EXPECT_NE(std::string::npos, names.find("ECDHE-RSA-CHACHA20-POLY1305 "));
      EXPECT_EQ(std::string::npos, names.find("NULL"));
      EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_max_proto_version(handle));
    }
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(handle));
  }
  ASSERT_TRUE(
      SetGlobalConstantFromString("rpc.forceEncryptConnections", "false"));

  ASSERT_TRUE(SetGlobalConstantFromString("rpc.tls.cipher_suites_tls13", ""));
  auto limited = FileOptions(false)->ConfigureContext(true);
  EXPECT_EQ(TLS1_2_VERSION,
            SSL_CTX_get_max_proto_version(limited->native_handle()));
  ASSERT_TRUE(SetGlobalConstantFromString(
      "rpc.tls.cipher_suites_tls13",
      GetGlobalConstantDefaultValue("rpc.tls.cipher_suites_tls13")));
}

TEST_F(SSLContextTest, ClientCertificateYieldsTenantAndName) {
  for (const auto& options :
       {FileOptions(),
        std::make_shared<SSLOptions>(true, "", "", "", "", PathOf("client.p12"),
                                     "bundle-pass", "", "", "", "", false)}) {
    EXPECT_EQ(std::make_pair(true, std::string("tenant.example")),
              options->GetTenantDomain());
    EXPECT_EQ("client-7", options->GetTaggedCommonName());
    X509Ptr certificate = options->GetX509Cert();
    EXPECT_NE(nullptr, certificate);
  }
  try {
    SSLOptions(true, "", "", "", "", PathOf("client.p12"), "wrong", "", "", "",
               "", false)
        .GetX509Cert();
    ADD_FAILURE() << "no throw";
  } catch (const VarneloException& e) {
    EXPECT_EQ(0u, std::string(e.what()).find(
                      "Error parsing PKCS#12 certificate. Please check if the "
                      "supplied certificate password is correct. Details: "));
  }
}

// A handshake of a configured context with `openssl s_server`; returns the
// reason of a refusal, empty on success.
std::string Handshake(SSLOptions* options, int port, const std::string& host) {
  auto context = options->ConfigureContext(true);
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, *context);
  stream.lowest_layer().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  RequirePeerName(stream.native_handle(), host);
  std::error_code error;
  stream.handshake(asio::ssl::stream_base::client, error);
  if (!error) return "";
  return DescribeSslError(error) + ": " +
         DescribeVerifyFailure(stream.native_handle());
}

TEST_F(SSLContextTest, HandshakeVerifiesChainHostAndValidity) {
  auto options = FileOptions();
  {
    OpensslServer good("server.pem", "server.key");
    EXPECT_EQ("", Handshake(options.get(), good.port(), "localhost"));
    EXPECT_EQ("", Handshake(options.get(), good.port(), "127.0.0.1"));
    const std::string wrong_name =
        Handshake(options.get(), good.port(), "127.0.0.2");
    EXPECT_NE(std::string::npos, wrong_name.find("IP address mismatch"))
        << wrong_name;
    // The same chain trusted only through another authority.
    auto stranger = FileOptions(false, "other_ca.pem");
    const std::string untrusted =
        Handshake(stranger.get(), good.port(), "localhost");
    EXPECT_NE(std::string::npos,
              untrusted.find("unable to get local issuer certificate"))
        << untrusted;
  }
  const struct {
    const char* cert;
    const char* key;
    const char* reason;
  } refused[] = {
      {"wrong_host.pem", "wrong_host.key", "hostname mismatch"},
      {"expired.pem", "expired.key", "certificate has expired"},
      {"unknown_ca_server.pem", "unknown_ca_server.key",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : refused) {
    OpensslServer server(c.cert, c.key);
    const std::string reason =
        Handshake(options.get(), server.port(), "localhost");
    EXPECT_NE(std::string::npos, reason.find("certificate verify failed"))
        << reason;
    EXPECT_NE(std::string::npos, reason.find(c.reason))
        << c.cert << ": " << reason;
  }
}

std::string MetricText(const std::string& name) {
  for (const auto& [key, value] : MetricRegistry::Get()->ToKeyValues()) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST_F(SSLContextTest, SetupCipherListsPublishesWhatTheContextOffers) {
  SSLOptions(true, "", "", "", "", "", "", "", "", "", "", false)
      .SetupCipherLists();
  EXPECT_EQ("TLS1.2-TLS1.3", MetricText("/rpc_client/tls_protocols"));
  EXPECT_EQ("", MetricText("/rpc_client/tls_cipher_suites_encrypted"));

  SSLOptions(true, "", "", "", "", "", "", "", "", "", "", true)
      .SetupCipherLists();
  const std::string encrypted =
      MetricText("/rpc_client/tls_cipher_suites_encrypted");
  const std::string plaintext =
      MetricText("/rpc_client/tls_cipher_suites_plaintext");
  EXPECT_EQ(0u, encrypted.find("TLS_AES_256_GCM_SHA384 ")) << encrypted;
  EXPECT_NE(std::string::npos, encrypted.find("ECDHE-RSA-CHACHA20-POLY1305 "));
  EXPECT_EQ(0u, plaintext.find("TLS_AES_256_GCM_SHA384 ")) << plaintext;
  EXPECT_NE(std::string::npos, plaintext.find(" NULL-SHA256 ")) << plaintext;
  EXPECT_EQ(std::string::npos, plaintext.find("ECDHE")) << plaintext;

  FileOptions()->ConfigureContext(false);
  EXPECT_NE(
      std::string::npos,
      MetricText("/certificate/known_ca").find("\"CN = Varnelo Test CA\""));
}

}  // namespace
}  // namespace varnelo::rpc
