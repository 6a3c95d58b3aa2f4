// Copyright the libvarnelo authors.
//
// The per-file keys of encrypted segments: exact lookups, the first key of
// an offset stays, only system-owned keys, and key bytes wiped.

#include "file/key_manager.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace key_manager_test {
namespace {

pbrpc::FileEncryptionContext SystemContext() {
  pbrpc::FileEncryptionContext context;
  context.set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context.set_file_encryption_method(pbrpc::AES_XTS_128);
  return context;
}

pbrpc::SegmentEncryptionKey Key(char first_half, char second_half) {
  pbrpc::SegmentEncryptionKey key;
  key.set_segment_key(std::string(16, first_half) +
                      std::string(16, second_half));
  return key;
}

TEST(FileKeyManagerTest, LookupsAreExactAndTheFirstKeyOfAnOffsetStays) {
  FileKeyManager keys(SystemContext(), "uuid:1");
  keys.SetSegmentKey(0, Key('a', 'b'));
  keys.SetSegmentKey(0, Key('c', 'd'));
  EXPECT_EQ(keys.GetKey(0), Key('a', 'b').segment_key());
  EXPECT_FALSE(keys.HasKey(1));
  try {
    keys.GetKey(1);
    FAIL() << "offset 1 found the key of segment 0";
  } catch (const VarneloException& e) {
    EXPECT_NE(
        std::string(e.what()).find("Requested key for segment 1 not loaded"),
        std::string::npos)
        << e.what();
  }
  EXPECT_THROW(keys.CreateBlockCrypto(1), VarneloException);
  EXPECT_THROW(keys.SetSegmentKey(4096, pbrpc::SegmentEncryptionKey()),
               VarneloException);
}

TEST(FileKeyManagerTest, OnlySystemKeysAreServed) {
  pbrpc::FileEncryptionContext user = SystemContext();
  user.set_key_owner(pbrpc::FileEncryptionContext::USER);
  try {
    FileKeyManager keys(user, "uuid:1");
    FAIL() << "a user-owned key context was taken";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported key owner scheme"),
              std::string::npos)
        << e.what();
  }
}

TEST(FileKeyManagerTest, CiphersOfTheSegmentKeyDecryptWhatTheyEncrypt) {
  FileKeyManager keys(SystemContext(), "uuid:1");
  keys.SetSegmentKey(0, Key('a', 'b'));
  keys.SetSegmentKey(1 << 20, Key('c', 'd'));
  const std::string block(4096, 'x');
  std::string first(block.size(), '\0');
  std::string second(block.size(), '\0');
  auto encrypt = [&](int64_t offset, std::string* out) {
    keys.CreateBlockCrypto(offset)->Encrypt(
        7, reinterpret_cast<unsigned char*>(out->data()),
        reinterpret_cast<const unsigned char*>(block.data()), block.size());
  };
  encrypt(0, &first);
  encrypt(1 << 20, &second);
  EXPECT_NE(first, block);
  EXPECT_NE(first, second) << "two segments' keys gave one ciphertext";
  std::string back(block.size(), '\0');
  keys.CreateBlockCrypto(0)->Decrypt(
      7, reinterpret_cast<unsigned char*>(back.data()),
      reinterpret_cast<const unsigned char*>(first.data()), first.size());
  EXPECT_EQ(back, block);
}

TEST(FileKeyManagerTest, WipedKeysHoldZerosAndClearedKeysAreGone) {
  FileKeyManager keys(SystemContext(), "uuid:1");
  keys.SetSegmentKey(0, Key('a', 'b'));
  keys.WipeKeys();
  EXPECT_EQ(keys.GetKey(0), std::string(32, '\0'));
  keys.ClearKeys();
  EXPECT_FALSE(keys.HasKey(0));
  keys.SetSegmentKey(0, Key('c', 'd'));
  EXPECT_EQ(keys.GetKey(0), Key('c', 'd').segment_key());
}

}  // namespace
}  // namespace key_manager_test
}  // namespace varnelo
