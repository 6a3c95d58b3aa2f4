// Copyright the libvarnelo authors.

#include "cache/common/storage_io.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/openssl_aes_crypt.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_pool.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace storage_io_test {
namespace {

using Metadata = google::protobuf::RepeatedPtrField<osd::BlockMetadata>;

constexpr int32_t kBs = 4096;
constexpr int32_t kIeee = pbrpc::OnDiskFormat::CRC_32C;
constexpr int32_t kCastagnoli = pbrpc::OnDiskFormat::CRC_32_ISCSI;

std::string Pattern(int64_t size, int seed) {
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  }
  return data;
}

TEST(BlockCrc, KnownAnswersOfBothMethods) {
  // The standard check value of each CRC over "123456789".
  EXPECT_EQ(ComputeBlockCrc(kIeee, "123456789", 9, 0), 0xCBF43926u);
  EXPECT_EQ(ComputeBlockCrc(kCastagnoli, "123456789", 9, 0), 0xE3069283u);
  // Zero padding counts as zero bytes after the data.
  const std::string padded("abc\0\0\0\0\0", 8);
  EXPECT_EQ(ComputeBlockCrc(kIeee, "abc", 3, 5),
            ComputeBlockCrc(kIeee, padded.data(), 8, 0));
  EXPECT_EQ(ComputeBlockCrc(kCastagnoli, "abc", 3, 5),
            ComputeBlockCrc(kCastagnoli, padded.data(), 8, 0));
  const std::string zeros(kBs, '\0');
  EXPECT_EQ(ComputeZeroBlockCrc(kIeee, kBs), Crc32(zeros.data(), kBs));
  EXPECT_EQ(ComputeZeroBlockCrc(kCastagnoli, 512),
            ComputeBlockCrc(kCastagnoli, zeros.data(), 512, 0));
}

TEST(BlockCrc, UnsupportedMethodsThrow) {
  try {
    ComputeBlockCrc(pbrpc::OnDiskFormat::NO_CRC, "x", 1, 0);
    FAIL();
  } catch (const VarneloException& e) {
    EXPECT_STREQ(e.what(), "Unsupported CRC method NO_CRC");
  }
  EXPECT_THROW(ComputeBlockCrc(77, "x", 1, 0), VarneloException);
}

// The file's settings as the cache configuration gives them.
struct FileSettings {
  bool encrypted = false;
  bool persistent_block_length = false;
  bool verify_crc = true;
  bool compute_crc = true;
  int32_t crc_method = kIeee;
};

class StorageIoTest : public ::testing::Test {
 protected:
  void Configure(const FileSettings& settings) {
    configuration_ = MakeConfiguration(settings);
    io_ = std::make_unique<StorageIo>(kBs, configuration_.get());
    write_io_ = std::make_unique<StorageWriteIo>(kBs, configuration_.get());
  }

  static std::unique_ptr<CacheConfiguration> MakeConfiguration(
      const FileSettings& settings) {
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_computation_before_write(
        settings.compute_crc);
    policy.set_enable_client_checksum_verification_after_read(
        settings.verify_crc);
    auto configuration = std::make_unique<CacheConfiguration>(
        policy, false, 0, settings.encrypted);
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(kBs);
    format.set_crc_method(
        static_cast<pbrpc::OnDiskFormat::CrcMethod>(settings.crc_method));
    format.set_persistent_format(settings.persistent_block_length ||
                                         settings.encrypted
                                     ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                     : pbrpc::V2_METADATA_HEADER_4K);
    configuration->SetOnDiskFormat(format);
    return configuration;
  }

  // A response of `blocks` (number, data of at most one block) with
  // correct CRCs, the data slots one after the other.
  struct Response {
    BufferView data;
    Metadata metadata;
  };
  Response MakeResponse(
      const std::vector<std::pair<int32_t, std::string>>& blocks) {
    std::string all;
    Response response;
    for (const auto& [n, bytes] : blocks) {
      osd::BlockMetadata* md = response.metadata.Add();
      md->set_block_number(n);
      md->set_crc(static_cast<int32_t>(ComputeBlockCrc(
          kIeee, bytes.data(), static_cast<int32_t>(bytes.size()),
          kBs - static_cast<int32_t>(bytes.size()))));
      all += bytes;
    }
    response.data = GetBufferPool()->AllocateView(all.size());
    if (!all.empty())
      std::memcpy(response.data.memory(), all.data(), all.size());
    return response;
  }

  int64_t Read(const Response& response, int64_t read_offset,
               BufferView* destination, std::string* error = nullptr,
               const std::vector<int32_t>* expected = nullptr,
               const BlockMarkerView* skip = nullptr) {
    DirectReadTarget target(kBs, read_offset, destination);
    return io_->Process(response.data, response.metadata, expected, &target,
                        false, skip, error);
  }

  ScopedGlobalBufferPool pool_;
  std::unique_ptr<CacheConfiguration> configuration_;
  std::unique_ptr<StorageIo> io_;
  std::unique_ptr<StorageWriteIo> write_io_;
};

TEST_F(StorageIoTest, BlocksLandInTheTarget) {
  Configure({});
  const std::string data = Pattern(3 * kBs, 1);
  Response response = MakeResponse({{0, data.substr(0, kBs)},
                                    {1, data.substr(kBs, kBs)},
                                    {2, data.substr(2 * kBs, kBs)}});
  BufferView destination = GetBufferPool()->AllocateView(3 * kBs);
  EXPECT_EQ(Read(response, 0, &destination), 3 * kBs);
  EXPECT_EQ(std::string(destination.memory(), 3 * kBs), data);

  // From the middle of block 0 to the middle of block 2.
  BufferView middle = GetBufferPool()->AllocateView(2 * kBs);
  EXPECT_EQ(Read(response, kBs / 2, &middle), 2 * kBs);
  EXPECT_EQ(std::string(middle.memory(), 2 * kBs),
            data.substr(kBs / 2, 2 * kBs));
}

TEST_F(StorageIoTest, ShortLastSlotIsPaddedWithZeros) {
  Configure({});
  const std::string tail = Pattern(100, 2);
  Response response = MakeResponse({{0, Pattern(kBs, 3)}, {1, tail}});
  BufferView destination = GetBufferPool()->AllocateView(2 * kBs);
  std::memset(destination.memory(), 'x', 2 * kBs);
  EXPECT_EQ(Read(response, 0, &destination), kBs + 100);
  EXPECT_EQ(std::string(destination.memory() + kBs, kBs),
            tail + std::string(kBs - 100, '\0'));
}

TEST_F(StorageIoTest, PaddingAndDeallocatedBlocksReadAsZeros) {
  Configure({});
  const std::string zeros(kBs, '\0');
  Response response =
      MakeResponse({{0, Pattern(kBs, 4)}, {1, zeros}, {2, zeros}});
  // Block 1 is padding with a CRC nobody checks; block 2 is deallocated
  // and its CRC is checked (it is the zero block's).
  response.metadata.Mutable(1)->set_padding_block(true);
  response.metadata.Mutable(1)->set_crc(12345);
  response.metadata.Mutable(2)->set_deallocated(true);
  std::memset(response.data.memory() + kBs, 'p',
              2 * kBs);  // not zeros on the wire
  response.metadata.Mutable(2)->set_crc(static_cast<int32_t>(
      ComputeBlockCrc(kIeee, response.data.memory() + 2 * kBs, kBs, 0)));
  BufferView destination = GetBufferPool()->AllocateView(3 * kBs);
  EXPECT_EQ(Read(response, 0, &destination), 3 * kBs);
  EXPECT_EQ(std::string(destination.memory() + kBs, 2 * kBs),
            std::string(2 * kBs, '\0'));

  response.metadata.Mutable(2)->set_crc(1);
  std::string error;
  EXPECT_EQ(Read(response, 0, &destination, &error), -1);
  EXPECT_EQ(error.rfind("CRC mismatch of read data, block 2 block length 4096 "
                        "expected (int32) 1 actual (int32) ",
                        0),
            0u)
      << error;
}

TEST_F(StorageIoTest, CorruptedBlockIsNeverReturnedAsData) {
  Configure({});
  const std::string good = Pattern(kBs, 6);
  Response response = MakeResponse({{0, Pattern(kBs, 5)}, {1, good}});
  response.data.memory()[kBs + 17] ^= 0x01;
  BufferView destination = GetBufferPool()->AllocateView(2 * kBs);
  std::string error;
  EXPECT_EQ(Read(response, 0, &destination, &error), -1);
  EXPECT_NE(error.find("block 1 "), std::string::npos) << error;

  // The same with CRC-32C, the iSCSI method.
  FileSettings castagnoli;
  castagnoli.crc_method = kCastagnoli;
  Configure(castagnoli);
  response.metadata.Mutable(0)->set_crc(static_cast<int32_t>(
      ComputeBlockCrc(kCastagnoli, response.data.memory(), kBs, 0)));
  response.metadata.Mutable(1)->set_crc(
      static_cast<int32_t>(ComputeBlockCrc(kCastagnoli, good.data(), kBs, 0)));
  EXPECT_EQ(Read(response, 0, &destination), -1);

  // Without verification the damaged bytes pass, as asked.
  FileSettings unchecked;
  unchecked.verify_crc = false;
  Configure(unchecked);
  EXPECT_EQ(Read(response, 0, &destination), 2 * kBs);
}

TEST_F(StorageIoTest, ExpectedListAndTargetChooseTheBlocks) {
  Configure({});
  const std::string data = Pattern(4 * kBs, 7);
  Response response = MakeResponse({{0, data.substr(0, kBs)},
                                    {1, data.substr(kBs, kBs)},
                                    {2, data.substr(2 * kBs, kBs)},
                                    {3, data.substr(3 * kBs, kBs)}});
  // Blocks 1 and 2 only, and the list ends before the response: block 3's
  // damage is never looked at.
  response.data.memory()[3 * kBs] ^= 0x40;
  BufferView destination = GetBufferPool()->AllocateView(4 * kBs);
  std::memset(destination.memory(), 'x', 4 * kBs);
  const std::vector<int32_t> expected = {1, 2};
  EXPECT_EQ(Read(response, 0, &destination, nullptr, &expected), 2 * kBs);
  EXPECT_EQ(std::string(destination.memory(), kBs), std::string(kBs, 'x'));
  EXPECT_EQ(std::string(destination.memory() + kBs, 2 * kBs),
            data.substr(kBs, 2 * kBs));

  // A target that wants only block 2: nothing else copied, checked or
  // counted (block 3 is still damaged).
  BufferView one_block = GetBufferPool()->AllocateView(kBs - 1);
  EXPECT_EQ(Read(response, 2 * kBs, &one_block), kBs - 1);
  EXPECT_EQ(std::string(one_block.memory(), kBs - 1),
            data.substr(2 * kBs, kBs - 1));
}

TEST_F(StorageIoTest, SkipMarkerKeepsNewerData) {
  Configure({});
  Response response =
      MakeResponse({{0, Pattern(kBs, 8)}, {1, Pattern(kBs, 9)}});
  response.metadata.Mutable(1)->set_crc(0);  // wrong, but never checked
  BufferView destination = GetBufferPool()->AllocateView(2 * kBs);
  std::memset(destination.memory(), 'n', 2 * kBs);
  BlockMarker already_read(2 * kBs, kBs);
  already_read.SetMarkerForRange(Range(kBs, kBs));
  const BlockMarkerView skip = already_read.CreateView(Range(0, 2 * kBs));
  EXPECT_EQ(Read(response, 0, &destination, nullptr, nullptr, &skip), 2 * kBs);
  EXPECT_EQ(std::string(destination.memory() + kBs, kBs),
            std::string(kBs, 'n'));
}

TEST_F(StorageIoTest, PersistentBlockLengthCountsTheStoredLength) {
  FileSettings settings;
  settings.persistent_block_length = true;
  Configure(settings);
  const std::string last = Pattern(100, 10) + std::string(kBs - 100, '\0');
  Response response = MakeResponse({{0, Pattern(kBs, 11)}, {1, last}});
  response.metadata.Mutable(1)->set_block_length(100);
  BufferView destination = GetBufferPool()->AllocateView(2 * kBs);
  EXPECT_EQ(Read(response, 0, &destination), kBs + 100);
  // A read from byte 50 of the last block received 50 valid bytes.
  BufferView tail = GetBufferPool()->AllocateView(kBs - 50);
  EXPECT_EQ(Read(response, kBs + 50, &tail), 50);
}

// Answers that no sound data service sends: each fails the call with a
// text; none ends the process or reads or writes outside the buffers.
TEST_F(StorageIoTest, HostileAnswersFailTheCall) {
  struct Case {
    const char* name;
    std::function<void(Response*)> spoil;
    FileSettings settings;
    const char* error;
  };
  FileSettings persistent;
  persistent.persistent_block_length = true;
  const Case kCases[] = {
      {"blocks out of order",
       [](Response* r) {
         r->metadata.Mutable(1)->set_block_number(5);
         r->metadata.Mutable(2)->set_block_number(3);
       },
       {},
       "Unexpected out-of-order block 3 after 5"},
      {"the same block twice",
       [](Response* r) { r->metadata.Mutable(1)->set_block_number(0); },
       {},
       "Unexpected out-of-order block 0"},
      {"negative block number",
       [](Response* r) { r->metadata.Mutable(0)->set_block_number(-3); },
       {},
       "Unexpected out-of-order block -3"},
      {"block beyond 2^31 bytes",
       [](Response* r) { r->metadata.Mutable(2)->set_block_number(524288); },
       {},
       "Block number 524288 of block size 4096 lies beyond any object"},
      {"block whose 32-bit offset wraps",
       [](Response* r) {
         r->metadata.Mutable(2)->set_block_number(0x7FFFFFFF);
       },
       {},
       "lies beyond any object"},
      {"data truncated inside a middle slot",
       [](Response* r) { r->data = r->data.CreateView(Range(0, kBs + 10)); },
       {},
       "Read data of 4106 bytes ends inside the slot of block 1"},
      {"no data at all",
       [](Response* r) { r->data = BufferView(); },
       {},
       "Read data of 0 bytes ends inside the slot of block 0"},
      {"negative stored length",
       [](Response* r) { r->metadata.Mutable(2)->set_block_length(-1); },
       persistent, "Block 2 has a stored length of -1"},
      {"stored length past the block",
       [](Response* r) { r->metadata.Mutable(2)->set_block_length(kBs + 1); },
       persistent, "has a stored length of 4097"},
      {"last block without stored length",
       [](Response* r) { r->metadata.Mutable(2)->clear_block_length(); },
       persistent, "Last block 2 carries no stored length"},
      {"damaged data",
       [](Response* r) { r->data.memory()[5] ^= 0x10; },
       {},
       "CRC mismatch of read data, block 0"},
      {"damaged CRC",
       [](Response* r) { r->metadata.Mutable(2)->set_crc(42); },
       {},
       "CRC mismatch of read data, block 2"},
      {"short last slot",
       [](Response* r) { r->data = r->data.CreateView(Range(0, 2 * kBs + 7)); },
       {},
       "CRC mismatch of read data, block 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Configure(c.settings);
    Response response = MakeResponse(
        {{0, Pattern(kBs, 12)}, {1, Pattern(kBs, 13)}, {2, Pattern(kBs, 14)}});
    for (osd::BlockMetadata& md : response.metadata) md.set_block_length(kBs);
    c.spoil(&response);
    BufferView destination = GetBufferPool()->AllocateView(3 * kBs);
    std::string error;
    EXPECT_EQ(Read(response, 0, &destination, &error), -1);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(StorageIoTest, MoreDataThanTheReadAskedForIsRejected) {
  Configure({});
  Response response =
      MakeResponse({{0, Pattern(kBs, 15)}, {1, Pattern(kBs, 16)}});
  // A cached object's target takes whole blocks; the skip marker covers
  // the one block the read asked for.
  BufferView object = GetBufferPool()->AllocateView(2 * kBs);
  DirectReadTarget target(kBs, 0, &object);
  BlockMarker read_blocks(kBs, kBs);
  const BlockMarkerView skip = read_blocks.CreateView(Range(0, kBs));
  std::string error;
  EXPECT_EQ(io_->Process(response.data, response.metadata, nullptr, &target,
                         false, &skip, &error),
            -1);
  EXPECT_NE(error.find("reaches past the read's 4096 bytes"), std::string::npos)
      << error;
}

TEST_F(StorageIoTest, EncryptedBlocksDecryptIntoTheRead) {
  FileSettings settings;
  settings.encrypted = true;
  Configure(settings);
  ASSERT_TRUE(configuration_->is_file_encrypted());
  OpenSslAesCrypt crypto(GenerateRandomKeyForTesting(64), pbrpc::AES_XTS_256);
  // Object 0's blocks 0..2 as the data service stores them: ciphertext,
  // CRCs over the ciphertext.
  const std::string plain = Pattern(3 * kBs, 17);
  BufferView stored = GetBufferPool()->AllocateViewWithOperations(
      3 * kBs,
      std::make_unique<EncryptDecryptBufferOperations>(0, 0, kBs, &crypto));
  stored.CopyIn(Range(0, 3 * kBs), plain.data());
  Response response =
      MakeResponse({{0, std::string(stored.memory(), kBs)},
                    {1, std::string(stored.memory() + kBs, kBs)},
                    {2, std::string(stored.memory() + 2 * kBs, kBs)}});
  response.metadata.Mutable(2)->set_block_length(kBs);

  // A direct read from byte 100 of block 0 into a plaintext buffer.
  BufferView destination = GetBufferPool()->AllocateViewWithOperations(
      3 * kBs - 200,
      std::make_unique<DecryptRpcBufferOperations>(100, 0, kBs, &crypto));
  EXPECT_EQ(Read(response, 100, &destination), 3 * kBs - 200);
  EXPECT_EQ(std::string(destination.memory(), 3 * kBs - 200),
            plain.substr(100, 3 * kBs - 200));

  // A cut encrypted slot cannot be decrypted: rejected, not read past.
  response.data = response.data.CreateView(Range(0, 2 * kBs + 100));
  std::string error;
  EXPECT_EQ(Read(response, 100, &destination, &error), -1);
  EXPECT_NE(error.find("Encrypted block 2 arrived with 100 of 4096 bytes"),
            std::string::npos)
      << error;
}

// ---------------------------------------------------------------- writes ---

// Direct writes send unaligned data as it is while the tunable allows it;
// with it off they send whole blocks like the cache.
class ScopedUnalignedDirectIo {
 public:
  explicit ScopedUnalignedDirectIo(bool enabled)
      : saved_(enable_unaligned_direct_io.Get()) {
    SetGlobalConstantFromString("enable-unaligned-direct-io",
                                enabled ? "true" : "false");
  }
  ~ScopedUnalignedDirectIo() {
    SetGlobalConstantFromString("enable-unaligned-direct-io",
                                saved_ ? "true" : "false");
  }

 private:
  const bool saved_;
};

// A source over one buffer that holds data for the listed blocks only, as
// a cached object holds its dirty blocks.
class BlocksSource : public WriteFromCacheSource {
 public:
  BlocksSource(BufferView data, std::vector<int32_t> blocks)
      : data_(std::move(data)), blocks_(std::move(blocks)) {}
  BufferView GetBlockDataForWrite(int32_t block_no) override {
    for (int32_t b : blocks_) {
      if (b == block_no) return data_.CreateView(Range(b * int64_t{kBs}, kBs));
    }
    return BufferView();
  }
  int64_t offset_in_first_block() override { return 0; }
  bool allows_unaligned_write() override { return false; }

 private:
  BufferView data_;
  std::vector<int32_t> blocks_;
};

TEST_F(StorageIoTest, AlignedWriteOfOneAndAHalfBlocks) {
  Configure({});
  ScopedUnalignedDirectIo whole_blocks(false);
  const std::string data = Pattern(kBs + kBs / 2, 18);
  DirectWriteSource source(kBs, 4, 0, data.size(), data.data(), false);
  auto request = write_io_->CreateWriteRequest(data.size(), &source, nullptr);
  EXPECT_EQ(request->block_count(), 2);
  request->Process(4);
  ASSERT_EQ(request->entries_added(), 2);
  const Metadata& md = *request->block_metadata();
  EXPECT_EQ(md.Get(0).block_number(), 4);
  EXPECT_EQ(md.Get(1).block_number(), 5);
  EXPECT_EQ(static_cast<uint32_t>(md.Get(1).crc()),
            ComputeBlockCrc(kIeee, data.data() + kBs, kBs / 2, kBs / 2));
  EXPECT_FALSE(md.Get(0).has_block_offset());
  // One contiguous view of the caller's bytes, half a block at its end.
  ASSERT_EQ(request->data_views().size(), 1u);
  EXPECT_EQ(request->data_views()[0].memory(), data.data());
  EXPECT_EQ(request->data_views()[0].size(), kBs + kBs / 2);

  // The entries live on the request's arena, so that a message made there
  // takes them over as they are instead of copying each onto the heap.
  EXPECT_EQ(md.GetArena(), request->arena());
  auto* message = google::protobuf::Arena::CreateMessage<osd::WriteRequest>(
      request->arena());
  const osd::BlockMetadata* first = &md.Get(0);
  message->mutable_block_metadata()->Swap(request->block_metadata());
  ASSERT_EQ(message->block_metadata_size(), 2);
  EXPECT_EQ(&message->block_metadata(0), first);
}

TEST_F(StorageIoTest, UnalignedDirectWriteSendsOnlyItsBytes) {
  Configure({});
  ScopedUnalignedDirectIo unaligned(true);
  const std::string data = Pattern(50, 19);
  const int64_t before = GetStorageMetrics().unaligned_write.Get();
  DirectWriteSource source(kBs, 3, 100, 50, data.data(), false);
  auto request = write_io_->CreateWriteRequest(50, &source, nullptr);
  request->Process(3);
  ASSERT_EQ(request->entries_added(), 1);
  const osd::BlockMetadata& md = request->block_metadata()->Get(0);
  EXPECT_EQ(md.block_number(), 3);
  EXPECT_EQ(md.block_offset(), 100);
  EXPECT_EQ(static_cast<uint32_t>(md.crc()),
            ComputeBlockCrc(kIeee, data.data(), 50, 0));
  ASSERT_EQ(request->data_views().size(), 1u);
  EXPECT_EQ(request->data_views()[0].size(), 50);
  EXPECT_EQ(GetStorageMetrics().unaligned_write.Get(), before + 1);
}

TEST_F(StorageIoTest, SourceWithGapsSendsSeparateViews) {
  Configure({});
  BufferView object = GetBufferPool()->AllocateView(6 * kBs);
  std::memcpy(object.memory(), Pattern(6 * kBs, 20).data(), 6 * kBs);
  BlocksSource source(object, {0, 1, 3, 5});
  auto request = write_io_->CreateWriteRequest(6 * kBs, &source, nullptr);
  request->Process(0);
  EXPECT_EQ(request->entries_added(), 4);
  ASSERT_EQ(request->data_views().size(), 3u);
  EXPECT_EQ(request->data_views()[0].size(), 2 * kBs);
  EXPECT_EQ(request->data_views()[1].memory(), object.memory() + 3 * kBs);
  EXPECT_EQ(request->data_views()[2].memory(), object.memory() + 5 * kBs);

  FileSettings no_crc;
  no_crc.compute_crc = false;
  Configure(no_crc);
  auto unchecked = write_io_->CreateWriteRequest(6 * kBs, &source, nullptr);
  unchecked->Process(0);
  EXPECT_FALSE(unchecked->block_metadata()->Get(0).has_crc());
}

TEST_F(StorageIoTest, PersistentBlockLengthWritesWholeBlocks) {
  FileSettings settings;
  settings.persistent_block_length = true;
  Configure(settings);
  BufferView object = GetBufferPool()->AllocateView(2 * kBs);
  std::memset(object.memory(), 0, 2 * kBs);
  std::memcpy(object.memory(), Pattern(kBs + 100, 21).data(), kBs + 100);
  BlocksSource source(object, {0, 1});
  auto request = write_io_->CreateWriteRequest(kBs + 100, &source, nullptr);
  request->Process(0);
  ASSERT_EQ(request->entries_added(), 2);
  const osd::BlockMetadata& last = request->block_metadata()->Get(1);
  EXPECT_EQ(last.block_length(), 100);
  EXPECT_EQ(static_cast<uint32_t>(last.crc()),
            ComputeBlockCrc(kIeee, object.memory() + kBs, kBs, 0));
  EXPECT_EQ(request->data_views()[0].size(), 2 * kBs);
}

TEST_F(StorageIoTest, DeallocationStopsBeforeAPartialBlock) {
  Configure({});
  DirectWriteSource source(kBs, 2, 0, 3 * kBs, nullptr, true);
  auto request = write_io_->CreateWriteRequest(3 * kBs, &source, nullptr);
  // Blocks 2, 3 and 4; the end offset lies in the middle of block 4.
  request->AddDeallocatedBlocks(2, 4 * kBs + 10);
  ASSERT_EQ(request->entries_added(), 2);
  for (const osd::BlockMetadata& md : *request->block_metadata()) {
    EXPECT_TRUE(md.deallocated());
    EXPECT_EQ(static_cast<uint32_t>(md.crc()), ComputeZeroBlockCrc(kIeee, kBs));
  }
  EXPECT_TRUE(request->data_views().empty());
}

TEST_F(StorageIoTest, FileWithoutChecksumsStaysWritable) {
  FileSettings settings;
  settings.crc_method = pbrpc::OnDiskFormat::NO_CRC;
  Configure(settings);
  EXPECT_EQ(write_io_->zero_block_crc(), 0u);
  const std::string data = Pattern(kBs, 22);
  DirectWriteSource source(kBs, 0, 0, kBs, data.data(), false);
  auto request = write_io_->CreateWriteRequest(kBs, &source, nullptr);
  request->Process(0);
  EXPECT_EQ(request->entries_added(), 1);
  EXPECT_FALSE(request->block_metadata()->Get(0).has_crc());
}

// What the write step builds, the read step takes back: the data services
// store the slots and metadata as sent.
TEST_F(StorageIoTest, WriteThenReadRoundTrip) {
  for (int32_t method : {kIeee, kCastagnoli}) {
    SCOPED_TRACE(method);
    FileSettings settings;
    settings.crc_method = method;
    Configure(settings);
    ScopedUnalignedDirectIo whole_blocks(false);
    const std::string data = Pattern(3 * kBs + 123, 23);
    DirectWriteSource source(kBs, 0, 0, data.size(), data.data(), false);
    auto request = write_io_->CreateWriteRequest(data.size(), &source, nullptr);
    request->Process(0);
    ASSERT_EQ(request->data_views().size(), 1u);
    BufferView destination = GetBufferPool()->AllocateView(data.size());
    DirectReadTarget target(kBs, 0, &destination);
    EXPECT_EQ(io_->Process(request->data_views()[0], *request->block_metadata(),
                           nullptr, &target, false, nullptr, nullptr),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(std::string(destination.memory(), data.size()), data);
  }
}

TEST_F(StorageIoTest, DirectTargetWindows) {
  BufferView destination = GetBufferPool()->AllocateView(2 * kBs);
  // A read of two blocks from byte 1000 of block 1.
  DirectReadTarget target(kBs, kBs + 1000, &destination);
  struct Case {
    int32_t block_no;
    bool has_view;
    int64_t view_offset;
    int64_t length;
    int64_t offset_in_block;
  };
  const Case kCases[] = {
      {0, false, 0, 0, 0},           {1, true, 0, kBs - 1000, 1000},
      {2, true, kBs - 1000, kBs, 0}, {3, true, 2 * kBs - 1000, 1000, 0},
      {4, false, 0, 0, 0},           {-1, false, 0, 0, 0},
      {0x7FFFFFFF, false, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.block_no);
    int64_t offset_in_block = 0;
    BufferView view = target.GetBlockDataForRead(c.block_no, &offset_in_block);
    ASSERT_EQ(view.HasBuffer(), c.has_view);
    if (!c.has_view) continue;
    EXPECT_EQ(view.memory() - destination.memory(), c.view_offset);
    EXPECT_EQ(view.size(), c.length);
    EXPECT_EQ(offset_in_block, c.offset_in_block);
  }
}

}  // namespace
}  // namespace storage_io_test
}  // namespace varnelo
