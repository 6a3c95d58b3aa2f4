// Copyright the libvarnelo authors.

#include "cache/common/encrypted_buffer_operations.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/openssl_aes_crypt.h"
#include "base/xts_test_vectors.h"
#include "net/buffer_pool.h"

namespace varnelo {
namespace {

using xts_testing::CountingPlaintext;
using xts_testing::FromHex;

// The real cipher, with a record of the calls made on it.
class RecordingCrypto : public BlockCrypto {
 public:
  struct Call {
    char kind;  // 'E' or 'D'
    int32_t tweak;
    int64_t length;
    bool operator==(const Call&) const = default;
  };

  explicit RecordingCrypto(const std::string& key)
      : crypto_(key,
                key.size() == 32 ? pbrpc::AES_XTS_128 : pbrpc::AES_XTS_256) {}

  void Encrypt(int32_t tweak, unsigned char* out, const unsigned char* in,
               int64_t len) override {
    calls.push_back({'E', tweak, len});
    crypto_.Encrypt(tweak, out, in, len);
  }
  void Decrypt(int32_t tweak, unsigned char* out, const unsigned char* in,
               int64_t len) override {
    calls.push_back({'D', tweak, len});
    crypto_.Decrypt(tweak, out, in, len);
  }
  int GetBlockSizeBytes() const override { return crypto_.GetBlockSizeBytes(); }
  int GetKeyLengthBytes() const override { return crypto_.GetKeyLengthBytes(); }
  std::string GetCipherName() const override { return crypto_.GetCipherName(); }

  std::vector<Call> calls;

 private:
  OpenSslAesCrypt crypto_;
};

class EncryptedBufferOperationsTest : public ::testing::Test {
 protected:
  EncryptedBufferOperationsTest() : crypto_(GenerateRandomKeyForTesting(64)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }

  BufferView Ciphertext(int64_t size, int64_t start_offset,
                        int32_t start_block_no, int32_t block_size) {
    return GetBufferPool()->AllocateViewWithOperations(
        size, std::make_unique<EncryptDecryptBufferOperations>(
                  start_offset, start_block_no, block_size, &crypto_));
  }

  BufferView Plaintext(int64_t size, int64_t start_offset,
                       int32_t start_block_no, int32_t block_size) {
    return GetBufferPool()->AllocateViewWithOperations(
        size, std::make_unique<DecryptRpcBufferOperations>(
                  start_offset, start_block_no, block_size, &crypto_));
  }

  static std::string Out(const BufferView& view, Range range) {
    std::string out(range.size(), '\0');
    view.CopyOut(range, out.data());
    return out;
  }

  ScopedGlobalBufferPool pool_;
  RecordingCrypto crypto_;
};

TEST_F(EncryptedBufferOperationsTest, KnownAnswerOfTheStandard) {
  // Vectors 4 and 5 of the standard: AES-128-XTS over 512-byte data units
  // with sequence numbers 0 and 1; vector 5 encrypts vector 4's ciphertext.
  const xts_testing::XtsVector& kVector4 = xts_testing::kIeee1619Vectors[0];
  const xts_testing::XtsVector& kVector5 = xts_testing::kIeee1619Vectors[1];
  RecordingCrypto crypto(FromHex(kVector4.key_hex));
  const std::string v4 = FromHex(kVector4.ciphertext_hex);
  const std::string v5 = FromHex(kVector5.ciphertext_hex);

  // Blocks 0 and 1 of a file: the block number is the tweak.
  BufferView two_blocks = GetBufferPool()->AllocateViewWithOperations(
      1024,
      std::make_unique<EncryptDecryptBufferOperations>(0, 0, 512, &crypto));
  const std::string plaintext = CountingPlaintext() + v4;
  two_blocks.CopyIn(Range(0, 1024), plaintext.data());
  EXPECT_EQ(std::string(two_blocks.memory(), 1024), v4 + v5);
  std::string back(1024, '\0');
  two_blocks.CopyOut(Range(0, 1024), back.data());
  EXPECT_EQ(back, plaintext);

  // A buffer whose first block is block 1 of the file.
  BufferView block_one = GetBufferPool()->AllocateViewWithOperations(
      512,
      std::make_unique<EncryptDecryptBufferOperations>(0, 1, 512, &crypto));
  block_one.CopyIn(Range(0, 512), v4.data());
  EXPECT_EQ(std::string(block_one.memory(), 512), v5);

  // Received ciphertext decrypts on the way into a plaintext buffer.
  BufferView received = GetBufferPool()->AllocateViewWithOperations(
      512, std::make_unique<DecryptRpcBufferOperations>(0, 1, 512, &crypto));
  received.CopyRpcIn(Range(0, 512), v5.data());
  EXPECT_EQ(std::string(received.memory(), 512), v4);
}

TEST_F(EncryptedBufferOperationsTest, PartialCopyInKeepsTheRestOfItsBlock) {
  constexpr int32_t kBs = 4096;
  BufferView view = Ciphertext(2 * kBs, 0, 0, kBs);
  std::string model(2 * kBs, '\0');
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>(i * 7);
  view.CopyIn(Range(0, 2 * kBs), model.data());

  view.CopyIn(Range(5, 10), "0123456789");
  model.replace(5, 10, "0123456789");
  EXPECT_EQ(Out(view, Range(0, 2 * kBs)), model);
  EXPECT_NE(std::string(view.memory(), 2 * kBs), model);  // stored encrypted
}

// Random ranges with partial first and last blocks, in and out, against a
// plain model of the file's bytes.
TEST_F(EncryptedBufferOperationsTest, RoundTripOverRandomRanges) {
  constexpr int32_t kBs = 512;
  constexpr int64_t kSize = 16 * kBs;
  std::mt19937 random(1619);
  for (int64_t start_offset : {0, 24}) {
    SCOPED_TRACE(start_offset);
    BufferView view = Ciphertext(start_offset + kSize, start_offset, 7, kBs);
    std::string model(kSize, '\0');
    view.CopyIn(Range(start_offset, kSize), model.data());
    for (int round = 0; round < 200; ++round) {
      const int64_t begin = random() % kSize;
      const int64_t length = 1 + random() % (kSize - begin);
      std::string data(length, '\0');
      for (char& c : data) c = static_cast<char>(random());
      view.CopyIn(Range(start_offset + begin, length), data.data());
      model.replace(begin, length, data);
      const int64_t read_begin = random() % kSize;
      const int64_t read_length = 1 + random() % (kSize - read_begin);
      ASSERT_EQ(Out(view, Range(start_offset + read_begin, read_length)),
                model.substr(read_begin, read_length))
          << "round " << round;
    }
  }
}

TEST_F(EncryptedBufferOperationsTest, BlocksAreHandledWholeWhereTheyCan) {
  using Call = RecordingCrypto::Call;
  constexpr int32_t kBs = 1024;
  BufferView view = Ciphertext(8 * kBs, 0, 100, kBs);
  const std::string data(8 * kBs, 'd');

  // From the middle of block 3 to the middle of block 6: block 3 patched,
  // block 6 patched, then 4 and 5 whole.
  crypto_.calls.clear();
  view.CopyIn(Range(3 * kBs + 10, 3 * kBs), data.data());
  EXPECT_EQ(crypto_.calls, (std::vector<Call>{{'D', 103, kBs},
                                              {'E', 103, kBs},
                                              {'D', 106, kBs},
                                              {'E', 106, kBs},
                                              {'E', 104, kBs},
                                              {'E', 105, kBs}}));

  // Exactly one aligned block: one cipher call, nothing decrypted first.
  crypto_.calls.clear();
  view.CopyIn(Range(2 * kBs, kBs), data.data());
  EXPECT_EQ(crypto_.calls, (std::vector<Call>{{'E', 102, kBs}}));

  // Start block 7, relative offset 0: the first tweak is 7.
  BufferView seventh = Ciphertext(kBs, 0, 7, kBs);
  crypto_.calls.clear();
  std::string out(kBs, '\0');
  seventh.CopyOut(Range(0, kBs), out.data());
  EXPECT_EQ(crypto_.calls, (std::vector<Call>{{'D', 7, kBs}}));
}

TEST_F(EncryptedBufferOperationsTest, StartOffsetIsADeadZone) {
  constexpr int32_t kBs = 512;
  BufferView view = Ciphertext(24 + 2 * kBs, 24, 9, kBs);
  const std::string data(kBs, 'q');
  crypto_.calls.clear();
  view.CopyIn(Range(24, kBs), data.data());
  EXPECT_EQ(crypto_.calls[0].tweak, 9);
  EXPECT_EQ(Out(view, Range(24, kBs)), data);
  // Received bytes are stored as they come, in front of the data too.
  view.CopyRpcIn(Range(0, 4), "abcd");
  EXPECT_EQ(std::string(view.memory(), 4), "abcd");
  std::string out(8, '\0');
  EXPECT_DEATH(view.CopyOut(Range(10, 8), out.data()), "offset in dead zone");
  EXPECT_DEATH(view.CopyIn(Range(10, 8), out.data()), "offset in dead zone");
}

TEST_F(EncryptedBufferOperationsTest, FillStoresEncryptedBytes) {
  constexpr int32_t kBs = 512;
  BufferView view = Ciphertext(2 * kBs, 0, 0, kBs);
  view.FillRange(Range(0, 2 * kBs), 0);
  EXPECT_NE(std::string(view.memory(), kBs), std::string(kBs, '\0'));
  EXPECT_EQ(Out(view, Range(0, 2 * kBs)), std::string(2 * kBs, '\0'));
  view.FillRange(Range(100, 600), 'x');
  EXPECT_EQ(Out(view, Range(0, 2 * kBs)), std::string(100, '\0') +
                                              std::string(600, 'x') +
                                              std::string(2 * kBs - 700, '\0'));
}

TEST_F(EncryptedBufferOperationsTest, RpcCopyInDecryptsIntoAPlainBuffer) {
  constexpr int32_t kBs = 512;
  // The file's blocks 20 and 21 as the data service stores them.
  BufferView stored = Ciphertext(2 * kBs, 0, 20, kBs);
  std::string file(2 * kBs, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i % 251);
  stored.CopyIn(Range(0, 2 * kBs), file.data());

  // A read from byte 100 of block 20: the first slot fills the buffer's
  // first 412 bytes from the decrypted block, the second a whole block.
  BufferView read = Plaintext(2 * kBs - 100, 100, 20, kBs);
  EXPECT_FALSE(read.HasPlainCopyOperations());
  read.CopyRpcIn(Range(0, kBs - 100), stored.memory());
  read.CopyRpcIn(Range(kBs - 100, kBs), stored.memory() + kBs);
  EXPECT_EQ(std::string(read.memory(), 2 * kBs - 100), file.substr(100));
  // Everything but RPC copy-in is plain.
  read.CopyIn(Range(0, 3), "abc");
  EXPECT_EQ(std::string(read.memory(), 3), "abc");
  EXPECT_EQ(Out(read, Range(0, 3)), "abc");

  // A short copy that would run past its block, or a long one.
  EXPECT_DEATH(read.CopyRpcIn(Range(kBs - 150, 100), stored.memory()),
               "crosses the end of block");
  BufferView big = Plaintext(2 * kBs, 0, 0, kBs);
  EXPECT_DEATH(big.CopyRpcIn(Range(0, kBs + 1), stored.memory()),
               "length <= block_size_");
}

TEST_F(EncryptedBufferOperationsTest, ParametersAreChecked) {
  EXPECT_DEATH(EncryptDecryptBufferOperations(0, -1, 512, &crypto_),
               "start_block_no >= 0");
  EXPECT_DEATH(DecryptRpcBufferOperations(0, 0, 8, &crypto_),
               "block_size >= crypto->GetBlockSizeBytes\\(\\): 8<16");
  EXPECT_DEATH(EncryptDecryptBufferOperations(0, 0, 512, nullptr),
               "crypto != nullptr");
}

}  // namespace
}  // namespace varnelo
