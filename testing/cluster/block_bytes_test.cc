// Copyright the libvarnelo authors.
//
// Writes kept in the buffer they were received in: the buffer the store
// hands back is received into again at once, so nothing the store keeps
// may still lie in it, and a block changed in place must not change the
// write's other blocks. Every buffer handed back is scribbled over before
// the stored data is read. Run under ASan.

#include "block_bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "data_service.h"
#include "data_store.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "rpc_peer.h"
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
  std::shared_ptr<ReceivedBuffers> buffers =
      ReceivedBuffers::Create(3 * kBlock);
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

  // The answer to a read of [offset, offset + length) of object 0 that
  // may lie in a kept write: its data, and whether it did.
  std::string ReadRange(int64_t offset, int64_t length, bool* kept) {
    osd::StorageServiceRequest request = Request();
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_offset_in_object(offset);
    request.mutable_read_request()->set_bytes_to_read(length);
    request.mutable_read_request()->set_verify_crc(true);
    std::string data = "an earlier answer";
    osd::StorageServiceResponse response;
    SharedSlice shared;
    store_.Read(request, &data, &response, &shared);
    *kept = shared.buffer != nullptr;
    if (*kept) {
      EXPECT_TRUE(data.empty());
      return std::string(shared.bytes);
    }
    return data;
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
  md->set_crc(
      static_cast<int32_t>(BlockCrc(OnDiskFormat::CRC_32C, patch_bytes)));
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

// Answers start at the first block the range touches and end at the
// file's end; only blocks that all lie in order in one kept write are
// answered from it.
TEST_F(KeptWriteTest, ReadsAnswerFromTheKeptWriteWhenAllTheirBlocksLieInIt) {
  std::string expected = Bytes(kObject, 40);
  ASSERT_EQ(WriteReceived(0, expected), "ok");
  const std::string second_half = Bytes(kObject / 2, 41);
  ASSERT_EQ(WriteReceived(kBlocks / 2, second_half), "ok");
  expected.replace(kObject / 2, second_half.size(), second_half);

  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    bool kept;
  };
  const Case cases[] = {
      {"the first half", 0, kObject / 2, true},
      {"blocks inside the first half, unaligned", kBlock + 5, 3 * kBlock, true},
      {"the second half", kObject / 2, kObject / 2, true},
      {"across both writes", kObject / 2 - kBlock, 2 * kBlock, false},
      {"beyond the file's end", kObject - kBlock, 4 * kBlock, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool kept = false;
    const int64_t start = c.offset / kBlock * kBlock;
    const int64_t end = std::min(kObject, c.offset + c.length);
    const int64_t answer_end = (end + kBlock - 1) / kBlock * kBlock;
    EXPECT_TRUE(SameBytes(ReadRange(c.offset, c.length, &kept),
                          expected.substr(start, answer_end - start)));
    EXPECT_EQ(kept, c.kept);
  }
}

// An answer still being sent holds its write: overwritten twice meanwhile,
// the buffer is not handed back and scribbled over.
TEST_F(KeptWriteTest, AnAnswerHoldsItsKeptWriteWhileOverwritten) {
  const std::string first = Bytes(kObject, 50);
  ASSERT_EQ(WriteReceived(0, first), "ok");
  osd::StorageServiceRequest request = Request();
  request.mutable_read_request()->set_object_number(0);
  request.mutable_read_request()->set_bytes_to_read(kObject);
  std::string data;
  osd::StorageServiceResponse response;
  SharedSlice answer;
  store_.Read(request, &data, &response, &answer);
  ASSERT_NE(answer.buffer, nullptr);
  ASSERT_EQ(WriteReceived(0, Bytes(kObject, 51)), "ok");
  ASSERT_EQ(WriteReceived(0, Bytes(kObject, 52)), "ok");
  EXPECT_TRUE(SameBytes(std::string(answer.bytes), first));
  EXPECT_TRUE(SameBytes(ReadObject(), Bytes(kObject, 52)));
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

// The same over the wire, where answers from kept writes leave after the
// writes that follow them, and through the faults that reshape answers.
class KeptAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = StartDataServicePeer(dir_.path(), &service_);
    client_ = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client_, nullptr);
  }

  void TearDown() override {
    client_.reset();
    peer_->Stop();
    service_.reset();
  }

  osd::StorageServiceRequest Request() const {
    osd::StorageServiceRequest request = StorageRequest(
        "volume-1:8#0,0", kBlock, kObject, OnDiskFormat::CRC_32C);
    request.set_device_id(1);
    request.mutable_read_request();  // replaced by writes
    return request;
  }

  // Sends without waiting for the answer; returns the call id.
  uint32_t SendWrite(const std::string& bytes) {
    osd::StorageServiceRequest request = Request();
    request.mutable_write_request()->set_object_number(0);
    AddBlockChecksums(request.mutable_write_request(), 0, bytes, kBlock,
                      OnDiskFormat::CRC_32C);
    EXPECT_TRUE(SendStorageCall(client_.get(), ++call_id_, kStorageWriteProcId,
                                request.SerializeAsString(), bytes));
    return call_id_;
  }

  uint32_t SendRead(int64_t offset, int64_t length) {
    osd::StorageServiceRequest request = Request();
    request.mutable_read_request()->set_object_number(0);
    request.mutable_read_request()->set_offset_in_object(offset);
    request.mutable_read_request()->set_bytes_to_read(length);
    EXPECT_TRUE(SendStorageCall(client_.get(), ++call_id_, kStorageReadProcId,
                                request.SerializeAsString()));
    return call_id_;
  }

  // The answers of `count` calls, by call id, whatever their order.
  std::map<uint32_t, Frame> Answers(int count) {
    std::map<uint32_t, Frame> answers;
    for (int i = 0; i < count; ++i) {
      std::optional<Frame> frame = client_->ReadFrame();
      if (!frame.has_value()) {
        ADD_FAILURE() << "answer " << i << " of " << count << " missing";
        break;
      }
      EXPECT_EQ(frame->header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
      answers[frame->header.call_id()] = std::move(*frame);
    }
    return answers;
  }

  ScopedTempDir dir_;
  std::unique_ptr<RpcPeer> peer_;
  std::unique_ptr<DataService> service_;
  std::unique_ptr<RawClient> client_;
  uint32_t call_id_ = 0;
};

TEST_F(KeptAnswerTest,
       AnswersCarryTheWriteTheyReadThroughDelaysFaultsAndCoalescing) {
  const std::string first = Bytes(kObject, 60);
  const std::string last = Bytes(kObject, 62);
  SendWrite(first);
  Answers(1);

  // The answer waits; the writes behind it are answered first and free
  // the buffer of the write it read, unless the answer holds it.
  Faults delayed;
  delayed.delay = std::chrono::milliseconds(200);
  delayed.count = 1;
  peer_->SetFaults(delayed);
  const uint32_t read = SendRead(0, kObject);
  SendWrite(Bytes(kObject, 61));
  SendWrite(last);
  std::map<uint32_t, Frame> answers = Answers(3);
  ASSERT_TRUE(answers.count(read));
  EXPECT_TRUE(SameBytes(answers[read].data, first));
  peer_->SetFaults(Faults());

  // A spoiled answer spoils a copy, never what is stored.
  DataFault corrupt;
  corrupt.method = "read";
  corrupt.corrupt_data = true;
  corrupt.count = 1;
  service_->AddFault(corrupt);
  uint32_t id = SendRead(0, kObject);
  answers = Answers(1);
  EXPECT_FALSE(SameBytes(answers[id].data, last));
  id = SendRead(0, kObject);
  answers = Answers(1);
  EXPECT_TRUE(SameBytes(answers[id].data, last));

  // Coalesced answers go out as one write of their copies.
  Faults coalesced;
  coalesced.coalesce = 2;
  coalesced.count = 2;
  peer_->SetFaults(coalesced);
  const uint32_t whole = SendRead(0, kObject);
  const uint32_t part = SendRead(3 * kBlock, 2 * kBlock);
  answers = Answers(2);
  EXPECT_TRUE(SameBytes(answers[whole].data, last));
  EXPECT_TRUE(
      SameBytes(answers[part].data, last.substr(3 * kBlock, 2 * kBlock)));
}

}  // namespace
}  // namespace varnelo::cluster
