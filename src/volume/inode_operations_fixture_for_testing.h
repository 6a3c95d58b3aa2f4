// Copyright the libvarnelo authors.
//
// The inode operations of volume "v" against the test cluster's metadata
// service and registry, run as a process of their own on loopback and
// reached through the library's stubs, for the tests and benchmarks of
// the inode operations (no test framework needed).
//
//  - RecordingVolume (volume/recording_volume_for_testing.h): the double
//    of the open volume.
//  - InodeCluster: the cluster process and the stubs' channel factory.
//  - InodeClient: one client's InodeOperations (its own cache) over the
//    cluster, with the caller's operation context installed for the
//    test's thread.
//
//   InodeCluster cluster;
//   InodeClient client(cluster);
//   pbrpc::Stat stat;
//   client.ops().MakeDirectory(0, kRoot, "d", 0755, 0, &stat);
//
// Thread-safety: belongs to the test's thread.

#ifndef VARNELO_VOLUME_INODE_OPERATIONS_FIXTURE_FOR_TESTING_H_
#define VARNELO_VOLUME_INODE_OPERATIONS_FIXTURE_FOR_TESTING_H_

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "scoped_temp_dir.h"
#include "base/exceptions.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_settings.h"
#include "volume/recording_volume_for_testing.h"

namespace varnelo::testing_inode {

inline constexpr char kVolumeUuid[] = "uuid-v";
inline constexpr file_id_t kRoot{1};
inline constexpr uint32_t kNobodyUid = 65534;
// What listings of the adapters ask for: POSIX attributes only.
inline constexpr StatExclusions kListingAttributes{
    .posix_attrs = false, .xattrs = true, .acl = true};

// The cluster with volume "v" and the channel factory of the stubs.
class InodeCluster {
 public:
  InodeCluster()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dir_.path(),
                  "--volume=v:replicated=1"}),
        factory_(RpcChannelFactory::CreateStandalone(
            NetworkClientTimeouts{5, 60}, CallOptions(),
            std::make_shared<rpc::SSLOptions>())) {
    factory_->Start();
  }
  ~InodeCluster() { factory_->Stop(); }
  InodeCluster(const InodeCluster&) = delete;
  InodeCluster& operator=(const InodeCluster&) = delete;

  // Calls are retried across a restart of the metadata service.
  static RPCOptions CallOptions() {
    RPCOptions options;
    options.max_attempts = 5;
    options.request_timeout_s = 15;
    options.retry_delay_s = 1;
    return options;
  }

  // To the metadata service's and to the registry's endpoint.
  std::unique_ptr<RpcChannel> MetadataChannel() {
    return Channel(cluster_.metadata_port());
  }
  std::unique_ptr<RpcChannel> RegistryChannel() {
    return Channel(cluster_.tcp_port());
  }
  cluster::ClusterProcess& process() { return cluster_; }
  RpcChannelFactory* factory() { return factory_.get(); }

 private:
  // The library's start-up makes the buffer pool; tests make it here.
  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive()
          ? nullptr
          : std::make_unique<ScopedGlobalBufferPool>();
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  std::unique_ptr<RpcChannelFactory> factory_;

  std::unique_ptr<RpcChannel> Channel(uint16_t port) {
    return factory_->CreateChannel(
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(port)});
  }
};

// One client of the volume: its stubs, options, double of the volume and
// InodeOperations; installs `uid`'s operation context on the thread that
// makes it, for its lifetime.
class InodeClient {
 public:
  explicit InodeClient(InodeCluster& cluster, uint32_t uid = 0,
                       int32_t ttl_s = 10, int32_t chunk_size = 1024)
      : posix_(cluster.MetadataChannel().release()),
        registry_(cluster.RegistryChannel().release()) {
    options_.metadata_cache_ttl_s = ttl_s;
    options_.metadata_cache_size = 100000;
    options_.readdir_chunk_size = chunk_size;
    context_.SetCaller(uid, uid, 4242, "inode_operations_test", 022);
    scope_ = std::make_unique<ScopedOperationContext>(&context_);
    ops_ = std::make_unique<InodeOperations>(
        &volume_, &posix_, &registry_, cluster.factory(), "", kVolumeUuid,
        &options_, "not a tenant", nullptr);
  }
  ~InodeClient() {
    ops_.reset();
    scope_.reset();
  }
  InodeClient(const InodeClient&) = delete;
  InodeClient& operator=(const InodeClient&) = delete;

  InodeOperations& ops() { return *ops_; }
  // Ends the inode operations early (the destructor waits for their
  // background work); the volume double stays.
  void DestroyOperations() { ops_.reset(); }
  RecordingVolume& volume() { return volume_; }
  OperationContext& context() { return context_; }

  // --- Shorthands of the tests ---

  file_id_t Mkdir(file_id_t parent, const std::string& name,
                  int32_t mode = 0755) {
    pbrpc::Stat stat;
    ops_->MakeDirectory(0, parent, name, mode, 0, &stat);
    return file_id_t(stat.file_id());
  }
  // A new regular file, made with an exclusive create.
  file_id_t Create(file_id_t parent, const std::string& name,
                   uint32_t mode = 0644) {
    pbrpc::Stat stat;
    ops_->OpenByName(0, parent, name,
                     pbrpc::SYSTEM_V_FCNTL_H_O_CREAT |
                         pbrpc::SYSTEM_V_FCNTL_H_O_EXCL |
                         pbrpc::SYSTEM_V_FCNTL_H_O_RDWR,
                     false, mode, 0, {}, &stat, nullptr);
    return file_id_t(stat.file_id());
  }
  pbrpc::Stat GetAttr(file_id_t id) {
    pbrpc::Stat stat;
    ops_->GetAttr(0, id, &stat, nullptr, nullptr, nullptr);
    return stat;
  }
  // The child's stat, or a stat with file id 0 when the name is absent.
  pbrpc::Stat LookupOrNone(file_id_t parent, const std::string& name) {
    try {
      return ops_->Lookup(0, parent, name).stat->stat;
    } catch (const PosixErrorException& e) {
      if (e.posix_errno() != ENOENT) throw;
      return pbrpc::Stat();
    }
  }
  // Every name of the directory, page by page from the beginning.
  std::vector<std::string> List(file_id_t directory, int32_t limit = 0) {
    std::vector<std::string> names;
    std::string cursor;
    do {
      std::unique_ptr<DirectoryChunk> chunk = ops_->ReadDirIncrementalChunk(
          0, directory, kListingAttributes, false, cursor, limit);
      for (const auto& [entry, deadline] : chunk->entries)
        names.push_back(entry.name());
      cursor = chunk->cursor;
    } while (!cursor.empty());
    return names;
  }

 private:
  Options options_;
  pbrpc::PosixFileService posix_;
  dir::VolumeRegistry registry_;
  RecordingVolume volume_;
  OperationContext context_;
  std::unique_ptr<ScopedOperationContext> scope_;
  std::unique_ptr<InodeOperations> ops_;
};

// Counters of the library's metadata RPCs, read before and after a step.
struct RpcCounts {
  int64_t lookups = 0;
  int64_t updates = 0;
  int64_t cached = 0;

  static RpcCounts Now() {
    const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
    return {metrics.lookups.Get(), metrics.updates.Get(),
            metrics.cached_lookups.Get()};
  }
  // RPCs sent since `before`.
  int64_t RpcsSince(const RpcCounts& before) const {
    return lookups - before.lookups + updates - before.updates;
  }
};

// A cluster shared by the tests of a suite; each test has a client and a
// directory of its own, named after the test.
class InodeClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new InodeCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    client_ = std::make_unique<InodeClient>(*cluster_);
    const std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = client_->Mkdir(kRoot, name, 0777);
  }

  InodeOperations& ops() { return client_->ops(); }

  static inline InodeCluster* cluster_ = nullptr;
  std::unique_ptr<InodeClient> client_;
  file_id_t dir_{0};
};

}  // namespace varnelo::testing_inode

#endif  // VARNELO_VOLUME_INODE_OPERATIONS_FIXTURE_FOR_TESTING_H_
