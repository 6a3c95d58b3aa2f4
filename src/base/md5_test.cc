// Copyright the libvarnelo authors.

#include "base/md5.h"

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

std::string Hex(const unsigned char* digest) {
  std::string hex;
  char buf[3];
  for (int i = 0; i < kMd5DigestBytes; ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

// The test suite of RFC 1321, appendix A.5.
const std::vector<std::pair<std::string, std::string>> kRfc1321Suite = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, OneShotMatchesRfc1321Suite) {
  for (const auto& [input, expected] : kRfc1321Suite) {
    unsigned char digest[kMd5DigestBytes];
    ComputeMd5(input.data(), static_cast<uint32_t>(input.size()), digest);
    EXPECT_EQ(expected, Hex(digest)) << '"' << input << '"';
  }
}

// Feeding the input in pieces, including empty ones, gives the same digest.
TEST(Md5Test, IncrementalMatchesRfc1321Suite) {
  for (const auto& [input, expected] : kRfc1321Suite) {
    for (size_t piece : {1u, 3u, 64u}) {
      Md5 md5;
      md5.update(input.data(), 0);
      for (size_t pos = 0; pos < input.size(); pos += piece) {
        const size_t n = std::min(piece, input.size() - pos);
        md5.update(input.data() + pos, static_cast<uint32_t>(n));
      }
      unsigned char digest[kMd5DigestBytes];
      md5.digest(digest);
      EXPECT_EQ(expected, Hex(digest)) << '"' << input << "\" piece " << piece;
    }
  }
}

}  // namespace
}  // namespace varnelo
