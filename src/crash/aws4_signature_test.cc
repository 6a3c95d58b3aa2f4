// Copyright the libvarnelo authors.

#include "crash/aws4_signature.h"

#include <string>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// The examples that the object store's documentation publishes for
// Signature Version 4 (example credentials, service "iam").
constexpr char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

TEST(Aws4SignatureTest, DerivedSigningKeyMatchesThePublishedExample) {
  EXPECT_EQ("f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d",
            Hex(DeriveAws4SigningKey(kExampleSecret, "20120215", "us-east-1",
                                     "iam")));
  EXPECT_EQ("c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9",
            Hex(DeriveAws4SigningKey(kExampleSecret, "20150830", "us-east-1",
                                     "iam")));
}

TEST(Aws4SignatureTest, SignatureMatchesThePublishedExample) {
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n"
      "20150830T123600Z\n"
      "20150830/us-east-1/iam/aws4_request\n"
      "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59";
  EXPECT_EQ("5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
            ComputeAws4SignatureForService(kExampleSecret, "20150830",
                                           "us-east-1", "iam", string_to_sign));
}

TEST(Aws4SignatureTest, UploadSignatureIsForTheObjectStoreService) {
  const std::string s3 =
      ComputeAws4Signature(kExampleSecret, "20150830", "us-east-1", "x");
  EXPECT_EQ(ComputeAws4SignatureForService(kExampleSecret, "20150830",
                                           "us-east-1", "s3", "x"),
            s3);
  EXPECT_EQ(64u, s3.size());
  // Every input takes part in the signature.
  EXPECT_NE(s3,
            ComputeAws4Signature(kExampleSecret, "20150831", "us-east-1", "x"));
  EXPECT_NE(s3, ComputeAws4Signature(kExampleSecret, "20150830", "eu-central-1",
                                     "x"));
  EXPECT_NE(s3,
            ComputeAws4Signature(kExampleSecret, "20150830", "us-east-1", "y"));
  EXPECT_NE(s3, ComputeAws4Signature("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEZ",
                                     "20150830", "us-east-1", "x"));
}

}  // namespace
}  // namespace varnelo
