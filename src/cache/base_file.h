// Copyright the libvarnelo authors.
//
// BaseFile: the storage file of one stripe of a segment as the client sees
// it: its id ("<file id>#<segment start>,<stripe>"), the segment it belongs
// to, the stripe number and the on-disk format, plus the stripe's own
// data-service stub over its own RPC channel, and the stripe's object cache.
//
// Every request sent through the stub's channel passes PrepareRequest,
// which fills the request's header from the file's CredentialsHolder
// (device, capability, replica set, on-disk format, storage file id) and
// marks the first request after the file was created. The BaseFile keeps
// the channel's targets ("storage_device:<id>", one per device of the
// replica set, in its order) equal to the newest replica set a request
// carried, triggers a capability renewal when a data service refuses a
// request, and lets only one request be the file's initial request after
// creation while the others wait (RequestStartOrWait / RequestFinished,
// which the object cache calls around each request).
//
// BaseFileFactory carries what every BaseFile of a file needs and builds
// them for the segments; OsdClientFactory (osd_client_factory.h) makes the
// stubs.
//
//   BaseFileFactory factory(format, &clients, &credentials, &config, keys);
//   std::unique_ptr<BaseFile> file(factory.CreateBaseFile(
//       "F#0,1", 0, 1, /*coded=*/false, /*request_hook=*/nullptr));
//   file->CreateObjectCacheIO(stripe, update_size, dropped, pagecache);
//
// Thread-safety: PrepareRequest, DescribeRequest and HandleRequestError run
// on the threads that drive RPC attempts, concurrently for different
// requests; they read fixed members, atomics and the credentials holder
// (which locks itself). mutex_ with initial_rpc_finished_ serialises the
// initial-request gate. The cache is created once, before the stripe
// serves I/O, and then only read.

#ifndef VARNELO_CACHE_BASE_FILE_H_
#define VARNELO_CACHE_BASE_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
}  // namespace osd

namespace varnelo {

class BlockCrypto;
class CacheConfiguration;
class CredentialsHolder;
class FileSizeSink;
class ObjectCacheIO;
class OsdClientFactory;
class StorageIo;
class StorageWriteIo;

// The segment's addition to every request of a stripe: (request, stripe
// number). May be empty.
using StorageRequestHook =
    std::function<void(osd::StorageServiceRequest* request, int stripe_no)>;

// The block cipher of the segment that starts at the given offset. The file
// layer supplies it for encrypted files (its key manager); empty otherwise.
using BlockCryptoSource =
    std::function<std::unique_ptr<BlockCrypto>(int64_t segment_start_offset)>;

class BaseFile {
 public:
  // Callbacks handed on to the stripe's ObjectCacheIO.
  using UpdateSegmentSizeCallback =
      std::function<void(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&)>;
  using ObjectDroppedCallback = std::function<void(int64_t object_no)>;
  using PagecacheStoreCallback =
      std::function<void(int64_t object_no, const char* data, Range range)>;

  // Takes ownership of `stub` (and with it the channel). `config` and
  // `credentials_holder` outlive the file.
  BaseFile(osd::StorageService* stub, const std::string& storage_file_id,
           int64_t segment_start_offset, int32_t stripe_no, bool is_ec_file,
           const pbrpc::OnDiskFormat& on_disk_format,
           CacheConfiguration* config, CredentialsHolder* credentials_holder,
           BlockCryptoSource block_crypto_source,
           StorageRequestHook request_hook);
  virtual ~BaseFile();

  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // Installs PrepareRequest, DescribeRequest and HandleRequestError on the
  // stub's channel and points it at the stripe's current replica set. Run
  // once, right after construction.
  void InstallChannelHooks();

  virtual osd::StorageService* GetOsdClient() const;
  osd::StorageService* GetStorageService() const { return GetOsdClient(); }

  // Builds (or rebuilds) the stripe's cache: the block cipher when the
  // file is encrypted, the block transfer objects for the format's block
  // size, then the ObjectCacheIO with this file's request gate.
  virtual void CreateObjectCacheIO(
      FileSizeSink* file_size_sink,
      UpdateSegmentSizeCallback update_segment_size,
      ObjectDroppedCallback object_dropped_cb,
      PagecacheStoreCallback pagecache_store_cb);

  // The channel's preparation of every attempt of every request to
  // `target` ("storage_device:<id>"). Fills `error` (and nothing else)
  // when the request must not be sent: credentials refused, or a write to
  // an immutable file.
  virtual void PrepareRequest(google::protobuf::Message* request,
                              const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error);
  // Details of a request for the channel's log lines.
  std::string DescribeRequest(const google::protobuf::Message& request);
  // CAPABILITY_INVALID and REPLICA_SET_OUTDATED answers start a renewal.
  void HandleRequestError(google::protobuf::Message* request,
                          const pbrpc::RPCHeader_ErrorResponse& error);

  // Points the channel at `replica_set` when its version is newer than the
  // newest applied (a version 0 is applied every time).
  void UpdateTargets(const pbrpc::ReplicaSet& replica_set);
  // UpdateTargets with the credentials holder's current replica set.
  void RefreshTargets();

  // The initial-request gate: true when the caller's request is the first
  // one after creation (hand it back to RequestFinished); otherwise waits
  // while that request is in flight and returns false.
  bool RequestStartOrWait() EXCLUDES(mutex_);
  void RequestFinished(bool was_initial) EXCLUDES(mutex_);

  // Marks the storage file as just created; the cache then counts its
  // local size as known and empty.
  void SetJustCreatedAndResetSize();
  // Clears the just-created mark; returns whether it was set.
  bool TakeJustCreated();
  bool IsJustCreated() const;

  // Whether the file's cache configuration says encrypted.
  bool IsEncrypted() const;

  ObjectCacheIO* GetObjectCacheIO() const;
  std::shared_ptr<ObjectCacheIO> GetObjectCacheIOShared() const;
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetCurrentLocalFileSize();
  // The stripe's size record as the cache reads it from the data service
  // for a stripe expected to be `expected_stripe_size` long.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetCheckedLocalFileSize(
      int64_t expected_stripe_size);
  void UpdateCurrentFileSizeFromStorage();
  void CloseCache();
  // Raises the newest applied replica-set version to `version` as
  // UpdateTargets does, without touching the channel; whether it did.
  bool RaiseStoredValue(int64_t version);
  int64_t GetFileLayoutVersion();

  // Sets in `bitmap` (of `bitmap_length` bytes, guarded by `bitmap_mutex`)
  // bit stride * object_no + first_bit of every object of this stripe whose
  // version is above `minimal_object_version`, and writes the largest
  // version seen (at least the minimum) to `*max_object_version`. Throws
  // the RPC layer's exceptions, and PosixErrorException "Bitmap too small"
  // (EINVAL) for a bit beyond the bitmap.
  void GetChangedObjects(int64_t first_bit, int64_t stride,
                         int64_t minimal_object_version,
                         int64_t* max_object_version, Mutex* bitmap_mutex,
                         uint8_t* bitmap, int64_t bitmap_length);

  const std::string& storage_file_id() const { return storage_file_id_; }
  int64_t segment_start_offset() const { return segment_start_offset_; }
  int32_t stripe_no() const { return stripe_no_; }
  const pbrpc::OnDiskFormat& on_disk_format() const { return on_disk_format_; }
  CacheConfiguration* config() const { return config_; }
  CredentialsHolder* credentials_holder() const { return credentials_holder_; }

 private:
  // The refusal of a write to a file opened with a frozen or
  // reopen-on-write capability; false (with `error` filled) when refused.
  bool CheckImmutableFile(const osd::StorageServiceRequest& request,
                          const pbrpc::FileAccessCapability& capability,
                          pbrpc::RPCHeader_ErrorResponse* error);
  void WaitForInitialRpcUnmutexed(MutexLock* lock) REQUIRES(mutex_);

  const std::string storage_file_id_;
  const int64_t segment_start_offset_;
  const int32_t stripe_no_;
  const pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* const config_;
  CredentialsHolder* const credentials_holder_;
  const std::unique_ptr<osd::StorageService> storage_service_;
  const bool is_ec_file_;
  std::shared_ptr<ObjectCacheIO> object_cache_io_;
  std::unique_ptr<StorageIo> block_checksum_context_;
  std::unique_ptr<StorageWriteIo> zero_block_checksum_;
  std::unique_ptr<BlockCrypto> block_crypto_;
  Mutex mutex_;
  std::atomic<bool> file_has_been_created_{false};
  std::atomic<bool> initial_rpc_in_flight_{false};
  ConditionVariable initial_rpc_finished_;
  std::atomic<int64_t> replica_set_version_{0};
  const BlockCryptoSource block_crypto_source_;
  const StorageRequestHook request_hook_;
};

// Builds the BaseFiles of one segment of a file.
//
// Thread-safety: immutable after construction.
class BaseFileFactory {
 public:
  // None of the pointers is owned; all outlive the factory's files.
  BaseFileFactory(const pbrpc::OnDiskFormat& on_disk_format,
                  OsdClientFactory* osd_client_factory,
                  CredentialsHolder* credentials_holder,
                  CacheConfiguration* config,
                  BlockCryptoSource block_crypto_source);

  // A new BaseFile (owned by the caller) with its own stub, its channel
  // hooks installed and its targets set.
  BaseFile* CreateBaseFile(const std::string& storage_file_id,
                           int64_t segment_start_offset, int stripe_no,
                           bool is_ec_file,
                           StorageRequestHook request_hook) const;

  const pbrpc::OnDiskFormat& on_disk_format() const { return on_disk_format_; }
  OsdClientFactory* osd_client_factory() const { return osd_client_factory_; }
  CredentialsHolder* credentials_holder() const { return credentials_holder_; }
  CacheConfiguration* config() const { return config_; }

 private:
  const pbrpc::OnDiskFormat on_disk_format_;
  CacheConfiguration* const config_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_holder_;
  const BlockCryptoSource block_crypto_source_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_BASE_FILE_H_
