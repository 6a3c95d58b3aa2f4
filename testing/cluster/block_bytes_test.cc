// Copyright the libvarnelo authors.
//
// Writes kept in the buffer they were received in: the buffer the store
// hands back is received into again at once, so nothing the store keeps
// may still lie in it, and a block changed in place must not change the
// write's other blocks. Every buffer handed back is scribbled over before
// the stored data is read. Run under ASan.

#include "block_bytes.h"

#include <cstdint>
#include <memory>
#include <string>

#include "data_store.h"
#include "gtest/gtest.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"

namespace varnelo::cluster {
namespace {

using pbrpc::OnDiskFormat;

constexpr int32_t kBlock = 4096;
constexpr int32_t kBlocks = 64;
constexpr int64_t kObject = int64_t{kBlocks} * kBlock;

TEST(BlockBytesTest, SharedSlicesCopyBeforeTheyChangeAndGiveTheBufferBackLast) {
  const std::shared_ptr<ReceivedBuffers> buffers =
      ReceivedBuffers::Create(1 << 20);
  std::string received = Bytes(2 * kBlock, 1);
  const std::string original = received;
  const char* const where = received.data();
  std::shared_ptr<const std::string> shared = buffers->Adopt(&received);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(shared->data(), where);

  BlockBytes first;
  BlockBytes second;
  first.Share(shared, std::string_view(*shared).substr(0, kBlock));
  second.Share(shared, std::string_view(*shared).substr(kBlock, kBlock));
  shared.reset();
  EXPECT_TRUE(first.shared());
  EXPECT_LT(first.own_capacity(), size_t{kBlock});  // no buffer of its own

  // Changed in place: a copy of its own; the other block's bytes stay.
  first.Own()[0] = static_cast<char>(~original[0]);
  EXPECT_FALSE(first.shared());
  EXPECT_EQ(second.view(), std::string_view(original).substr(kBlock));
  EXPECT_EQ(first.view().substr(1),
            std::string_view(original).substr(1, kBlock - 1));
  EXPECT_EQ(buffers->kept(), 0u);

  // A copy of its own bytes while they are the last hold on the buffer.
  second.Assign(second.view());
  EXPECT_EQ(second.view(), std::string_view(original).substr(kBlock));
  ASSERT_EQ(buffers->kept(), 1u);
  const std::string back = buffers->Take();
  EXPECT_EQ(back.data(), where);
  EXPECT_EQ(buffers->Take(), "");

  second.Clear();
  EXPECT_TRUE(second.empty());
}

TEST(BlockBytesTest, KeepsBuffersUpToItsBoundAndOutlivesNoHolder) {
  std::shared_ptr<ReceivedBuffers> buffers = ReceivedBuffers::Create(
      3 * kBlock);
  std::string a(2 * kBlock, 'a');
  std::string b(2 * kBlock, 'b');
  std::shared_ptr<const std::string> kept = buffers->Adopt(&a);
  std::shared_ptr<const std::string> over = buffers->Adopt(&b);
  kept.reset();
  over.reset();  // beyond the bound: freed
  EXPECT_EQ(buffers->kept(), 1u);

  std::string c(kBlock, 'c');
  std::shared_ptr<const std::string> late = buffers->Adopt(&c);
  buffers.reset();
  late.reset();  // nowhere to go back to
}

class KeptWriteTest : public ::testing::Test {
 protected:
  osd::StorageServiceRequest Request() const {
    return StorageRequest("volume-1:7#0,0", kBlock, kObject,
                          OnDiskFormat::CRC_32C);
  }

  // Writes `bytes` at block `first` of object 0 as received data, and
  // scribbles over whatever buffer the store hands back, as the next
  // frame received into it would. Returns the error type, or "ok".
  std::string WriteReceived(int32_t first, const std::string& bytes,
                            std::string* handed_back = nullptr) {
    osd::StorageServiceRequest request = Request();
    request.mutable_write_request()->set_object_number(0);
    AddBlockChecksums(request.mutable_write_request(), first, bytes, kBlock,
                      OnDiskFormat::CRC_32C);
    std::string received = bytes;
    std::string outcome = "ok";
    try {
      store_.Write(request, &received);
    } catch (const DataServiceError& e) {
      outcome = pbrpc::ErrorType_Name(e.type());
    }
    std::fill(received.begin(), received.end(), '\xee');
    if (handed_back != nullptr) {
      *handed_back = received;
    }
    return outcome;
  }

  std::string ReadObject(bool verify_crc = true) {
    osd::StorageServiceRequest request = Request();
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_bytes_to_read(kObject);
    request.mutable_read_request()->set_verify_crc(verify_crc);
    std::string data;
    store_.Read(request, &data);
    return data;
  }

  ScopedTempDir dir_;
  DataStore store_{dir_.path()};
};

TEST_F(KeptWriteTest, OverwritesPatchesCutsAndWriteOutsSeeOnlyWhatWasWritten) {
  std::string expected = Bytes(kObject, 10);
  ASSERT_EQ(WriteReceived(0, expected), "ok");
  EXPECT_TRUE(SameBytes(ReadObject(), expected));

  // Half the object again: the first write's other half stays in its
  // buffer, which therefore is not handed back.
  const std::string half = Bytes(kObject / 2, 11);
  ASSERT_EQ(WriteReceived(0, half), "ok");
  expected.replace(0, half.size(), half);
  EXPECT_TRUE(SameBytes(ReadObject(), expected));

  // A patch inside a kept block copies that block alone.
  osd::StorageServiceRequest patch = Request();
  patch.mutable_write_request()->set_object_number(0);
  osd::BlockMetadata* md = patch.mutable_write_request()->add_block_metadata();
  md->set_block_number(kBlocks - 1);
  md->set_block_offset(100);
  const std::string patch_bytes = Bytes(50, 12);
  md->set_crc(static_cast<int32_t>(
      BlockCrc(OnDiskFormat::CRC_32C, patch_bytes)));
  store_.Write(patch, patch_bytes);
  expected.replace((kBlocks - 1) * kBlock + 100, patch_bytes.size(),
                   patch_bytes);
  EXPECT_TRUE(SameBytes(ReadObject(), expected));

  // A cut inside a kept block zeros its tail in a copy of its own.
  osd::StorageServiceRequest cut = Request();
  const int64_t cut_at = kObject / 2 + kBlock + 10;
  cut.mutable_truncate_request()->set_new_file_size(cut_at);
  cut.mutable_truncate_request()->set_truncate_epoch(1);
  store_.Truncate(cut);
  expected.resize(cut_at);
  EXPECT_TRUE(SameBytes(ReadObject(), expected));

  // Written out and the memory lost: the disk has the same bytes.
  osd::StorageServiceRequest sync = Request();
  sync.mutable_sync_file_request();
  store_.SyncFile(sync);
  store_.LoseUnsyncedWrites();
  EXPECT_TRUE(SameBytes(ReadObject(), expected));

  // Whole again, over blocks on disk; then over the kept ones once more,
  // which hands back buffers of earlier writes.
  expected = Bytes(kObject, 13);
  ASSERT_EQ(WriteReceived(0, expected), "ok");
  expected = Bytes(kObject, 14);
  std::string handed_back;
  ASSERT_EQ(WriteReceived(0, expected, &handed_back), "ok");
  EXPECT_FALSE(handed_back.empty());
  EXPECT_TRUE(SameBytes(ReadObject(), expected));
}

TEST_F(KeptWriteTest, SmallFailedAndPartialWritesLeaveTheReceivedBufferAlone) {
  struct Case {
    const char* name;
    int32_t first_block;
    std::string bytes;
    bool spoil_checksum;
    const char* outcome;
  };
  const Case cases[] = {
      {"below the size kept", 0, Bytes(4 * kBlock, 20), false, "ok"},
      {"a short last block", 0, Bytes(kObject - 1, 21), false, "ok"},
      {"a checksum that does not match", 0, Bytes(kObject, 22), true,
       "OBJECT_CHECKSUM_MISMATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadObject(false);
    osd::StorageServiceRequest request = Request();
    request.mutable_write_request()->set_object_number(0);
    AddBlockChecksums(request.mutable_write_request(), c.first_block, c.bytes,
                      kBlock, OnDiskFormat::CRC_32C);
    if (c.spoil_checksum) {
      osd::BlockMetadata* md =
          request.mutable_write_request()->mutable_block_metadata(3);
      md->set_crc(md->crc() ^ 1);
    }
    std::string received = c.bytes;
    const char* const where = received.data();
    std::string outcome = "ok";
    try {
      store_.Write(request, &received);
    } catch (const DataServiceError& e) {
      outcome = pbrpc::ErrorType_Name(e.type());
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(received.data(), where);
    EXPECT_TRUE(SameBytes(received, c.bytes));
    std::fill(received.begin(), received.end(), '\xee');
    std::string expected = before;
    if (outcome == "ok") {
      expected.resize(std::max(expected.size(), c.bytes.size()), '\0');
      expected.replace(0, c.bytes.size(), c.bytes);
    }
    EXPECT_TRUE(SameBytes(ReadObject(false), expected));
  }
}

}  // namespace
}  // namespace varnelo::cluster
