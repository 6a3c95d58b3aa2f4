// Copyright the libvarnelo authors.
//
// Storage files against the test cluster's data service, for the tests and
// benchmarks of the cache, the segments and the tools above them. Two
// halves, so that the client side also serves a data service that runs as
// a process of its own (ClusterProcess):
//
//  - LocalDataService: the data service on an RPC peer in this process
//    (its own framing code, on loopback) and a registry on the same peer
//    that resolves "storage_device:<id>" to it;
//  - StorageClient: what a file's storage files need of the client, the
//    way an open file has it: channels to the peer, the stubs' factory,
//    the credentials of an open, the on-disk format and the cache
//    configuration, and BaseFileFactory over them.
//
// StripeCache leaves the storage file out: one stripe's object cache over
// a stub of its own, for the tests of the cache and of what drives the
// cache directly (coded rows).
//
//   LocalDataService service;
//   service.AddDevice(1);
//   service.AddDevice(2);
//   StorageClient client(service.port());
//   client.Open(MakeLayout({{1}, {2}}));           // two stripes
//   std::unique_ptr<BaseFile> file(
//       client.Factory().CreateBaseFile("F#0,1", 0, 1, false, nullptr));
//
// Thread-safety: all belong to the test's thread; the library's threads
// use what they hand out (stubs, credentials, configuration, caches) as
// the library allows.

#ifndef VARNELO_CACHE_STORAGE_FILE_FIXTURE_FOR_TESTING_H_
#define VARNELO_CACHE_STORAGE_FILE_FIXTURE_FOR_TESTING_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/openssl_aes_crypt.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_sink.h"
#include "cache/common/read_result.h"
#include "cache/common/storage_io.h"
#include "cache/credentials_holder.h"
#include "cache/object_cache_io.h"
#include "cache/osd_client_factory.h"
#include "data/STORAGESERVICE.stub.h"
#include "data_service.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/storage_file_stubs_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_registry.h"
#include "time/sync/time_sync.h"

namespace varnelo::testing_storage {

// Random bytes, the same for the same seed.
inline std::string Pattern(int64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Waits (with a generous deadline) until `condition` holds.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A file above the storage files that takes no interest in their sizes.
class NullSink : public FileSizeSink {
 public:
  bool MarkDirty() override { return false; }
  void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest::FileSizeRecord&) override {}
};

// The devices of each stripe's replica set, stripe by stripe.
using StripeDevices = std::vector<std::vector<int64_t>>;

// Layout `version` with one segment at `start` (of `length` when not 0);
// every replica set has `replica_set_version`.
inline pbrpc::FileLayout MakeLayout(const StripeDevices& stripes,
                                    int64_t version = 1,
                                    int64_t replica_set_version = 1,
                                    int64_t start = 0, int64_t length = 0) {
  pbrpc::FileLayout layout;
  layout.set_version(version);
  pbrpc::Segment* segment = layout.add_segment();
  segment->set_start_offset(start);
  if (length != 0) segment->set_length(length);
  for (const std::vector<int64_t>& devices : stripes) {
    pbrpc::ReplicaSet* replica_set = segment->add_stripe();
    replica_set->set_version(replica_set_version);
    for (int64_t device : devices) replica_set->add_device_id(device);
  }
  return layout;
}

// Files check the blocks they read and write, as the metadata service's
// default policy asks.
inline pbrpc::IoPolicy ChecksummingPolicy() {
  pbrpc::IoPolicy policy;
  policy.set_enable_client_checksum_verification_after_read(true);
  policy.set_enable_client_checksum_computation_before_write(true);
  return policy;
}

inline std::unique_ptr<CacheConfiguration> MakeConfig(
    const pbrpc::OnDiskFormat& format, bool encrypted,
    const pbrpc::IoPolicy& policy = ChecksummingPolicy(), bool direct = false) {
  auto config =
      std::make_unique<CacheConfiguration>(policy, direct, 0, encrypted);
  config->SetOnDiskFormat(format);
  return config;
}

// The on-disk format of the data service's files: an encrypted file's
// blocks keep their stored length.
inline pbrpc::OnDiskFormat MakeFormat(int64_t object_size, int32_t block_size,
                                      bool encrypted = false) {
  pbrpc::OnDiskFormat format;
  format.set_object_size_bytes(object_size);
  format.set_block_size_bytes(block_size);
  format.set_crc_method(pbrpc::OnDiskFormat::CRC_32C);
  format.set_persistent_format(encrypted
                                   ? pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                   : pbrpc::V2_METADATA_HEADER_4K);
  return format;
}

// A fixed AES-XTS key for every segment: what the file layer's key manager
// would hand out for an encrypted file.
inline BlockCryptoSource TestCryptoSource(char key_byte = '\x5a') {
  return [key_byte](int64_t) {
    return std::make_unique<OpenSslAesCrypt>(
        std::string(32, key_byte) +
            std::string(32, static_cast<char>(~key_byte)),
        pbrpc::AES_XTS_256);
  };
}

class LocalDataService {
 public:
  explicit LocalDataService(cluster::PeerOptions options = {})
      : peer_(std::move(options)), registry_(&peer_), data_(&peer_) {
    peer_.Start();
  }
  ~LocalDataService() { peer_.Stop(); }
  LocalDataService(const LocalDataService&) = delete;
  LocalDataService& operator=(const LocalDataService&) = delete;

  // Serves device `id` from the folder `name` below the service's own (the
  // device's number when empty): devices of one folder share their data,
  // as the replicas of one replica set that fail over to each other.
  void AddDevice(int64_t id, const std::string& name = "") {
    data_.AddDevice(
        id, dir_.path() + "/" + (name.empty() ? std::to_string(id) : name));
    registry_.AddEndpoint("storage_device:" + std::to_string(id), "127.0.0.1",
                          peer_.tcp_port());
  }

  uint16_t port() const { return peer_.tcp_port(); }
  cluster::DataService& data() { return data_; }
  cluster::RpcPeer& peer() { return peer_; }
  cluster::TestRegistry& registry() { return registry_; }

 private:
  cluster::ScopedTempDir dir_;
  cluster::RpcPeer peer_;
  cluster::TestRegistry registry_;
  cluster::DataService data_;
};

// Attempts that outlast a crash of the data service. A network error with
// one endpoint spends two attempts at once, and a connection made less than
// a second before the crash (the registry's as well) is reconnected only
// after a second's back-off: three attempts can all fall inside it.
constexpr int32_t kAttemptsThroughACrash = 5;

struct StorageClientOptions {
  std::string name = "client";
  // A few attempts: a connection that the data service's crash reset is
  // replaced, as for any client.
  int32_t max_attempts = 3;
  int32_t retry_delay_s = 1;
  int32_t request_timeout_s = 30;
  pbrpc::OnDiskFormat format = MakeFormat(4096, 1024);
  pbrpc::IoPolicy policy = ChecksummingPolicy();
  bool encrypted = false;
  // Every transfer bypasses the cache, as for a file opened for direct I/O.
  bool direct = false;
  CredentialsHolder::TriggerRenewalCallback renewal =
      [](const pbrpc::FileAccessCapability&) {};
};

class StorageClient {
 public:
  static constexpr char kGlobalFileId[] = "volume-uuid:F";

  // Channels to the peer at 127.0.0.1:`port`, which serves the registry.
  explicit StorageClient(uint16_t port, StorageClientOptions options = {})
      : credentials_(std::move(options.renewal)), format_(options.format) {
    RPCOptions rpc;
    rpc.max_attempts = options.max_attempts;
    rpc.retry_delay_s = options.retry_delay_s;
    rpc.request_timeout_s = options.request_timeout_s;
    channels_ = RpcChannelFactory::CreateWithTargetResolver(
        options.name, {"127.0.0.1:" + std::to_string(port)}, {5, 600}, rpc,
        std::make_shared<rpc::SSLOptions>(), true);
    channels_->Start();
    clients_ = std::make_unique<OsdClientFactory>(channels_.get());
    config_ =
        MakeConfig(format_, options.encrypted, options.policy, options.direct);
  }
  ~StorageClient() { channels_->Stop(); }
  StorageClient(const StorageClient&) = delete;
  StorageClient& operator=(const StorageClient&) = delete;

  // What an open of the file with `layout` answers: a capability of `mode`
  // for every device of the layout, valid for a day.
  static pbrpc::openResponse OpenResponse(
      const pbrpc::FileLayout& layout,
      pbrpc::FileAccessCapability::Mode mode =
          pbrpc::FileAccessCapability::READ_WRITE,
      const std::string& signature = "") {
    pbrpc::openResponse response;
    pbrpc::FileAccessCapability* capability =
        response.mutable_file_storage_descriptor()->mutable_access_capability();
    capability->set_global_file_id(kGlobalFileId);
    capability->set_global_expiration_timestamp_ms(
        TimeSync::Get()->GetGlobalTimeMs() + 24 * 3600 * 1000);
    if (!signature.empty()) capability->set_signature(signature);
    capability->set_access_mode(mode);
    capability->set_file_layout_version(layout.version());
    for (const pbrpc::Segment& segment : layout.segment()) {
      for (const pbrpc::ReplicaSet& replica_set : segment.stripe()) {
        for (int64_t device : replica_set.device_id()) {
          capability->add_allowed_device_id(device);
        }
      }
    }
    *response.mutable_file_storage_descriptor()->mutable_file_layout() = layout;
    return response;
  }

  void Open(const pbrpc::FileLayout& layout,
            pbrpc::FileAccessCapability::Mode mode =
                pbrpc::FileAccessCapability::READ_WRITE,
            const std::string& signature = "") {
    credentials_.UpdateFromOpenResponse(OpenResponse(layout, mode, signature));
  }

  // Storage files of the client's format, with `config` (the client's when
  // null) and the cipher of `crypto`.
  BaseFileFactory Factory(BlockCryptoSource crypto = nullptr,
                          CacheConfiguration* config = nullptr) {
    return BaseFileFactory(format_, clients_.get(), &credentials_,
                           config != nullptr ? config : config_.get(),
                           std::move(crypto));
  }

  RpcChannelFactory* channels() { return channels_.get(); }
  OsdClientFactory* clients() { return clients_.get(); }
  CredentialsHolder& credentials() { return credentials_; }
  const pbrpc::OnDiskFormat& format() const { return format_; }
  // For files of another format; the client's configuration keeps its own.
  void set_format(const pbrpc::OnDiskFormat& format) { format_ = format; }
  CacheConfiguration* config() { return config_.get(); }

 private:
  // The library's buffers live from before the channels to after them. A
  // process may have its pool already, for several clients at once; it
  // then outlives them all.
  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive()
          ? nullptr
          : std::make_unique<ScopedGlobalBufferPool>();
  std::unique_ptr<RpcChannelFactory> channels_;
  std::unique_ptr<OsdClientFactory> clients_;
  CredentialsHolder credentials_;
  pbrpc::OnDiskFormat format_;
  std::unique_ptr<CacheConfiguration> config_;
};

struct StripeCacheOptions {
  std::string storage_file_id = "vol:1#0,0";
  int32_t stripe_index = 0;
  bool is_ec_file = false;
  int64_t object_size = 16 * 4096;
  int32_t block_size = 4096;
  pbrpc::IoPolicy policy = ChecksummingPolicy();
  bool direct = false;
  // The file is encrypted when given; the caller keeps it alive.
  BlockCrypto* crypto = nullptr;
  // Named in the requests when set, as a replica set's device is.
  std::optional<int64_t> device_id;
  std::string signature = "signature";
  // A few attempts: a connection that the data service's crash reset is
  // replaced, as for any client.
  int32_t max_attempts = 3;
  // Runs before every request the cache sends, as the storage file's
  // preparation does; its result is handed back after the answer.
  std::function<bool()> prepare_request = [] { return true; };
};

// One stripe's cache over a stub of its own to 127.0.0.1:`port`, made on
// `channels`; what the storage file would hand the cache (the requests'
// fields, the size callbacks) is made up here. The requests' capability
// is of file "vol:1".
class StripeCache {
 public:
  StripeCache(const testing_rpc::StorageFileStubs& channels, uint16_t port,
              const StripeCacheOptions& options)
      : file_id(options.storage_file_id) {
    const pbrpc::OnDiskFormat format = MakeFormat(
        options.object_size, options.block_size, options.crypto != nullptr);
    config = MakeConfig(format, options.crypto != nullptr, options.policy,
                        options.direct);
    storage_io = std::make_unique<StorageIo>(options.block_size, config.get());
    storage_write_io =
        std::make_unique<StorageWriteIo>(options.block_size, config.get());
    RPCOptions rpc = testing_rpc::SingleAttempt();
    rpc.max_attempts = options.max_attempts;
    stub = channels.MakeStub(port,
                             {.storage_file_id = file_id,
                              .format = format,
                              .device_id = options.device_id,
                              .global_file_id = "vol:1",
                              .signature = options.signature},
                             rpc);
    cache = std::make_shared<ObjectCacheIO>(
        stub.get(), file_id, options.object_size, options.block_size, 0,
        options.stripe_index, options.is_ec_file, false, config.get(), &sink,
        storage_io.get(), storage_write_io.get(), options.crypto,
        [this](const FileSizeRecord&) { ++segment_size_updates; },
        options.prepare_request, [](bool) {}, [](int64_t) {},
        PagecacheStoreCallback());
    cache->InitializeEmptyFileSize();
  }
  ~StripeCache() { cache->Close(); }
  StripeCache(const StripeCache&) = delete;
  StripeCache& operator=(const StripeCache&) = delete;

  // Writes through the cache and waits for the count.
  void Write(int64_t object_no, int64_t offset, const std::string& data,
             AccessPattern pattern = AccessPattern::kSequential,
             bool direct = false) {
    // A write that bypasses the cache with a callback is asynchronous: the
    // data and the count stay alive until the callback has run.
    std::atomic<int64_t> written{-1};
    cache->Write(object_no, Range(offset, data.size()), data.data(),
                 WriteOptions{.direct = direct, .pattern = pattern},
                 [&](int64_t n) { written = n; });
    EXPECT_TRUE(WaitFor([&] { return written.load() != -1; }));
    EXPECT_EQ(static_cast<int64_t>(data.size()), written.load());
  }

  // Bytes the read leaves alone stay 0x55; `count` gets what it counted.
  std::string Read(int64_t object_no, int64_t offset, int64_t size,
                   bool direct = false,
                   AccessPattern pattern = AccessPattern::kSequential,
                   int64_t* count = nullptr) {
    std::string out(size, '\x55');
    ReadResultCollector collector(size, out.data());
    const int64_t n =
        cache->Read(object_no, Range(offset, size), collector.GetView(),
                    ReadOptions{.direct = direct, .pattern = pattern}, 0, {});
    if (count != nullptr) *count = n;
    return out;
  }

  // What the data service holds of object `object_no`, read past the
  // cache; as long as what it counted.
  std::string Stored(int64_t object_no, int64_t offset, int64_t size) {
    std::string out(size, '\x55');
    ReadResultCollector collector(size, out.data());
    const int64_t n = cache->ReadDirectlyFromDataService(
        object_no, Range(offset, size), collector.GetView(), 0, nullptr, {},
        nullptr, 0);
    out.resize(std::max<int64_t>(0, n));
    return out;
  }

  // Takes the stripe's EC lease for `owner`: coded writes need it.
  void TakeLease(const std::string& owner) {
    osd::StorageServiceRequest request;
    osd::StorageServiceResponse response;
    osd::Lock* lock = request.mutable_set_lock_request()->add_lock();
    lock->set_owner_id(owner);
    lock->set_offset(0);
    lock->set_length(-1);
    lock->set_exclusive(true);
    lock->set_lock_namespace(osd::Lock::EC_LEASE);
    RpcControl rpc;
    stub->setLock(&rpc, &request, &response);
    rpc.Wait();
  }

  const std::string file_id;
  std::unique_ptr<CacheConfiguration> config;
  std::unique_ptr<StorageIo> storage_io;
  std::unique_ptr<StorageWriteIo> storage_write_io;
  NullSink sink;
  std::unique_ptr<osd::StorageService> stub;
  // Calls of the segment's size callback.
  std::atomic<int> segment_size_updates{0};
  std::shared_ptr<ObjectCacheIO> cache;
};

}  // namespace varnelo::testing_storage

#endif  // VARNELO_CACHE_STORAGE_FILE_FIXTURE_FOR_TESTING_H_
