// Copyright the libvarnelo authors.

#include "cache/common/quorum_read_handler.h"

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/openssl_aes_crypt.h"
#include "cache/common/cache_metrics.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_registry.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace quorum_read_handler_test {
namespace {

constexpr int32_t kBs = 4096;
constexpr int64_t kObjectSize = 64 * kBs;
const std::string kFile = "volume-uuid:9#0,0";

// Appends instead of "literal" + std::string, which GCC 12's release
// build reports as an overlapping copy.
std::string Join(std::string head, const std::string& tail) {
  head += tail;
  return head;
}

std::string Target(int device) {
  return Join("storage_device:", std::to_string(device));
}

std::string Pattern(int64_t size, int seed) {
  std::string data(size, '\0');
  for (int64_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 13 + seed) % 253);
  }
  return data;
}

// The stripe's file with its on-disk format, as the stripe's storage file
// would fill in every request; the device follows the attempt's target.
class Factory : public EncryptedBufferOperationFactory {
 public:
  explicit Factory(BlockCrypto* crypto) : crypto_(crypto) {}
  std::unique_ptr<EncryptDecryptBufferOperations>
  CreateEncryptDecryptOperations(int64_t object_no, int32_t block_no,
                                 int64_t start_offset) override {
    return std::make_unique<EncryptDecryptBufferOperations>(
        start_offset,
        static_cast<int32_t>(object_no * (kObjectSize / kBs) + block_no), kBs,
        crypto_);
  }
  std::unique_ptr<DecryptRpcBufferOperations> CreateDecryptRpcOperations(
      int64_t object_no, int32_t block_no, int64_t start_offset) override {
    return std::make_unique<DecryptRpcBufferOperations>(
        start_offset,
        static_cast<int32_t>(object_no * (kObjectSize / kBs) + block_no), kBs,
        crypto_);
  }

 private:
  BlockCrypto* crypto_;
};

// Three replicas of one stripe on the test data service, in process on
// loopback, found through the test registry.
class QuorumReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int device = 1; device <= 3; ++device) {
      // Replicas share their data unless a test wants them apart.
      data_.AddDevice(device, Join(dir_.path() + "/",
                                   separate_replicas_ ? std::to_string(device)
                                                      : std::string("shared")));
    }
    peer_.Start();
    for (int device = 1; device <= 3; ++device) {
      registry_.AddEndpoint(Target(device), "127.0.0.1", peer_.tcp_port());
    }
    RPCOptions options;
    options.max_attempts = 1;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    channels_ = RpcChannelFactory::CreateWithTargetResolver(
        "client", {Join("127.0.0.1:", std::to_string(peer_.tcp_port()))},
        {5, 600}, options, std::make_shared<rpc::SSLOptions>(), true);
    channels_->Start();
    format_.set_block_size_bytes(kBs);
    format_.set_object_size_bytes(kObjectSize);
    format_.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
    format_.set_persistent_format(pbrpc::V2_METADATA_HEADER_4K);
    stub_ =
        MakeStub({"storage_device:1", "storage_device:2", "storage_device:3"});
    Configure(false);
  }

  void TearDown() override {
    stub_.reset();
    channels_->Stop();
    peer_.Stop();
  }

  // A stub over the targets; `device_of` maps a target to the device its
  // requests name (the default: the target's own number).
  std::unique_ptr<osd::StorageService> MakeStub(
      const std::vector<std::string>& targets,
      std::function<int64_t(const std::string&)> device_of = nullptr) {
    std::unique_ptr<RpcChannel> channel = channels_->CreateChannel(targets);
    const pbrpc::OnDiskFormat format = format_;
    channel->SetPrepareCallback(
        [format, device_of](google::protobuf::Message* message,
                            const std::string& target,
                            pbrpc::RPCHeader_ErrorResponse*) {
          auto* request = static_cast<osd::StorageServiceRequest*>(message);
          request->set_storage_file_id(kFile);
          *request->mutable_on_disk_format() = format;
          request->set_device_id(
              device_of ? device_of(target)
                        : std::stoll(target.substr(target.find(':') + 1)));
        });
    return std::make_unique<osd::StorageService>(channel.release());
  }

  void Configure(bool encrypted) {
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_computation_before_write(true);
    policy.set_enable_client_checksum_verification_after_read(true);
    configuration_ =
        std::make_unique<CacheConfiguration>(policy, false, 1 << 20, encrypted);
    pbrpc::OnDiskFormat format = format_;
    if (encrypted)
      format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
    configuration_->SetOnDiskFormat(format);
    storage_io_ = std::make_unique<StorageIo>(kBs, configuration_.get());
  }

  // Writes `data` at the start of object 0 through device `device`, the
  // blocks built by the write step (whole blocks, padded).
  void WriteObjectZero(const std::string& data, int device = 1) {
    std::unique_ptr<osd::StorageService> stub = MakeStub({Target(device)});
    StorageWriteIo write_io(kBs, configuration_.get());
    BufferView source_data =
        GetBufferPool()->AllocateView((data.size() + kBs - 1) / kBs * kBs);
    std::memset(source_data.memory(), 0, source_data.size());
    class WholeBlocks : public WriteFromCacheSource {
     public:
      explicit WholeBlocks(BufferView view) : view_(std::move(view)) {}
      BufferView GetBlockDataForWrite(int32_t block_no) override {
        return view_.CreateView(Range(int64_t{block_no} * kBs, kBs));
      }
      int64_t offset_in_first_block() override { return 0; }
      bool allows_unaligned_write() override { return false; }

     private:
      BufferView view_;
    };
    if (configuration_->is_file_encrypted()) {
      BufferView ciphertext = GetBufferPool()->AllocateViewWithOperations(
          source_data.size(), factory_.CreateEncryptDecryptOperations(0, 0, 0));
      ciphertext.CopyIn(Range(0, data.size()), data.data());
      ciphertext.FillRange(
          Range(data.size(), source_data.size() - data.size()));
      source_data = ciphertext;
    } else {
      std::memcpy(source_data.memory(), data.data(), data.size());
    }
    WholeBlocks source(source_data);
    auto write = write_io.CreateWriteRequest(data.size(), &source, nullptr);
    write->Process(0);
    osd::StorageServiceRequest request;
    osd::WriteRequest* write_request = request.mutable_write_request();
    write_request->set_object_number(0);
    write_request->mutable_block_metadata()->CopyFrom(*write->block_metadata());
    osd::StorageServiceResponse response;
    RpcControl control;
    stub->write(&control, &request, &response, write->data_views());
    control.Wait();
  }

  bool separate_replicas_ = false;
  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::TestRegistry registry_{&peer_};
  cluster::DataService data_{&peer_};
  std::unique_ptr<RpcChannelFactory> channels_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<osd::StorageService> stub_;
  std::unique_ptr<CacheConfiguration> configuration_;
  std::unique_ptr<StorageIo> storage_io_;
  OpenSslAesCrypt crypto_{GenerateRandomKeyForTesting(64), pbrpc::AES_XTS_256};
  Factory factory_{&crypto_};
};

TEST_F(QuorumReadTest, AgreeingReplicasGiveDataAndSize) {
  const std::string data = Pattern(10000, 1);
  WriteObjectZero(data);
  const int64_t read_bytes = GetStorageMetrics().quorum_read_bytes.Get();
  QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                            configuration_.get(), storage_io_.get(), &factory_);
  ASSERT_TRUE(handler.DoRead(65536, 65536));
  EXPECT_EQ(handler.result(), 10000);
  EXPECT_EQ(std::string(handler.data().memory(), 10000), data);
  EXPECT_EQ(handler.file_size_update().size_in_bytes(), 10000);
  EXPECT_FALSE(handler.file_size_update().has_allocated_size_in_bytes());
  EXPECT_FALSE(handler.padding_blocks().IsAnyBlockMarked());
  EXPECT_GT(GetStorageMetrics().quorum_read_bytes.Get(), read_bytes);
  EXPECT_NE(handler.primary_index(), handler.secondary_index());
  // The secondary only asked for the version.
  int primaries = 0;
  for (const cluster::RecordedRequest& r : data_.recorded_requests()) {
    if (r.method != "inconsistentRead") continue;
    const osd::InconsistentReadRequest& read =
        r.request.inconsistent_read_request();
    if (read.read_only_object_version()) {
      EXPECT_EQ(read.bytes_to_read(), 0);
    } else {
      ++primaries;
      EXPECT_EQ(read.bytes_to_read(), 65536);
      // Less than the file's size at open: the replicas settle who leads.
      EXPECT_TRUE(read.trigger_primary_election());
    }
  }
  EXPECT_EQ(primaries, 1);
}

TEST_F(QuorumReadTest, EmptyObjectSucceedsWithNothingToCheck) {
  QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                            configuration_.get(), storage_io_.get(), &factory_);
  ASSERT_TRUE(handler.DoRead(65536, 65536));
  EXPECT_EQ(handler.result(), 0);
  EXPECT_EQ(handler.file_size_update().size_in_bytes(), 0);
}

TEST_F(QuorumReadTest, EncryptedFileIsDecrypted) {
  Configure(true);
  const std::string data = Pattern(3 * kBs, 2);
  WriteObjectZero(data);
  QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                            configuration_.get(), storage_io_.get(), &factory_);
  ASSERT_TRUE(handler.DoRead(65536, 65536));
  EXPECT_EQ(handler.result(), 3 * kBs);
  EXPECT_EQ(std::string(handler.data().memory(), 3 * kBs), data);
}

// Every handler draws its two replicas anew.
TEST_F(QuorumReadTest, ReplicaChoiceAdvances) {
  std::set<int> primaries;
  std::set<std::pair<int, int>> pairs;
  for (int i = 0; i < 30; ++i) {
    QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                              configuration_.get(), storage_io_.get(),
                              &factory_);
    primaries.insert(handler.primary_index());
    pairs.insert({handler.primary_index(), handler.secondary_index()});
  }
  EXPECT_EQ(primaries.size(), 3u);
  EXPECT_GT(pairs.size(), 3u);
}

// Faults of the data service, on every replica: each ends in a fallback.
TEST_F(QuorumReadTest, BadAnswersFallBack) {
  WriteObjectZero(Pattern(3 * kBs, 3));
  const char* kFaults[] = {
      "method=inconsistentRead corrupt_data=1",
      "method=inconsistentRead bad_crc=1",
      "method=inconsistentRead short_bytes=5000",
      "method=inconsistentRead error=IO_ERROR errno=EIO",
      "method=inconsistentRead count=1 error=ERRNO errno=EIO",
      // More blocks than asked of the primary, blocks of the secondary.
      "method=inconsistentRead empty_block_entries=1000",
  };
  for (const char* fault_words : kFaults) {
    SCOPED_TRACE(fault_words);
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault(fault_words, &fault, &error)) << error;
    data_.ClearFaults();
    data_.AddFault(fault);
    QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                              configuration_.get(), storage_io_.get(),
                              &factory_);
    EXPECT_FALSE(handler.DoRead(65536, 65536));
  }
  data_.ClearFaults();
  QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                            configuration_.get(), storage_io_.get(), &factory_);
  EXPECT_TRUE(handler.DoRead(65536, 65536));
}

TEST_F(QuorumReadTest, AnswersFromOneDeviceFallBack) {
  WriteObjectZero(Pattern(kBs, 4));
  std::unique_ptr<osd::StorageService> same_device =
      MakeStub({"storage_device:1", "storage_device:2", "storage_device:3"},
               [](const std::string&) { return int64_t{1}; });
  QuorumReadHandler handler(&kFile, same_device.get(), kObjectSize, kBs,
                            configuration_.get(), storage_io_.get(), &factory_);
  EXPECT_FALSE(handler.DoRead(65536, 65536));
}

class QuorumReadApartTest : public QuorumReadTest {
 protected:
  QuorumReadApartTest() { separate_replicas_ = true; }
};

TEST_F(QuorumReadApartTest, DisagreeingReplicasFallBack) {
  // Each replica holds a different size of the same version.
  WriteObjectZero(Pattern(kBs, 5), 1);
  WriteObjectZero(Pattern(2 * kBs, 5), 2);
  WriteObjectZero(Pattern(3 * kBs, 5), 3);
  QuorumReadHandler handler(&kFile, stub_.get(), kObjectSize, kBs,
                            configuration_.get(), storage_io_.get(), &factory_);
  EXPECT_FALSE(handler.DoRead(65536, 65536));
}

}  // namespace
}  // namespace quorum_read_handler_test
}  // namespace varnelo
