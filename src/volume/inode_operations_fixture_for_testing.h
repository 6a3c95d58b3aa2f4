// Copyright the libvarnelo authors.
//
// The inode operations of volume "v" against the test cluster's metadata
// service and registry, run as a process of their own on loopback and
// reached through the library's stubs, for the tests and benchmarks of
// the inode operations.
//
//  - RecordingVolume: a small double of the open volume. It holds no open
//    files unless a test marks one open (with the size record the file
//    would report); it records deleters, deletions and registrations,
//    and runs a deleter at once for a file that is not open. Handles of
//    real files do not exist here: CreateFileHandle answers null, so
//    opens end after the metadata service's answer and the cache.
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
// Thread-safety: RecordingVolume locks what it records (the library calls
// it from its own threads); the rest belongs to the test's thread.

#ifndef VARNELO_VOLUME_INODE_OPERATIONS_FIXTURE_FOR_TESTING_H_
#define VARNELO_VOLUME_INODE_OPERATIONS_FIXTURE_FOR_TESTING_H_

#include <cstdint>
#include <map>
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
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_settings.h"

namespace varnelo::testing_inode {

inline constexpr char kVolumeUuid[] = "uuid-v";
inline constexpr file_id_t kRoot{1};
inline constexpr uint32_t kNobodyUid = 65534;
// What listings of the adapters ask for: POSIX attributes only.
inline constexpr StatExclusions kListingAttributes{.posix_attrs = false, .xattrs = true,
                                                  .acl = true};

class RecordingVolume : public InodeOperationsVolume {
 public:
  struct OpenFile {
    pbrpc::OSDWriteResponse size;
    int64_t mtime_ns = 0;
  };

  RpcRetryMode GetMetadataRetryMode() const override { return kRpcRetryModeInteractive; }
  void CheckFileStorageDescriptor(const pbrpc::FileStorageDescriptor&, bool) const override {}
  void NotePreOpenedFile(file_id_t parent, const std::string& name) override {
    MutexLock lock(&mutex_);
    pre_opened_.emplace_back(parent, name);
  }
  FileHandle* MaybeReuseOpenFile(file_id_t id, const std::string&, int32_t, bool,
                                 bool* was_open, const FileNamePrefetchCallback&,
                                 bool) override {
    MutexLock lock(&mutex_);
    *was_open = open_.count(id.value()) > 0;
    return nullptr;
  }
  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const OpenFileRegistration& registration) override {
    MutexLock lock(&mutex_);
    registrations_.push_back(registration);
    return nullptr;
  }
  bool MaybeApplyWriteResponse(file_id_t id, bool, pbrpc::OSDWriteResponse* size,
                               int64_t* mtime_ns) override {
    MutexLock lock(&mutex_);
    auto it = open_.find(id.value());
    if (it == open_.end()) return false;
    *size = it->second.size;
    *mtime_ns = it->second.mtime_ns;
    return true;
  }
  void DeleteFileOnClose(file_id_t id, FileDeleter deleter) override {
    {
      MutexLock lock(&mutex_);
      deleter_ids_.push_back(id.value());
      if (open_.count(id.value()) > 0) {
        deleters_[id.value()] = std::move(deleter);
        return;
      }
    }
    deleter();
  }
  void SetOpenFileMtime(file_id_t id, int64_t mtime_ns) override {
    MutexLock lock(&mutex_);
    mtimes_.emplace_back(id.value(), mtime_ns);
  }
  void DeleteFileDataAtStorage(const pbrpc::FileStorageDescriptor& descriptor) override {
    MutexLock lock(&mutex_);
    deleted_data_.push_back(descriptor);
  }
  FileHandle* CreateFileHandle(const std::shared_ptr<FileInfo>&,
                               const FileHandleCreation& creation) override {
    MutexLock lock(&mutex_);
    creations_.push_back(creation.size_validation_mode);
    return nullptr;
  }
  void TruncateAtStorage(const std::shared_ptr<FileInfo>&, int64_t epoch,
                         int64_t size) override {
    MutexLock lock(&mutex_);
    truncations_.emplace_back(epoch, size);
  }
  pbrpc::OSDWriteResponse GetCurrentFileSize(FileHandle*) override { return {}; }
  void SetReleaseText(FileHandle*, const std::string&) override {}
  void FlushHandle(FileHandle*) override {}
  void ReleaseHandle(FileHandle*) override {}
  bool GetClientXAttr(FileHandle*, const std::string&, std::string*) override {
    return false;
  }

  // --- What tests arrange and read ---

  void MarkOpen(file_id_t id, int64_t size, int64_t truncate_epoch, int64_t mtime_ns) {
    MutexLock lock(&mutex_);
    OpenFile& file = open_[id.value()];
    file.size.set_size_in_bytes(size);
    file.size.set_truncate_epoch(truncate_epoch);
    file.mtime_ns = mtime_ns;
  }
  // The file's last handle closes: its deleter runs.
  void Close(file_id_t id) {
    FileDeleter deleter;
    {
      MutexLock lock(&mutex_);
      open_.erase(id.value());
      auto it = deleters_.find(id.value());
      if (it == deleters_.end()) return;
      deleter = std::move(it->second);
      deleters_.erase(it);
    }
    deleter();
  }
  std::vector<uint64_t> deleter_ids() {
    MutexLock lock(&mutex_);
    return deleter_ids_;
  }
  size_t deleted_data_count() {
    MutexLock lock(&mutex_);
    return deleted_data_.size();
  }
  std::vector<std::pair<int64_t, int64_t>> truncations() {
    MutexLock lock(&mutex_);
    return truncations_;
  }
  std::vector<OpenFileRegistration> registrations() {
    MutexLock lock(&mutex_);
    return registrations_;
  }
  std::vector<int32_t> validation_modes() {
    MutexLock lock(&mutex_);
    return creations_;
  }

 private:
  Mutex mutex_;
  std::map<uint64_t, OpenFile> open_ GUARDED_BY(mutex_);
  std::map<uint64_t, FileDeleter> deleters_ GUARDED_BY(mutex_);
  std::vector<uint64_t> deleter_ids_ GUARDED_BY(mutex_);
  std::vector<pbrpc::FileStorageDescriptor> deleted_data_ GUARDED_BY(mutex_);
  std::vector<std::pair<int64_t, int64_t>> truncations_ GUARDED_BY(mutex_);
  std::vector<OpenFileRegistration> registrations_ GUARDED_BY(mutex_);
  std::vector<int32_t> creations_ GUARDED_BY(mutex_);
  std::vector<std::pair<file_id_t, std::string>> pre_opened_ GUARDED_BY(mutex_);
  std::vector<std::pair<uint64_t, int64_t>> mtimes_ GUARDED_BY(mutex_);
};

// The cluster with volume "v" and the channel factory of the stubs.
class InodeCluster {
 public:
  InodeCluster()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dir_.path(), "--volume=v:replicated=1"}),
        factory_(RpcChannelFactory::CreateStandalone(NetworkClientTimeouts{5, 60},
                                                     CallOptions(),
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

  std::unique_ptr<RpcChannel> Channel() {
    return factory_->CreateChannel(
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(cluster_.tcp_port())});
  }
  cluster::ClusterProcess& process() { return cluster_; }
  RpcChannelFactory* factory() { return factory_.get(); }

 private:
  // The library's start-up makes the buffer pool; tests make it here.
  std::unique_ptr<ScopedGlobalBufferPool> pool_ =
      ScopedGlobalBufferPool::IsActive() ? nullptr : std::make_unique<ScopedGlobalBufferPool>();
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  std::unique_ptr<RpcChannelFactory> factory_;
};

// One client of the volume: its stubs, options, double of the volume and
// InodeOperations; installs `uid`'s operation context on the thread that
// makes it, for its lifetime.
class InodeClient {
 public:
  explicit InodeClient(InodeCluster& cluster, uint32_t uid = 0, int32_t ttl_s = 10,
                       int32_t chunk_size = 1024)
      : posix_(cluster.Channel().release()), registry_(cluster.Channel().release()) {
    options_.metadata_cache_ttl_s = ttl_s;
    options_.metadata_cache_size = 100000;
    options_.readdir_chunk_size = chunk_size;
    context_.SetCaller(uid, uid, 4242, "inode_operations_test", 022);
    scope_ = std::make_unique<ScopedOperationContext>(&context_);
    ops_ = std::make_unique<InodeOperations>(&volume_, &posix_, &registry_, cluster.factory(),
                                             "", kVolumeUuid, &options_, "not a tenant",
                                             nullptr);
  }
  ~InodeClient() {
    ops_.reset();
    scope_.reset();
  }
  InodeClient(const InodeClient&) = delete;
  InodeClient& operator=(const InodeClient&) = delete;

  InodeOperations& ops() { return *ops_; }
  RecordingVolume& volume() { return volume_; }
  OperationContext& context() { return context_; }

  // --- Shorthands of the tests ---

  file_id_t Mkdir(file_id_t parent, const std::string& name, int32_t mode = 0755) {
    pbrpc::Stat stat;
    ops_->MakeDirectory(0, parent, name, mode, 0, &stat);
    return file_id_t(stat.file_id());
  }
  // A new regular file, made with an exclusive create.
  file_id_t Create(file_id_t parent, const std::string& name, uint32_t mode = 0644) {
    pbrpc::Stat stat;
    ops_->OpenByName(0, parent, name,
                     pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL |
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
      EXPECT_EQ(e.posix_errno(), ENOENT) << e.what();
      return pbrpc::Stat();
    }
  }
  // Every name of the directory, page by page from the beginning.
  std::vector<std::string> List(file_id_t directory, int32_t limit = 0) {
    std::vector<std::string> names;
    std::string cursor;
    do {
      std::unique_ptr<DirectoryChunk> chunk =
          ops_->ReadDirIncrementalChunk(0, directory, kListingAttributes, false, cursor, limit);
      for (const auto& [entry, deadline] : chunk->entries) names.push_back(entry.name());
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
    return {metrics.lookups.Get(), metrics.updates.Get(), metrics.cached_lookups.Get()};
  }
  // RPCs sent since `before`.
  int64_t RpcsSince(const RpcCounts& before) const {
    return lookups - before.lookups + updates - before.updates;
  }
};

}  // namespace varnelo::testing_inode

#endif  // VARNELO_VOLUME_INODE_OPERATIONS_FIXTURE_FOR_TESTING_H_
