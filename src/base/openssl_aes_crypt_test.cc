// Copyright the libvarnelo authors.

#include "base/openssl_aes_crypt.h"

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/xts_test_vectors.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

using xts_testing::CountingPlaintext;
using xts_testing::FromHex;
using xts_testing::kIeee1619Vectors;
using xts_testing::kVector7Plaintext;
using xts_testing::XtsVector;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(OpenSslAesCryptTest, Ieee1619Vectors) {
  std::string previous_ciphertext;
  for (const XtsVector& v : kIeee1619Vectors) {
    std::string plaintext;
    switch (v.plaintext) {
      case xts_testing::kCounting:
        plaintext = CountingPlaintext();
        break;
      case xts_testing::kVector7:
        plaintext = FromHex(kVector7Plaintext);
        break;
      case xts_testing::kPreviousCiphertext:
        plaintext = previous_ciphertext;
        break;
    }
    const std::string key = FromHex(v.key_hex);
    const std::string expected = FromHex(v.ciphertext_hex);
    ASSERT_EQ(512u, plaintext.size()) << "vector " << v.number;
    ASSERT_EQ(512u, expected.size()) << "vector " << v.number;

    OpenSslAesCrypt crypt(key, v.method);
    std::string out(512, '\0');
    crypt.Encrypt(v.tweak, reinterpret_cast<unsigned char*>(out.data()),
                  Bytes(plaintext), 512);
    EXPECT_EQ(expected, out) << "vector " << v.number;
    std::string back(512, '\0');
    crypt.Decrypt(v.tweak, reinterpret_cast<unsigned char*>(back.data()),
                  Bytes(expected), 512);
    EXPECT_EQ(plaintext, back) << "vector " << v.number;
    previous_ciphertext = expected;
  }
}

class AesXtsRoundTripTest
    : public ::testing::TestWithParam<pbrpc::FileEncryptionMethod> {
 protected:
  std::string key_ = GenerateRandomKeyForTesting(GetKeySizeBytes(GetParam()));
};

TEST_P(AesXtsRoundTripTest, ReportsCipherAndSizes) {
  OpenSslAesCrypt crypt(key_, GetParam());
  const bool aes128 = GetParam() == pbrpc::AES_XTS_128;
  EXPECT_EQ(aes128 ? 32 : 64, GetKeySizeBytes(GetParam()));
  EXPECT_EQ(GetKeySizeBytes(GetParam()), crypt.GetKeyLengthBytes());
  EXPECT_EQ(16, crypt.GetBlockSizeBytes());
  EXPECT_EQ(aes128 ? "AES-128-XTS" : "AES-256-XTS", crypt.GetCipherName());
}

// Any length of at least one AES block round-trips with the same length,
// including lengths that need ciphertext stealing.
TEST_P(AesXtsRoundTripTest, RoundTripsBlocksOfAnyLength) {
  OpenSslAesCrypt crypt(key_, GetParam());
  const std::string plain = GenerateRandomKeyForTesting(8192);
  for (int64_t len : {16, 17, 31, 512, 4096, 4097}) {
    std::string cipher(len, '\0');
    std::string back(len, '\0');
    crypt.Encrypt(3, reinterpret_cast<unsigned char*>(cipher.data()),
                  Bytes(plain), len);
    EXPECT_NE(plain.substr(0, len), cipher) << len;
    crypt.Decrypt(3, reinterpret_cast<unsigned char*>(back.data()),
                  Bytes(cipher), len);
    EXPECT_EQ(plain.substr(0, len), back) << len;
  }
}

TEST_P(AesXtsRoundTripTest, TweakSeparatesEqualBlocks) {
  OpenSslAesCrypt crypt(key_, GetParam());
  const std::string plain(4096, 'x');
  std::string at7(4096, '\0'), at8(4096, '\0'), back(4096, '\0');
  crypt.Encrypt(7, reinterpret_cast<unsigned char*>(at7.data()), Bytes(plain),
                4096);
  crypt.Encrypt(8, reinterpret_cast<unsigned char*>(at8.data()), Bytes(plain),
                4096);
  EXPECT_NE(at7, at8);
  crypt.Decrypt(8, reinterpret_cast<unsigned char*>(back.data()), Bytes(at7),
                4096);
  EXPECT_NE(plain, back);
  crypt.Decrypt(7, reinterpret_cast<unsigned char*>(back.data()), Bytes(at7),
                4096);
  EXPECT_EQ(plain, back);
}

// The key comes from a service or an option: a wrong length or equal halves
// must be refused before anything reads past the key.
TEST_P(AesXtsRoundTripTest, RefusesBadKeys) {
  const size_t size = key_.size();
  const std::string half = key_.substr(0, size / 2);
  for (const std::string& key :
       {std::string(), key_.substr(0, size - 1), key_ + "x",
        std::string(size, '\0'), half + half}) {
    EXPECT_THROW(OpenSslAesCrypt(key, GetParam()), VarneloException)
        << "key of " << key.size() << " bytes";
  }
  const std::string other_method_key =
      GenerateRandomKeyForTesting(GetParam() == pbrpc::AES_XTS_128 ? 64 : 32);
  EXPECT_THROW(OpenSslAesCrypt(other_method_key, GetParam()), VarneloException);
}

INSTANTIATE_TEST_SUITE_P(Methods, AesXtsRoundTripTest,
                         ::testing::Values(pbrpc::AES_XTS_128,
                                           pbrpc::AES_XTS_256));

TEST(OpenSslAesCryptTest, RefusesUnknownMethod) {
  EXPECT_THROW(OpenSslAesCrypt(GenerateRandomKeyForTesting(32),
                               static_cast<pbrpc::FileEncryptionMethod>(7)),
               VarneloException);
}

// A block length comes from a file's layout, which a service sends: one
// under an AES block is an error for the caller and leaves the object
// usable.
TEST(OpenSslAesCryptTest, BlockShorterThanAesBlockThrows) {
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(32), pbrpc::AES_XTS_128);
  unsigned char in[16] = {1, 2, 3};
  unsigned char out[16] = {};
  for (int64_t len : {int64_t{15}, int64_t{1}, int64_t{0}, int64_t{-1},
                      std::numeric_limits<int64_t>::min()}) {
    EXPECT_THROW(crypt.Encrypt(0, out, in, len), VarneloException) << len;
    EXPECT_THROW(crypt.Decrypt(0, out, in, len), VarneloException) << len;
    EXPECT_EQ(std::string(16, '\0'),
              std::string(reinterpret_cast<char*>(out), sizeof(out)))
        << "wrote output for length " << len;
  }
  crypt.Encrypt(0, out, in, 16);
  unsigned char back[16];
  crypt.Decrypt(0, back, out, 16);
  EXPECT_EQ(0, std::memcmp(in, back, sizeof(in)));
}

// Passing the same buffer twice is the caller's own fault.
TEST(OpenSslAesCryptDeathTest, SameBufferInAndOutIsAProgrammingError) {
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(32), pbrpc::AES_XTS_128);
  unsigned char in[16] = {};
  EXPECT_DEATH(crypt.Encrypt(0, in, in, 16), "Assertion has failed in != out");
}

// Threads share one object; each result must equal the single-threaded one.
TEST(OpenSslAesCryptConcurrentTest, ThreadsShareOneObject) {
  OpenSslAesCrypt crypt(GenerateRandomKeyForTesting(64), pbrpc::AES_XTS_256);
  const std::string plain = GenerateRandomKeyForTesting(4096);
  std::vector<std::string> expected(32, std::string(4096, '\0'));
  for (int tweak = 0; tweak < 32; ++tweak) {
    crypt.Encrypt(tweak,
                  reinterpret_cast<unsigned char*>(expected[tweak].data()),
                  Bytes(plain), 4096);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string cipher(4096, '\0'), back(4096, '\0');
      for (int round = 0; round < 50; ++round) {
        const int tweak = round % 32;
        crypt.Encrypt(tweak, reinterpret_cast<unsigned char*>(cipher.data()),
                      Bytes(plain), 4096);
        crypt.Decrypt(tweak, reinterpret_cast<unsigned char*>(back.data()),
                      Bytes(cipher), 4096);
        if (cipher != expected[tweak] || back != plain) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, mismatches.load());
}

TEST(OpenSslAesCryptTest, RandomHelpers) {
  EXPECT_EQ(48u, GenerateRandomKeyForTesting(48).size());
  EXPECT_NE(GenerateRandomKeyForTesting(32), GenerateRandomKeyForTesting(32));
  // Four random bytes: two draws in a row are equal once in 2^32.
  EXPECT_NE(GenerateNonce(), GenerateNonce());
}

}  // namespace
}  // namespace varnelo
