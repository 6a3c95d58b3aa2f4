// Copyright the libvarnelo authors.

#include "net/ssl_options.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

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
  EXPECT_EQ(kHeader.size() + 1 + body.size() + body.size() / 64 +
                kFooter.size(),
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

}  // namespace
}  // namespace varnelo::rpc
