// Copyright the libvarnelo authors.
//
// The test data service through its wire: requests framed by the raw
// client, answers checked against checksums computed here from the
// standard's known answers: writes, reads, truncates, durability, versions,
// replicas and concurrent callers. Faults, hostile requests and the program
// are data_service_faults_test.cc's.

#include "data_service.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_crc.h"
#include "data_service_test_support.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"

namespace varnelo::cluster {
// Its own namespace: the tests of a folder compile in batches.
namespace data_service_test {
namespace {

using data_service_testing::Answer;
using data_service_testing::DataServiceTest;
using data_service_testing::kBlock;
using data_service_testing::kFile;
using data_service_testing::kObject;
using pbrpc::OnDiskFormat;

// A request on `file`, in the tests' on-disk format.
osd::StorageServiceRequest RequestOn(const std::string& file) {
  osd::StorageServiceRequest r;
  r.set_storage_file_id(file);
  r.mutable_on_disk_format()->set_block_size_bytes(kBlock);
  r.mutable_on_disk_format()->set_object_size_bytes(kObject);
  return r;
}

TEST(BlockCrcTest, KnownAnswersAndZeroPadding) {
  // The check values of both standards over "123456789".
  EXPECT_EQ(Crc32Ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(BlockCrc(OnDiskFormat::CRC_32C, "123456789"), 0xCBF43926u);
  EXPECT_EQ(BlockCrc(OnDiskFormat::CRC_32_ISCSI, "123456789"), 0xE3069283u);
  EXPECT_EQ(BlockCrc(OnDiskFormat::NO_CRC, "123456789"), 0u);
  for (const auto method :
       {OnDiskFormat::CRC_32C, OnDiskFormat::CRC_32_ISCSI}) {
    const std::string data = Bytes(1000, 7);
    EXPECT_EQ(BlockCrc(method, data, 200000),
              BlockCrc(method, data + std::string(200000, '\0')));
  }
}

// The folding CRC takes lengths in pieces of 16, 64 and 256 bytes; every
// remainder and a zero padding that extends a partial piece must still
// give zlib's value.
TEST(BlockCrcTest, FoldingCrcMatchesZlibAtEveryPieceBoundary) {
  const std::string data = Bytes(70000, 11);
  for (const size_t length :
       {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{63},
        size_t{64}, size_t{255}, size_t{256}, size_t{4095}, size_t{4096},
        size_t{65537}}) {
    SCOPED_TRACE(length);
    const std::string_view bytes(data.data(), length);
    EXPECT_EQ(BlockCrc(OnDiskFormat::CRC_32C, bytes), Crc32Ieee(bytes));
    for (const size_t padding : {size_t{1}, size_t{4096 - length % 4096}}) {
      EXPECT_EQ(BlockCrc(OnDiskFormat::CRC_32C, bytes, padding),
                Crc32Ieee(std::string(bytes) + std::string(padding, '\0')));
    }
  }
}

TEST_F(DataServiceTest, WritesAndReadsBackWithChecksumsOfBothMethods) {
  for (const auto crc : {OnDiskFormat::CRC_32C, OnDiskFormat::CRC_32_ISCSI}) {
    SCOPED_TRACE(OnDiskFormat::CrcMethod_Name(crc));
    ASSERT_TRUE(Simple(kStorageDeleteFileProcId).ok);
    // One and a half blocks into object 1: the short block's checksum is
    // that of its half padded with zeros.
    const std::string data = Bytes(kBlock + kBlock / 2, crc);
    const Answer written = Write(1, 0, data, crc);
    ASSERT_TRUE(written.ok) << written.error.ShortDebugString();
    EXPECT_TRUE(written.response.has_write_response());
    EXPECT_EQ(written.response.file_size_update().size_in_bytes(),
              kObject + kBlock + kBlock / 2);

    const Answer read = Read(1, 0, kObject, true, crc);
    ASSERT_TRUE(read.ok) << read.error.ShortDebugString();
    EXPECT_TRUE(SameBytes(read.data, data));
    const auto& blocks = read.response.read_response().block_metadata();
    ASSERT_EQ(blocks.size(), 2);
    EXPECT_EQ(blocks[0].block_number(), 0);
    EXPECT_EQ(blocks[0].block_length(), kBlock);
    EXPECT_EQ(static_cast<uint32_t>(blocks[0].crc()),
              BlockCrc(crc, std::string_view(data).substr(0, kBlock)));
    EXPECT_EQ(blocks[1].block_number(), 1);
    EXPECT_EQ(blocks[1].block_length(), kBlock / 2);
    EXPECT_EQ(static_cast<uint32_t>(blocks[1].crc()),
              BlockCrc(crc, std::string_view(data).substr(kBlock), kBlock / 2));
    EXPECT_FALSE(blocks[0].padding_block() || blocks[1].padding_block());

    // A read from the middle of a block answers whole blocks from the
    // block's start; one past the end answers nothing.
    const Answer middle = Read(1, 100, 10, false, crc);
    ASSERT_TRUE(middle.ok);
    EXPECT_TRUE(SameBytes(middle.data, data.substr(0, kBlock)));
    const Answer beyond = Read(2, 0, kObject, false, crc);
    ASSERT_TRUE(beyond.ok);
    EXPECT_TRUE(beyond.data.empty());
    EXPECT_EQ(beyond.response.read_response().block_metadata_size(), 0);
  }
}

TEST_F(DataServiceTest, HolesReadAsZeroPaddingBlocks) {
  const std::string block = Bytes(kBlock, 1);
  ASSERT_TRUE(Write(0, 2, block).ok);
  ASSERT_TRUE(Write(2, 0, block).ok);
  EXPECT_EQ(SizeOf(), 2 * kObject + kBlock);

  const Answer object0 = Read(0, 0, kObject);
  ASSERT_TRUE(object0.ok);
  const auto& blocks = object0.response.read_response().block_metadata();
  ASSERT_EQ(blocks.size(), 4);
  EXPECT_TRUE(blocks[0].padding_block());
  EXPECT_TRUE(blocks[1].padding_block());
  EXPECT_FALSE(blocks[2].padding_block());
  EXPECT_TRUE(blocks[3].padding_block());
  EXPECT_TRUE(SameBytes(object0.data, std::string(2 * kBlock, '\0') + block +
                                          std::string(kBlock, '\0')));
  // An object never written, inside the file: all zeros.
  EXPECT_TRUE(SameBytes(ReadChecked(1), std::string(kObject, '\0')));
  EXPECT_TRUE(SameBytes(ReadChecked(2), block));
}

TEST_F(DataServiceTest, UnalignedWritesMergeIntoTheBlock) {
  const std::string first = Bytes(kBlock, 3);
  ASSERT_TRUE(Write(0, 0, first).ok);
  // 50 bytes at 100 into block 0; their checksum covers them alone.
  const std::string patch = Bytes(50, 4);
  ASSERT_TRUE(WritePatch(0, 0, 100, patch).ok);

  std::string expected = first;
  expected.replace(100, 50, patch);
  EXPECT_TRUE(SameBytes(ReadChecked(0), expected));
  EXPECT_EQ(SizeOf(), kBlock);

  // A short block inside the file replaces only its own bytes.
  ASSERT_TRUE(Write(0, 1, Bytes(kBlock, 5)).ok);
  const std::string half = Bytes(kBlock / 2, 6);
  ASSERT_TRUE(Write(0, 0, half).ok);
  expected.replace(0, half.size(), half);
  EXPECT_TRUE(SameBytes(ReadChecked(0).substr(0, kBlock), expected));
}

TEST_F(DataServiceTest, WriteWithAWrongChecksumIsRefusedAndNotStored) {
  osd::StorageServiceRequest request = Request(OnDiskFormat::CRC_32_ISCSI);
  request.mutable_write_request()->set_object_number(0);
  osd::BlockMetadata* md =
      request.mutable_write_request()->add_block_metadata();
  md->set_block_number(0);
  const std::string data = Bytes(kBlock, 8);
  // The IEEE checksum where the file uses CRC-32C.
  md->set_crc(static_cast<int32_t>(BlockCrc(OnDiskFormat::CRC_32C, data)));
  const Answer answer = Call(kStorageWriteProcId, request, data);
  ASSERT_TRUE(answer.received);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
  EXPECT_EQ(SizeOf(), 0);
}

// Large writes have their blocks checksummed as they arrive; every block
// must still be held to the checksum its entry gives, also where the
// blocks do not lie on the arriving chunks (a first block written from an
// offset shifts all that follow) and by either method.
TEST_F(DataServiceTest, EveryBlockOfALargeWriteIsChecked) {
  constexpr int64_t kLargeObject = 1 << 20;
  struct LargeWrite {
    const char* name;
    int32_t block;
    OnDiskFormat::CrcMethod crc;
    int32_t first_offset;  // into the first block
    int corrupt = -1;      // the entry whose bytes are damaged after
  };
  const std::vector<LargeWrite> cases = {
      {"whole blocks", kBlock, OnDiskFormat::CRC_32C, 0},
      {"first block damaged", kBlock, OnDiskFormat::CRC_32C, 0, 0},
      {"middle block damaged", kBlock, OnDiskFormat::CRC_32C, 0, 137},
      {"last block damaged", kBlock, OnDiskFormat::CRC_32C, 0, 255},
      {"other method", kBlock, OnDiskFormat::CRC_32_ISCSI, 0, 200},
      {"large blocks", 64 << 10, OnDiskFormat::CRC_32C, 0, 9},
      {"small blocks", 1024, OnDiskFormat::CRC_32C, 0, 1000},
      {"shifted blocks", kBlock, OnDiskFormat::CRC_32C, 100},
      {"shifted blocks damaged", kBlock, OnDiskFormat::CRC_32C, 100, 77},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const LargeWrite& c = cases[i];
    SCOPED_TRACE(c.name);
    osd::StorageServiceRequest request = StorageRequest(
        "volume-1:43#0," + std::to_string(i), c.block, kLargeObject, c.crc);
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(0);
    const std::string data =
        Bytes(kLargeObject - c.first_offset, static_cast<uint32_t>(40 + i));
    std::vector<size_t> slot_starts;
    for (size_t at = 0; at < data.size();) {
      const size_t offset = at == 0 ? c.first_offset : 0;
      const std::string_view slot =
          std::string_view(data).substr(at, c.block - offset);
      osd::BlockMetadata* md = write->add_block_metadata();
      md->set_block_number(write->block_metadata_size() - 1);
      if (offset > 0) {
        md->set_block_offset(static_cast<int32_t>(offset));
      }
      md->set_crc(static_cast<int32_t>(BlockCrc(c.crc, slot)));
      slot_starts.push_back(at);
      at += slot.size();
    }
    std::string sent = data;
    if (c.corrupt >= 0) {
      char& damaged = sent[slot_starts[c.corrupt] + 10];
      damaged = static_cast<char>(damaged ^ 0x20);
    }
    const Answer written = Call(kStorageWriteProcId, request, sent);
    ASSERT_TRUE(written.received);
    osd::StorageServiceRequest size_request = request;
    size_request.clear_write_request();
    const Answer size = Call(kStorageGetFileSizeProcId, size_request);
    ASSERT_TRUE(size.ok);
    if (c.corrupt >= 0) {
      EXPECT_FALSE(written.ok);
      EXPECT_EQ(written.error.error_type(), pbrpc::OBJECT_CHECKSUM_MISMATCH);
      EXPECT_NE(written.error.error_message().find(
                    "block " + std::to_string(c.corrupt) + " "),
                std::string::npos)
          << written.error.error_message();
      EXPECT_EQ(size.response.file_size_update().size_in_bytes(), 0);
      continue;
    }
    ASSERT_TRUE(written.ok) << written.error.ShortDebugString();
    EXPECT_EQ(size.response.file_size_update().size_in_bytes(), kLargeObject);
    osd::StorageServiceRequest read_request = size_request;
    osd::ReadRequest* read = read_request.mutable_read_request();
    read->set_object_number(0);
    read->set_bytes_to_read(kLargeObject);
    read->set_verify_crc(true);
    const Answer read_back = Call(kStorageReadProcId, read_request);
    ASSERT_TRUE(read_back.ok) << read_back.error.ShortDebugString();
    EXPECT_TRUE(SameBytes(read_back.data.substr(c.first_offset), data));
  }
}

TEST_F(DataServiceTest, TruncateEpochsOrderTruncates) {
  const std::string data = Bytes(3 * kBlock, 9);
  ASSERT_TRUE(Write(0, 0, data).ok);

  Answer answer = Truncate(5000, 2);
  ASSERT_TRUE(answer.ok) << answer.error.ShortDebugString();
  EXPECT_EQ(answer.response.file_size_update().size_in_bytes(), 5000);
  EXPECT_EQ(answer.response.file_size_update().truncate_epoch(), 2);
  EXPECT_TRUE(SameBytes(ReadChecked(0), data.substr(0, 5000)));

  // An older epoch and a replay of the current one change nothing; the
  // answer tells which truncate the file has.
  for (const auto& [size, epoch] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {100, 2}}) {
    answer = Truncate(size, epoch);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.response.file_size_update().size_in_bytes(), 5000);
    EXPECT_EQ(answer.response.file_size_update().truncate_epoch(), 2);
  }
  EXPECT_EQ(service_->store(1)->stats().truncates_not_applied, 2);

  // Extending again shows zeros where the cut bytes were.
  answer = Truncate(3 * kBlock, 3);
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(
      SameBytes(ReadChecked(0),
                data.substr(0, 5000) + std::string(3 * kBlock - 5000, '\0')));

  // Down to nothing: the object goes.
  ASSERT_TRUE(Truncate(0, 4).ok);
  EXPECT_TRUE(Read(0, 0, kObject).data.empty());
  EXPECT_EQ(SizeOf(), 0);
}

// Reads of synced objects keep their block tables in memory once read:
// every change to the files that follows a read shows in the next one,
// also after a restart.
TEST_F(DataServiceTest, ReadsOfSyncedObjectsSeeEveryLaterChangeOnDisk) {
  // The file's bytes, zeros where nothing was written.
  std::string model = Bytes(kObject + 2 * kBlock, 60);
  ASSERT_TRUE(Write(0, 0, model.substr(0, kObject)).ok);
  ASSERT_TRUE(Write(1, 0, model.substr(kObject)).ok);
  const auto check = [&](const std::string& when) {
    ASSERT_TRUE(Simple(kStorageSyncFileProcId).ok) << when;
    EXPECT_EQ(SizeOf(), static_cast<int64_t>(model.size())) << when;
    for (int64_t object = 0; object < 2; ++object) {
      const size_t start = static_cast<size_t>(object * kObject);
      const std::string expected =
          start < model.size() ? model.substr(start, kObject) : "";
      EXPECT_TRUE(SameBytes(ReadChecked(object), expected))
          << when << ", object " << object;
    }
  };
  check("written");

  const std::string block = Bytes(kBlock, 61);
  ASSERT_TRUE(Write(0, 1, block).ok);
  model.replace(kBlock, kBlock, block);
  check("a block overwritten");

  const std::string patch = Bytes(300, 62);
  ASSERT_TRUE(WritePatch(0, 2, 100, patch).ok);
  model.replace(2 * kBlock + 100, patch.size(), patch);
  check("a block patched");

  ASSERT_TRUE(Truncate(kObject + kBlock + 1000, 2).ok);
  model.resize(kObject + kBlock + 1000);
  check("cut within a block");

  ASSERT_TRUE(Truncate(kObject + 2 * kBlock, 3).ok);
  model.resize(kObject + 2 * kBlock, '\0');
  check("extended again");

  ASSERT_TRUE(Truncate(kObject, 4).ok);
  model.resize(kObject);
  check("the last object cut away");

  ASSERT_TRUE(Write(1, 1, block).ok);
  model.resize(kObject + kBlock, '\0');
  model += block;
  check("a block written after a hole");

  StopService();
  StartService();
  check("restarted");
}

TEST_F(DataServiceTest, WriteCarriesATruncate) {
  ASSERT_TRUE(Write(0, 0, Bytes(4 * kBlock, 10)).ok);
  ASSERT_TRUE(Write(1, 0, Bytes(kBlock, 11)).ok);
  // The new last block, ending at the new size, with the truncate.
  const std::string last = Bytes(1000, 12);
  osd::StorageServiceRequest request = Request();
  osd::WriteRequest* write = request.mutable_write_request();
  write->set_object_number(0);
  write->mutable_piggy_backed_truncate()->set_new_file_size(kBlock + 1000);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(5);
  osd::BlockMetadata* md = write->add_block_metadata();
  md->set_block_number(1);
  md->set_block_length(1000);
  Answer answer = Call(kStorageWriteProcId, request, last);
  ASSERT_TRUE(answer.ok) << answer.error.ShortDebugString();
  EXPECT_EQ(answer.response.file_size_update().size_in_bytes(), kBlock + 1000);
  EXPECT_EQ(answer.response.file_size_update().truncate_epoch(), 5);
  EXPECT_TRUE(SameBytes(ReadChecked(0).substr(kBlock), last));

  // With an older epoch neither the block nor the size applies.
  write->mutable_piggy_backed_truncate()->set_new_file_size(10);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(4);
  answer = Call(kStorageWriteProcId, request, Bytes(1000, 13));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.response.file_size_update().truncate_epoch(), 5);
  EXPECT_EQ(SizeOf(), kBlock + 1000);
  EXPECT_TRUE(SameBytes(ReadChecked(0).substr(kBlock), last));

  // A write that expects another truncate epoch is refused.
  osd::StorageServiceRequest expecting = Request();
  expecting.mutable_write_request()->set_object_number(0);
  expecting.mutable_write_request()->add_block_metadata()->set_block_number(0);
  expecting.mutable_write_request()
      ->mutable_expected_filesize()
      ->set_truncate_epoch(4);
  answer = Call(kStorageWriteProcId, expecting, Bytes(kBlock, 14));
  EXPECT_EQ(answer.error.error_type(), pbrpc::INCONSISTENT_FILESIZE);
  expecting.mutable_write_request()
      ->mutable_expected_filesize()
      ->set_truncate_epoch(5);
  EXPECT_TRUE(Call(kStorageWriteProcId, expecting, Bytes(kBlock, 14)).ok);
}

TEST_F(DataServiceTest,
       LosesOnlyUnsyncedWritesOnACrashAndKeepsTheRestOnRestart) {
  const std::string synced = Bytes(2 * kBlock, 14);
  ASSERT_TRUE(Write(0, 0, synced).ok);
  ASSERT_TRUE(Simple(kStorageSyncFileProcId).ok);
  const std::string sync_written = Bytes(kBlock, 15);
  ASSERT_TRUE(Write(2, 0, sync_written, OnDiskFormat::CRC_32C, true).ok);
  // Unsynced: an overwrite of a synced block and a new object.
  ASSERT_TRUE(Write(0, 0, Bytes(kBlock, 16)).ok);
  ASSERT_TRUE(Write(3, 0, Bytes(kBlock, 17)).ok);
  EXPECT_EQ(SizeOf(), 3 * kObject + kBlock);
  EXPECT_GT(service_->store(1)->unsynced_bytes(), 0);

  service_->Crash();
  EXPECT_NE(client_->WaitForEnd(std::chrono::seconds(10)),
            RawClient::End::kOpen);
  Reconnect();
  EXPECT_EQ(SizeOf(), 2 * kObject + kBlock);
  EXPECT_TRUE(
      SameBytes(ReadChecked(0), synced + std::string(2 * kBlock, '\0')));
  EXPECT_TRUE(SameBytes(ReadChecked(2), sync_written));
  EXPECT_TRUE(Read(3, 0, kObject).data.empty());

  // A new service over the same directory finds the same.
  StopService();
  StartService();
  EXPECT_EQ(SizeOf(), 2 * kObject + kBlock);
  EXPECT_TRUE(
      SameBytes(ReadChecked(0), synced + std::string(2 * kBlock, '\0')));
  EXPECT_TRUE(SameBytes(ReadChecked(2), sync_written));
}

// One sync writes out many objects at once (side by side): each comes back
// whole from disk after a restart, and nothing is left unsynced.
TEST_F(DataServiceTest, OneSyncWritesOutEveryObjectForARestart) {
  constexpr int kObjects = 9;
  std::vector<std::string> written;
  for (int o = 0; o < kObjects; ++o) {
    // Whole objects, a part and a single block: write-outs of all sizes.
    const size_t size = o % 3 == 0 ? kObject : o % 3 == 1 ? 2 * kBlock : kBlock;
    written.push_back(Bytes(size, 40 + o));
    ASSERT_TRUE(Write(o, 0, written.back()).ok);
  }
  ASSERT_TRUE(Simple(kStorageSyncFileProcId).ok);
  EXPECT_EQ(0, service_->store(1)->unsynced_bytes());

  StopService();
  StartService();
  const int64_t last_size = static_cast<int64_t>(written.back().size());
  EXPECT_EQ(SizeOf(), (kObjects - 1) * kObject + last_size);
  for (int o = 0; o < kObjects; ++o) {
    const size_t padded = o + 1 < kObjects ? kObject : written[o].size();
    EXPECT_TRUE(
        SameBytes(ReadChecked(o),
                  written[o] + std::string(padded - written[o].size(), '\0')))
        << "object " << o;
  }
}

TEST_F(DataServiceTest, ObjectVersionsFreezeCloseNoticesAndDelete) {
  ASSERT_TRUE(Write(0, 0, Bytes(kBlock, 21)).ok);
  ASSERT_TRUE(Write(2, 0, Bytes(kBlock, 22)).ok);
  auto versions = [&](int64_t minimum) {
    osd::StorageServiceRequest request = Request();
    request.mutable_get_object_versions_request()->set_minimum_object_version(
        minimum);
    const Answer answer = Call(kStorageGetObjectVersionsProcId, request);
    EXPECT_TRUE(answer.ok);
    std::map<int64_t, int64_t> found;
    for (const auto& v :
         answer.response.get_object_versions_response().object_version()) {
      // Listed by object number.
      EXPECT_TRUE(found.empty() || found.rbegin()->first < v.object_number());
      found[v.object_number()] = v.object_version();
    }
    return found;
  };
  std::map<int64_t, int64_t> all = versions(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_GT(all[2], all[0]);
  // Changed since object 0's version: object 2 only; then object 0 again.
  EXPECT_EQ(versions(all[0]).count(0), 0u);
  EXPECT_EQ(versions(all[0]).count(2), 1u);
  ASSERT_TRUE(Write(0, 1, Bytes(kBlock, 23)).ok);
  EXPECT_GT(versions(all[2])[0], all[2]);

  // Close notices, by call and by the write flag.
  ASSERT_TRUE(Simple(kStorageNotifyCloseProcId).ok);
  osd::StorageServiceRequest closing = Request();
  closing.mutable_write_request()->set_object_number(2);
  closing.mutable_write_request()->set_notifyclose(true);
  closing.mutable_write_request()->add_block_metadata()->set_block_number(1);
  ASSERT_TRUE(Call(kStorageWriteProcId, closing, Bytes(kBlock, 24)).ok);
  EXPECT_EQ(service_->store(1)->stats().close_notices, 2);

  // Frozen: writes and truncates are refused, except writes into holes
  // only; the size answer says frozen.
  const Answer frozen = Simple(kStorageFreezeFileProcId);
  ASSERT_TRUE(frozen.ok);
  EXPECT_EQ(frozen.response.file_size_update().size_in_bytes(),
            2 * kObject + 2 * kBlock);
  EXPECT_TRUE(Simple(kStorageGetFileSizeProcId)
                  .response.get_file_size_response()
                  .frozen());
  Answer refused = Write(0, 0, Bytes(kBlock, 25));
  EXPECT_EQ(refused.error.error_type(), pbrpc::FILE_IS_FROZEN);
  refused = Truncate(0, 9);
  EXPECT_EQ(refused.error.error_type(), pbrpc::FILE_IS_FROZEN);
  const std::string hole_fill = Bytes(2 * kBlock, 26);
  osd::StorageServiceRequest overlay = Request();
  overlay.mutable_write_request()->set_object_number(0);
  overlay.mutable_write_request()->set_overwrite_only_padding_blocks(true);
  overlay.mutable_write_request()->add_block_metadata()->set_block_number(1);
  overlay.mutable_write_request()->add_block_metadata()->set_block_number(2);
  ASSERT_TRUE(Call(kStorageWriteProcId, overlay, hole_fill).ok);
  const std::string object0 = ReadChecked(0);
  EXPECT_TRUE(SameBytes(object0.substr(kBlock, kBlock),
                        Bytes(kBlock, 23)));  // written before: kept
  EXPECT_TRUE(SameBytes(object0.substr(2 * kBlock, kBlock),
                        hole_fill.substr(kBlock)));  // a hole: filled

  // Deleted: nothing left, on disk neither; the id starts afresh.
  ASSERT_TRUE(Simple(kStorageDeleteFileProcId).ok);
  EXPECT_EQ(SizeOf(), 0);
  EXPECT_TRUE(versions(0).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/volume-1%3A42%230%2C0"));
  EXPECT_TRUE(Write(0, 0, Bytes(kBlock, 27)).ok);
}

// Deleted with the capability of a deleted file, a storage file is gone
// for good: what a client still holding it open asks for fails with
// ENOENT, never reads as a hole, also after a restart; a second delete
// still succeeds.
TEST_F(DataServiceTest, AFileDeletedWithItsDeletedCapabilityStaysGone) {
  ASSERT_TRUE(Write(0, 0, Bytes(kBlock, 31), OnDiskFormat::CRC_32C,
                    /*sync=*/true)
                  .ok);
  osd::StorageServiceRequest deletion = Request();
  deletion.mutable_access_capability()->set_file_deleted(true);
  ASSERT_TRUE(Call(kStorageDeleteFileProcId, deletion).ok);
  // The error of every kind of request, or "ok".
  const auto outcomes = [&] {
    const std::pair<const char*, Answer> answers[] = {
        {"read", Read(0, 0, kBlock)},
        {"write", Write(1, 0, Bytes(kBlock, 32))},
        {"truncate", Truncate(kBlock, 1)},
        {"getFileSize", Simple(kStorageGetFileSizeProcId)},
        {"syncFile", Simple(kStorageSyncFileProcId)},
        {"notifyClose", Simple(kStorageNotifyCloseProcId)},
    };
    std::string text;
    for (const auto& [what, answer] : answers) {
      text +=
          std::string(what) + ": " +
          (answer.ok ? "ok"
                     : pbrpc::ErrorType_Name(answer.error.error_type()) + " " +
                           pbrpc::POSIXErrno_Name(answer.error.posix_errno())) +
          "\n";
    }
    return text;
  };
  const std::string gone =
      "read: ERRNO POSIX_ERROR_ENOENT\n"
      "write: ERRNO POSIX_ERROR_ENOENT\n"
      "truncate: ERRNO POSIX_ERROR_ENOENT\n"
      "getFileSize: ERRNO POSIX_ERROR_ENOENT\n"
      "syncFile: ERRNO POSIX_ERROR_ENOENT\n"
      "notifyClose: ERRNO POSIX_ERROR_ENOENT\n";
  EXPECT_EQ(outcomes(), gone);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/volume-1%3A42%230%2C0"));
  StopService();
  StartService();
  EXPECT_EQ(outcomes(), gone);
  EXPECT_TRUE(Call(kStorageDeleteFileProcId, deletion).ok);
  EXPECT_EQ(outcomes(), gone);
}

TEST_F(DataServiceTest, ReplicasShareTheirDataAndAnswerInconsistentReads) {
  service_->AddDevice(2, dir_.path());
  // With two devices a request must name its device.
  EXPECT_EQ(Write(0, 0, "x").error.error_type(), pbrpc::INVALID_ARGUMENTS);
  device_ = 1;
  const std::string data = Bytes(kBlock + 100, 28);
  ASSERT_TRUE(Write(0, 0, data).ok);
  auto inconsistent = [&](int64_t device, bool version_only) {
    osd::StorageServiceRequest request = Request();
    request.set_device_id(device);
    auto* read = request.mutable_inconsistent_read_request();
    read->set_object_number(0);
    read->set_bytes_to_read(version_only ? 0 : kObject);
    read->set_read_only_object_version(version_only);
    return Call(kStorageInconsistentReadProcId, request);
  };
  const Answer primary = inconsistent(1, false);
  const Answer secondary = inconsistent(2, true);
  ASSERT_TRUE(primary.ok && secondary.ok);
  EXPECT_TRUE(SameBytes(primary.data, data));
  EXPECT_TRUE(secondary.data.empty());
  const auto& p = primary.response.inconsistent_read_response();
  const auto& s = secondary.response.inconsistent_read_response();
  EXPECT_EQ(p.device_id(), 1);
  EXPECT_EQ(s.device_id(), 2);
  EXPECT_GT(p.object_version(), 0);
  EXPECT_EQ(p.object_version(), s.object_version());
  EXPECT_EQ(p.block_metadata_size(), 2);
  EXPECT_EQ(s.block_metadata_size(), 0);
  EXPECT_EQ(primary.response.file_size_update().SerializeAsString(),
            secondary.response.file_size_update().SerializeAsString());
  EXPECT_EQ(primary.response.file_size_update().size_in_bytes(), kBlock + 100);
  // A fault on one replica leaves the other serving.
  DataFault fault;
  fault.device = 1;
  fault.error = pbrpc::DEVICE_NOT_AVAILABLE;
  service_->AddFault(fault);
  EXPECT_FALSE(inconsistent(1, true).ok);
  EXPECT_TRUE(inconsistent(2, true).ok);
}

// The requests of one connection are parsed on one thread, small ones
// into a message it keeps and large ones apart: whichever way the one
// before went, a request carries none of its fields.
TEST_F(DataServiceTest, ARequestCarriesNoFieldOfTheOneBefore) {
  service_->AddDevice(2, dir_.path());
  const std::string data = Bytes(kBlock, 3);
  DataStore* const store = service_->store(1);
  const std::string large_owner(100 << 10, 'o');
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "after a large request" : "after a small one");
    // Names its device, is synced, and may be larger than the kept
    // message takes.
    osd::StorageServiceRequest first = Request();
    first.set_device_id(1);
    if (large) first.set_lock_owner_id(large_owner);
    first.mutable_write_request()->set_object_number(0);
    first.mutable_write_request()->set_sync(true);
    AddBlockChecksums(first.mutable_write_request(), 0, data, kBlock,
                      OnDiskFormat::CRC_32C);
    ASSERT_TRUE(Call(kStorageWriteProcId, first, data).ok);
    ASSERT_EQ(store->unsynced_bytes(), 0);
    // With two devices a request must name its device.
    EXPECT_EQ(Write(1, 0, data).error.error_type(), pbrpc::INVALID_ARGUMENTS);
    // Named, it is not synced.
    device_ = 1;
    ASSERT_TRUE(Write(1, 0, data).ok);
    EXPECT_EQ(store->unsynced_bytes(), kBlock);
    ASSERT_TRUE(Simple(kStorageSyncFileProcId).ok);
    device_ = 0;
  }
}

// Blocks written out hand their buffers to later blocks: what a reused
// buffer held must never show through a partial, short or deallocated
// block of another object.
TEST_F(DataServiceTest, ReusedBlockBuffersKeepNothingOfTheirOldBytes) {
  ASSERT_TRUE(Write(0, 0, Bytes(kObject, 60), OnDiskFormat::CRC_32C,
                    /*sync=*/true)
                  .ok);
  std::string expected(kObject, '\0');
  // 50 bytes at 100 into a new block: the rest of the block is zeros.
  const std::string patch = Bytes(50, 61);
  ASSERT_TRUE(WritePatch(1, 0, 100, patch).ok);
  expected.replace(100, patch.size(), patch);
  // Whole blocks 2 and 3, then block 2 deallocated: zeros.
  const std::string tail = Bytes(2 * kBlock, 62);
  ASSERT_TRUE(Write(1, 2, tail).ok);
  expected.replace(2 * kBlock, tail.size(), tail);
  osd::StorageServiceRequest request = Request();
  request.mutable_write_request()->set_object_number(1);
  osd::BlockMetadata* md =
      request.mutable_write_request()->add_block_metadata();
  md->set_block_number(2);
  md->set_deallocated(true);
  ASSERT_TRUE(Call(kStorageWriteProcId, request).ok);
  expected.replace(2 * kBlock, kBlock, std::string(kBlock, '\0'));
  // A short block inside the file: padded with zeros.
  const std::string half = Bytes(kBlock / 2, 63);
  ASSERT_TRUE(Write(1, 1, half).ok);
  expected.replace(kBlock, half.size(), half);
  EXPECT_TRUE(SameBytes(ReadChecked(1), expected));
  // The same once they went out to disk and were read from there.
  ASSERT_TRUE(Simple(kStorageSyncFileProcId).ok);
  EXPECT_TRUE(SameBytes(ReadChecked(1), expected));
  EXPECT_TRUE(SameBytes(ReadChecked(0), Bytes(kObject, 60)));
}

TEST_F(DataServiceTest, DeallocatedBlocksAndBlockVersions) {
  ASSERT_TRUE(Write(0, 0, Bytes(3 * kBlock, 29)).ok);
  osd::StorageServiceRequest request = Request();
  request.mutable_write_request()->set_object_number(0);
  request.mutable_write_request()->set_deallocate_blocks(true);
  osd::BlockMetadata* md =
      request.mutable_write_request()->add_block_metadata();
  md->set_block_number(1);
  md->set_deallocated(true);
  ASSERT_TRUE(Call(kStorageWriteProcId, request).ok);
  EXPECT_EQ(SizeOf(), 3 * kBlock);
  Answer read = Read(0, 0, kObject);
  ASSERT_TRUE(read.ok);
  const auto& blocks = read.response.read_response().block_metadata();
  ASSERT_EQ(blocks.size(), 3);
  EXPECT_TRUE(blocks[1].deallocated());
  EXPECT_FALSE(blocks[1].padding_block());
  // A deallocated block's checksum, which clients check, is that of zeros.
  EXPECT_EQ(static_cast<uint32_t>(blocks[1].crc()),
            BlockCrc(OnDiskFormat::CRC_32C, std::string(kBlock, '\0')));
  EXPECT_TRUE(
      SameBytes(read.data.substr(kBlock, kBlock), std::string(kBlock, '\0')));

  // Block versions: reported on request, checked on writes that expect
  // one.
  request = Request();
  request.mutable_read_request()->set_object_number(0);
  request.mutable_read_request()->set_bytes_to_read(kBlock);
  request.mutable_read_request()->set_include_block_versions(true);
  read = Call(kStorageReadProcId, request);
  ASSERT_TRUE(read.ok);
  const int64_t version =
      read.response.read_response().block_metadata(0).block_version();
  EXPECT_GT(version, 0);
  request = Request();
  request.mutable_write_request()->set_object_number(0);
  md = request.mutable_write_request()->add_block_metadata();
  md->set_block_number(0);
  md->set_expected_block_version(version + 1);
  Answer answer = Call(kStorageWriteProcId, request, Bytes(kBlock, 30));
  EXPECT_EQ(answer.error.error_type(), pbrpc::BLOCK_VERSION_MISMATCH);
  md->set_expected_block_version(version);
  answer = Call(kStorageWriteProcId, request, Bytes(kBlock, 30));
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(SameBytes(ReadChecked(0).substr(0, kBlock), Bytes(kBlock, 30)));
}

TEST_F(DataServiceTest, PersistentBlockLengthsSendWholeBlocks) {
  osd::StorageServiceRequest request = Request(OnDiskFormat::CRC_32_ISCSI);
  request.set_storage_file_id("encrypted");
  request.mutable_on_disk_format()->set_persistent_format(
      pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  const std::string blocks = Bytes(2 * kBlock, 31);
  osd::StorageServiceRequest write = request;
  write.mutable_write_request()->set_object_number(0);
  for (int b = 0; b < 2; ++b) {
    osd::BlockMetadata* md =
        write.mutable_write_request()->add_block_metadata();
    md->set_block_number(b);
    md->set_block_length(b == 0 ? kBlock : 100);
    md->set_crc(static_cast<int32_t>(
        BlockCrc(OnDiskFormat::CRC_32_ISCSI,
                 std::string_view(blocks).substr(b * kBlock, kBlock))));
  }
  ASSERT_TRUE(Call(kStorageWriteProcId, write, blocks).ok);
  osd::StorageServiceRequest read = request;
  read.mutable_read_request()->set_object_number(0);
  read.mutable_read_request()->set_bytes_to_read(kObject);
  const Answer answer = Call(kStorageReadProcId, read);
  ASSERT_TRUE(answer.ok);
  // The last block travels whole, its length in the metadata.
  EXPECT_TRUE(SameBytes(answer.data, blocks));
  const auto& md = answer.response.read_response().block_metadata();
  ASSERT_EQ(md.size(), 2);
  EXPECT_EQ(md[1].block_length(), 100);
  EXPECT_EQ(static_cast<uint32_t>(md[1].crc()),
            BlockCrc(OnDiskFormat::CRC_32_ISCSI,
                     std::string_view(blocks).substr(kBlock)));
  osd::StorageServiceRequest size = request;
  size.mutable_get_file_size_request();
  EXPECT_EQ(Call(kStorageGetFileSizeProcId, size)
                .response.file_size_update()
                .size_in_bytes(),
            kBlock + 100);
  // A block that is not whole is refused.
  write.mutable_write_request()->mutable_block_metadata()->RemoveLast();
  EXPECT_FALSE(
      Call(kStorageWriteProcId, write, blocks.substr(0, kBlock - 1)).ok);
}

// Connections served on several I/O threads write, sync, read and crash
// the same storage file at once; every object holds what its writer wrote
// last, or (after a crash) what was synced.
TEST_F(DataServiceTest, ConcurrentWritersOfOneFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<RawClient> client = RawClient::Connect(peer_->tcp_port());
      if (!client) {
        ++failures;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        osd::StorageServiceRequest request = Request();
        request.mutable_write_request()->set_object_number(t);
        request.mutable_write_request()->set_sync(round % 3 == 0);
        request.mutable_write_request()->add_block_metadata()->set_block_number(
            round % 4);
        const std::string data = Bytes(kBlock, 1000 * t + round);
        if (!client->Send(RequestHeader(round + 1, kStorageInterfaceId,
                                        kStorageWriteProcId),
                          request.SerializeAsString(), data)) {
          ++failures;
          return;
        }
        const std::optional<Frame> frame = client->ReadFrame();
        if (!frame ||
            frame->header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS) {
          ++failures;
          return;
        }
      }
    });
  }
  // Meanwhile the store is written out and asked for its state.
  for (int i = 0; i < 20; ++i) {
    service_->store(1)->SyncAll();
    service_->store(1)->unsynced_bytes();
    service_->recorded_requests();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    std::string expected;
    for (int block = 0; block < 4; ++block) {
      // The last round that wrote this block.
      int round = kRounds - 1;
      while (round % 4 != block) {
        --round;
      }
      expected += Bytes(kBlock, 1000 * t + round);
    }
    EXPECT_TRUE(SameBytes(ReadChecked(t), expected)) << "object " << t;
  }
}

// Reads of one file from several connections copy its blocks out side by
// side while a writer on another connection replaces the whole object, in
// memory or written out, and the store is written out meanwhile: every
// read sees one whole write, never parts of two, and a write never waits
// for good behind a stream of reads.
TEST_F(DataServiceTest, ReadersOfOneFileSeeWholeWritesOnly) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 150;
  std::map<std::string, int> versions;  // the whole object -> its write
  for (int version = 0; version <= kWrites; ++version) {
    versions[Bytes(kObject, 3000 + version)] = version;
  }
  ASSERT_TRUE(Write(0, 0, Bytes(kObject, 3000), OnDiskFormat::CRC_32C,
                    /*sync=*/true)
                  .ok);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::unique_ptr<RawClient> client = RawClient::Connect(peer_->tcp_port());
      if (!client) {
        ++failures;
        return;
      }
      osd::StorageServiceRequest request = Request();
      request.mutable_read_request()->set_object_number(0);
      request.mutable_read_request()->set_bytes_to_read(kObject);
      request.mutable_read_request()->set_verify_crc(true);
      for (uint32_t id = 1; writing.load() || id < 20; ++id) {
        if (!client->Send(
                RequestHeader(id, kStorageInterfaceId, kStorageReadProcId),
                request.SerializeAsString())) {
          ++failures;
          return;
        }
        const std::optional<Frame> frame = client->ReadFrame();
        if (!frame ||
            frame->header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS ||
            versions.count(frame->data) == 0) {
          ++failures;
          return;
        }
        ++reads;
      }
    });
  }
  for (int version = 1; version <= kWrites; ++version) {
    ASSERT_TRUE(Write(0, 0, Bytes(kObject, 3000 + version),
                      OnDiskFormat::CRC_32C, /*sync=*/version % 2 == 0)
                    .ok)
        << "write " << version;
    if (version % 10 == 0) {
      service_->store(1)->SyncAll();
    }
  }
  writing = false;
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(reads.load(), kReaders * 20);
  EXPECT_EQ(versions[ReadChecked(0)], kWrites);
}

// The service builds an answer in memory that earlier answers and requests
// left behind. Pipelined without the client reading, the answers pile up
// in the connection's send queue far beyond the socket's buffers while
// later requests are served: no answer may be built in one still queued.
// Writes in between hand their request memory back too; some objects are
// written out, others stay pending, so both kinds of stored data are read.
TEST_F(DataServiceTest, PipelinedAnswersKeepTheirOwnBytes) {
  constexpr int kObjects = 6;
  constexpr int kReads = 1500;
  std::vector<std::string> contents;
  for (int object = 0; object < kObjects; ++object) {
    contents.push_back(Bytes(kObject, 700 + object));
    ASSERT_TRUE(Write(object, 0, contents.back()).ok);
    if (object == kObjects / 2) {
      service_->store(1)->SyncAll();
    }
  }
  const std::string written_behind = Bytes(kObject, 799);
  osd::StorageServiceRequest write = Request();
  write.mutable_write_request()->set_object_number(kObjects);
  for (int32_t block = 0; block < kObject / kBlock; ++block) {
    osd::BlockMetadata* md =
        write.mutable_write_request()->add_block_metadata();
    md->set_block_number(block);
    md->set_crc(static_cast<int32_t>(BlockCrc(
        OnDiskFormat::CRC_32C,
        std::string_view(written_behind).substr(block * kBlock, kBlock))));
  }
  const std::string write_message = write.SerializeAsString();

  // Call id -> the object read (or -1 for a write).
  std::map<uint32_t, int> sent;
  for (int i = 0; i < kReads; ++i) {
    const uint32_t call_id = ++call_id_;
    if (i % 10 == 9) {
      ASSERT_TRUE(client_->Send(
          RequestHeader(call_id, kStorageInterfaceId, kStorageWriteProcId),
          write_message, written_behind));
      sent[call_id] = -1;
      continue;
    }
    const int object = i % kObjects;
    osd::StorageServiceRequest request = Request();
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(object);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(kObject);
    ASSERT_TRUE(client_->Send(
        RequestHeader(call_id, kStorageInterfaceId, kStorageReadProcId),
        request.SerializeAsString()));
    sent[call_id] = object;
  }
  for (size_t answered = 0; answered < sent.size(); ++answered) {
    std::optional<Frame> frame = client_->ReadFrame(std::chrono::seconds(30));
    ASSERT_TRUE(frame.has_value()) << "answer " << answered << " missing";
    const auto it = sent.find(frame->header.call_id());
    ASSERT_NE(it, sent.end()) << "call id " << frame->header.call_id();
    ASSERT_EQ(frame->header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS)
        << frame->header.error_response().ShortDebugString();
    if (it->second < 0) {
      EXPECT_TRUE(frame->data.empty());
    } else {
      EXPECT_TRUE(SameBytes(frame->data, contents[it->second]))
          << "call " << it->first << " read object " << it->second;
    }
  }
  EXPECT_TRUE(SameBytes(ReadChecked(kObjects), written_behind));
}

TEST(DataStoreTest, WritesOutUnsyncedDataBeyondItsLimit) {
  ScopedTempDir dir;
  DataStoreOptions options;
  options.max_unsynced_bytes = 3 * kBlock;
  DataStore store(dir.path(), options);
  osd::StorageServiceRequest request;
  request.set_storage_file_id("f");
  request.mutable_on_disk_format()->set_block_size_bytes(kBlock);
  request.mutable_on_disk_format()->set_object_size_bytes(kObject);
  request.mutable_write_request()->set_object_number(0);
  for (int b = 0; b < 4; ++b) {
    request.mutable_write_request()->clear_block_metadata();
    request.mutable_write_request()->add_block_metadata()->set_block_number(b);
    store.Write(request, Bytes(kBlock, 40 + b));
  }
  // The fourth block went over the limit: all four were written out.
  EXPECT_EQ(store.unsynced_bytes(), 0);
  EXPECT_EQ(store.stats().writes_out, 1);
  store.LoseUnsyncedWrites();
  request.clear_write_request();
  request.mutable_get_file_size_request();
  EXPECT_EQ(store.GetFileSize(request).file_size_update().size_in_bytes(),
            kObject);
}

// Going over the limit writes out one object, from the file after the one
// written out last; a crash then keeps exactly those objects, and the
// durable size covers them.
TEST(DataStoreTest, OverItsLimitWritesOutOneObjectAtATimeFileAfterFile) {
  ScopedTempDir dir;
  DataStoreOptions options;
  options.max_unsynced_bytes = 3 * kBlock;
  DataStore store(dir.path(), options);
  auto write = [&](const std::string& file, int64_t object, int32_t block,
                   uint32_t seed) {
    osd::StorageServiceRequest r = RequestOn(file);
    r.mutable_write_request()->set_object_number(object);
    r.mutable_write_request()->add_block_metadata()->set_block_number(block);
    store.Write(r, Bytes(kBlock, seed));
  };
  auto size = [&](const std::string& file) {
    osd::StorageServiceRequest r = RequestOn(file);
    r.mutable_get_file_size_request();
    return store.GetFileSize(r).file_size_update().size_in_bytes();
  };
  auto read = [&](const std::string& file, int64_t object) {
    osd::StorageServiceRequest r = RequestOn(file);
    r.mutable_read_request()->set_object_number(object);
    r.mutable_read_request()->set_bytes_to_read(kObject);
    r.mutable_read_request()->set_verify_crc(true);
    std::string data;
    store.Read(r, &data);
    return data;
  };

  write("f", 0, 0, 70);
  write("f", 0, 1, 71);
  write("g", 0, 0, 72);
  EXPECT_EQ(store.stats().writes_out, 0);
  write("g", 0, 1, 73);  // over: f's object 0 goes
  EXPECT_EQ(store.stats().writes_out, 1);
  EXPECT_EQ(store.unsynced_bytes(), 2 * kBlock);
  write("f", 1, 0, 74);
  EXPECT_EQ(store.stats().writes_out, 1);
  write("f", 1, 1, 75);  // over: now g's object 0, not f's object 1
  EXPECT_EQ(store.stats().writes_out, 2);
  EXPECT_EQ(store.unsynced_bytes(), 2 * kBlock);

  store.LoseUnsyncedWrites();
  EXPECT_EQ(store.unsynced_bytes(), 0);
  EXPECT_EQ(size("f"), 2 * kBlock);
  EXPECT_EQ(size("g"), 2 * kBlock);
  EXPECT_TRUE(SameBytes(read("f", 0), Bytes(kBlock, 70) + Bytes(kBlock, 71)));
  EXPECT_TRUE(SameBytes(read("g", 0), Bytes(kBlock, 72) + Bytes(kBlock, 73)));
  EXPECT_EQ(read("f", 1), "");
}

// A storage file's lease goes with its deletion and with a crash of the
// service, and stays with the stripe through a reset for a rebuild; the
// rebuild of a lost stripe gives its holder the fresh stripe's lease.
TEST(DataStoreTest, LeasesGoWithDeletionsAndCrashesAndStayThroughARebuild) {
  ScopedTempDir dir;
  DataStore store(dir.path());
  const auto request = [] {
    osd::StorageServiceRequest r;
    r.set_storage_file_id("f");
    return r;
  };
  // "granted", or the refusal's error type.
  const auto set_lease = [&](const std::string& owner, bool renew) {
    osd::StorageServiceRequest r = request();
    osd::SetLockRequest* set = r.mutable_set_lock_request();
    set->set_is_lock_renew(renew);
    osd::Lock* lock = set->add_lock();
    lock->set_owner_id(owner);
    lock->set_offset(0);
    lock->set_length(-1);
    lock->set_lock_namespace(osd::Lock::EC_LEASE);
    try {
      store.SetLock(r);
      return std::string("granted");
    } catch (const DataServiceError& error) {
      return pbrpc::ErrorType_Name(error.type());
    }
  };
  const auto reset_for_rebuild = [&](const std::string& owner) {
    osd::StorageServiceRequest r = request();
    r.set_lock_owner_id(owner);
    r.mutable_reset_ec_file_request()->set_truncate_epoch(0);
    store.ResetEcFile(r);
  };

  ASSERT_EQ(set_lease("a", false), "granted");
  EXPECT_EQ(set_lease("b", false), "ERRNO");
  store.DeleteFile(request());
  EXPECT_EQ(set_lease("a", true), "LOST_LOCK");
  ASSERT_EQ(set_lease("b", false), "granted");

  reset_for_rebuild("b");
  EXPECT_EQ(set_lease("a", false), "ERRNO");
  EXPECT_EQ(set_lease("b", true), "granted");

  store.LoseFile("f");
  reset_for_rebuild("c");
  EXPECT_EQ(set_lease("b", true), "LOST_LOCK");
  EXPECT_EQ(set_lease("c", true), "granted");

  store.LoseUnsyncedWrites();
  EXPECT_EQ(set_lease("c", true), "LOST_LOCK");
  EXPECT_EQ(set_lease("a", false), "granted");
}

// A write-out that fails part-way (one object's file cannot be written)
// leaves on disk what it wrote of the others. Once the unsynced writes are
// lost, the running store reads what a restarted one reads: an object
// that was not out before is still not, whatever its file got, and the
// commit ids are the ones the disk holds.
// A write-out that the disk refuses answers with the object's file named
// (its path is made only then).
TEST(DataStoreTest, AFailedWriteOutNamesTheObjectsFile) {
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full to write to";
  }
  ScopedTempDir dir;
  DataStore store(dir.path());
  const auto write_and_sync = [&](int64_t object) {
    osd::StorageServiceRequest r = RequestOn("f");
    r.mutable_write_request()->set_object_number(object);
    r.mutable_write_request()->add_block_metadata()->set_block_number(0);
    r.mutable_write_request()->set_sync(true);
    store.Write(r, Bytes(kBlock, 9));
  };
  write_and_sync(0);
  const std::string object_file = dir.path() + "/f/1.o";
  ASSERT_EQ(symlink("/dev/full", object_file.c_str()), 0);
  try {
    write_and_sync(1);
    ADD_FAILURE() << "the write-out to a full disk succeeded";
  } catch (const DataServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + object_file),
              std::string::npos)
        << e.what();
  }
}

TEST(DataStoreTest, AWriteOutThatFailsPartWayReadsAsARestartReadsIt) {
  ScopedTempDir dir;
  auto store = std::make_unique<DataStore>(dir.path());
  const auto request = [] { return RequestOn("f"); };
  const auto write = [&](int64_t object, int32_t block, uint32_t seed,
                         int64_t commit_id) {
    osd::StorageServiceRequest r = request();
    osd::WriteRequest* w = r.mutable_write_request();
    w->set_object_number(object);
    w->add_block_metadata()->set_block_number(block);
    w->mutable_write_ec_options()->set_object_commit_id(commit_id);
    store->Write(r, Bytes(kBlock, seed));
  };
  const auto sync = [&] {
    osd::StorageServiceRequest r = request();
    r.mutable_sync_file_request();
    store->SyncFile(r);
  };
  // Every object's blocks with their records, and the coded state.
  const auto everything = [&] {
    std::string all;
    for (int64_t object = 0; object < 3; ++object) {
      osd::StorageServiceRequest r = request();
      r.mutable_read_request()->set_object_number(object);
      r.mutable_read_request()->set_bytes_to_read(kObject);
      r.mutable_read_request()->set_include_block_versions(true);
      std::string data;
      all += store->Read(r, &data).ShortDebugString() + " data hash " +
             std::to_string(std::hash<std::string>{}(data)) + "\n";
    }
    osd::StorageServiceRequest r = request();
    r.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
    return all + store->GetEcState(r).ShortDebugString();
  };

  write(0, 0, 1, 1);
  sync();
  write(0, 1, 2, 2);  // out before: its file and header change
  write(1, 0, 3, 2);  // new: its file is made
  write(2, 0, 4, 2);  // new, and its file cannot be
  const std::string blocked = dir.path() + "/f/2.o";
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  EXPECT_THROW(sync(), DataServiceError);
  std::filesystem::remove(blocked);
  store->LoseUnsyncedWrites();
  // A later write to the object whose file was made, beyond its block,
  // brings that block within the size.
  write(1, 1, 5, 3);
  sync();
  const std::string running = everything();
  store = std::make_unique<DataStore>(dir.path());
  EXPECT_EQ(everything(), running);
  // The block of the lost write reads as never written.
  osd::StorageServiceRequest r = request();
  r.mutable_read_request()->set_object_number(1);
  r.mutable_read_request()->set_bytes_to_read(kBlock);
  std::string data;
  const osd::StorageServiceResponse first = store->Read(r, &data);
  ASSERT_EQ(first.read_response().block_metadata_size(), 1);
  EXPECT_TRUE(first.read_response().block_metadata(0).padding_block());
}

// Coded data past the stripe's last commit reaches the disk only once the
// stripe is durably dirty: a write-out that stops half-way (as a crash
// would) leaves no clean stripe whose objects carry later commit ids.
TEST(DataStoreTest, CodedDataGoesOutOnlyBehindADirtyStripe) {
  ScopedTempDir dir;
  auto store = std::make_unique<DataStore>(dir.path());
  const auto request = [] { return RequestOn("f"); };
  const auto write = [&](int64_t object, int64_t commit_id) {
    osd::StorageServiceRequest r = request();
    osd::WriteRequest* w = r.mutable_write_request();
    w->set_object_number(object);
    w->add_block_metadata()->set_block_number(0);
    w->mutable_write_ec_options()->set_object_commit_id(commit_id);
    store->Write(r, Bytes(kBlock, static_cast<uint32_t>(object + commit_id)));
  };
  const auto sync = [&] {
    osd::StorageServiceRequest r = request();
    r.mutable_sync_file_request();
    store->SyncFile(r);
  };
  write(0, 1);
  osd::StorageServiceRequest commit = request();
  commit.mutable_commit_ec_state_request()->set_commit_id(1);
  commit.mutable_commit_ec_state_request()->add_expected_object_commit_id(1);
  store->CommitEcState(commit);

  write(0, 2);
  write(1, 2);
  const std::string blocked = dir.path() + "/f/1.o";
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  EXPECT_THROW(sync(), DataServiceError);
  std::filesystem::remove(blocked);
  store = std::make_unique<DataStore>(dir.path());
  osd::StorageServiceRequest state = request();
  state.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  const osd::EcState ec =
      store->GetEcState(state).get_ec_state_response().ec_state();
  EXPECT_TRUE(ec.dirty()) << ec.ShortDebugString();
  EXPECT_EQ(ec.commit_id(), 1);
}

}  // namespace
}  // namespace data_service_test
}  // namespace varnelo::cluster
