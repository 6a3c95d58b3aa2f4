// Copyright the libvarnelo authors.

#include "base/base64.h"

#include <openssl/evp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

std::string Encode(const std::string& bytes) {
  return Base64Encode(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST(Base64Test, Rfc4648TestVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Encode(c.in)) << c.in;
}

TEST(Base64Test, FullAlphabetAndBinaryBytes) {
  EXPECT_EQ("+/+/", Encode(std::string("\xfb\xff\xbf", 3)));
  EXPECT_EQ("AAAA", Encode(std::string(3, '\0')));
}

TEST(Base64Test, OneLineWithoutBreaks) {
  const std::string hundred(100, 'x');
  const std::string encoded = Encode(hundred);
  EXPECT_EQ(136u, encoded.size());
  EXPECT_EQ(std::string::npos, encoded.find('\n'));

  // Lengths around the encoder's internal line and buffer sizes, checked
  // against the one-shot block encoder.
  std::mt19937 rng(7);
  for (size_t length : {47u, 48u, 49u, 1023u, 1024u, 1025u, 100000u}) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::vector<unsigned char> expected(4 * ((length + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(
        expected.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
        static_cast<int>(length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(expected.data()), n),
              Encode(bytes))
        << length;
  }
}

TEST(Base64Test, NegativeLengthIsRejected) {
  EXPECT_THROW(Base64Encode("abc", -1), std::invalid_argument);
}

}  // namespace
}  // namespace varnelo
