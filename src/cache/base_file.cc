// Copyright the libvarnelo authors.

#include "cache/base_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/storage_io.h"
#include "cache/credentials_holder.h"
#include "cache/object_cache_io.h"
#include "cache/osd_client_factory.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/histogram_metric.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "threads/trace_log.h"
#include "time/clock.h"

namespace varnelo {

namespace {

constexpr char kStorageDeviceTargetPrefix[] = "storage_device:";

LatencyHistogramMetric& InitialRpcDelayLatency() {
  static NoDestructor<LatencyHistogramMetric> metric(
      "/file/initial_rpc_delay_latency",
      "Delaying following RPCs until initial RPC is finished", NoteFilters{});
  return *metric;
}

[[maybe_unused]] const bool kBaseFileRegisteredAtLoad =
    (InitialRpcDelayLatency(), true);

}  // namespace

BaseFile::BaseFile(osd::StorageService* stub,
                   const std::string& storage_file_id,
                   int64_t segment_start_offset, int32_t stripe_no,
                   bool is_ec_file, const pbrpc::OnDiskFormat& on_disk_format,
                   CacheConfiguration* config,
                   CredentialsHolder* credentials_holder,
                   BlockCryptoSource block_crypto_source,
                   StorageRequestHook request_hook)
    : storage_file_id_(storage_file_id),
      segment_start_offset_(segment_start_offset),
      stripe_no_(stripe_no),
      on_disk_format_(on_disk_format),
      config_(config),
      credentials_holder_(credentials_holder),
      storage_service_(stub),
      is_ec_file_(is_ec_file),
      block_crypto_source_(std::move(block_crypto_source)),
      request_hook_(std::move(request_hook)) {}

// Members go in reverse order: the cache (which uses the stub, the
// transfer objects and the cipher) before them.
BaseFile::~BaseFile() { object_cache_io_.reset(); }

void BaseFile::InstallChannelHooks() {
  RpcChannel* channel = storage_service_->channel();
  channel->SetPrepareCallback([this](google::protobuf::Message* request,
                                     const std::string& target,
                                     pbrpc::RPCHeader_ErrorResponse* error) {
    PrepareRequest(request, target, error);
  });
  channel->SetLoggingDetailsCallback(
      [this](const google::protobuf::Message& request) {
        return DescribeRequest(request);
      });
  channel->SetErrorResponseCallback(
      [this](google::protobuf::Message* request,
             const pbrpc::RPCHeader_ErrorResponse& error) {
        HandleRequestError(request, error);
      });
  RefreshTargets();
}

osd::StorageService* BaseFile::GetOsdClient() const {
  return storage_service_.get();
}

void BaseFile::CreateObjectCacheIO(
    FileSizeSink* file_size_sink, UpdateSegmentSizeCallback update_segment_size,
    ObjectDroppedCallback object_dropped_cb,
    PagecacheStoreCallback pagecache_store_cb) {
  if (IsEncrypted()) {
    VN_CHECK(block_crypto_source_) << storage_file_id_;
    block_crypto_ = block_crypto_source_(segment_start_offset_);
  }
  const int32_t block_size = on_disk_format_.block_size_bytes();
  block_checksum_context_ = std::make_unique<StorageIo>(block_size, config_);
  zero_block_checksum_ = std::make_unique<StorageWriteIo>(block_size, config_);
  object_cache_io_ = std::make_shared<ObjectCacheIO>(
      storage_service_.get(), storage_file_id_,
      on_disk_format_.object_size_bytes(), block_size, segment_start_offset_,
      stripe_no_, is_ec_file_,
      /*has_object_offset=*/false, config_, file_size_sink,
      block_checksum_context_.get(), zero_block_checksum_.get(),
      block_crypto_.get(), std::move(update_segment_size),
      [this] { return RequestStartOrWait(); },
      [this](bool was_initial) { RequestFinished(was_initial); },
      std::move(object_dropped_cb), std::move(pagecache_store_cb));
}

void BaseFile::PrepareRequest(google::protobuf::Message* message,
                              const std::string& target,
                              pbrpc::RPCHeader_ErrorResponse* error) {
  TraceScope trace("BaseFile::PrepareRequest");
  auto* request = dynamic_cast<osd::StorageServiceRequest*>(message);
  VN_CHECK(request != nullptr);
  const size_t first_colon = target.find(':');
  VN_CHECK(first_colon != std::string::npos)
      << "Malformed target uuid " << target;
  int64_t device_id = 0;
  const char* digits = target.data() + first_colon + 1;
  std::from_chars(digits, target.data() + target.size(), device_id);
  request->set_device_id(device_id);

  if (!credentials_holder_->GetRequestCredentials(
          segment_start_offset_, stripe_no_,
          request->mutable_access_capability(), request->mutable_replica_set(),
          error)) {
    VN_CHECK(error->has_error_type());
    return;
  }
  if (!CheckImmutableFile(*request, request->access_capability(), error))
    return;
  UpdateTargets(request->replica_set());
  *request->mutable_on_disk_format() = on_disk_format_;
  request->set_storage_file_id(storage_file_id_);

  const bool initial = file_has_been_created_.exchange(false);
  request->set_initial_rpc_after_creation(initial);
  VN_CHECK(!file_has_been_created_.load() || initial_rpc_in_flight_.load())
      << " File has been created but the initial RPC was not registered, file "
      << storage_file_id_ << " start offset " << segment_start_offset_
      << " stripe " << stripe_no_;
  if (!initial && initial_rpc_in_flight_.load()) {
    // The initial request is retried, or another one came first: nobody
    // waits any more, and the retry is no longer marked initial.
    MutexLock lock(&mutex_);
    initial_rpc_in_flight_.store(false);
    initial_rpc_finished_.NotifyAll();
  }
  if (request_hook_) request_hook_(request, stripe_no_);
}

bool BaseFile::CheckImmutableFile(const osd::StorageServiceRequest& request,
                                  const pbrpc::FileAccessCapability& capability,
                                  pbrpc::RPCHeader_ErrorResponse* error) {
  const pbrpc::FileAccessCapability::Mode mode = capability.access_mode();
  if (mode != pbrpc::FileAccessCapability::READ_ONLY_FROZEN &&
      mode != pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE) {
    return true;
  }
  const bool allowed_rewrite =
      (request.has_write_request() &&
       (request.write_request().overwrite_only_padding_blocks() ||
        request.write_request().write_ec_options().repair_overwrite())) ||
      request.has_reset_ec_file_request() ||
      request.commit_ec_state_request().repair_overwrite() ||
      request.truncate_request().truncate_ec_options().repair_overwrite();
  if (allowed_rewrite) return true;
  if (!request.has_write_request() && !request.has_truncate_request() &&
      !request.has_commit_ec_state_request()) {
    return true;
  }
  error->set_error_type(mode == pbrpc::FileAccessCapability::READ_ONLY_FROZEN
                            ? pbrpc::FILE_IS_FROZEN
                            : pbrpc::FILE_IS_NOT_FROZEN);
  error->set_error_message(
      "File " + capability.global_file_id() +
      " is immutable and will be reopend internally to create "
      "an overlay.");
  return false;
}

std::string BaseFile::DescribeRequest(
    const google::protobuf::Message& message) {
  const auto* request =
      dynamic_cast<const osd::StorageServiceRequest*>(&message);
  std::string text = "File " + (request != nullptr ? request->storage_file_id()
                                                   : storage_file_id_);
  pbrpc::ReplicaSet replica_set;
  if (!credentials_holder_->FindReplicaSet(segment_start_offset_, stripe_no_,
                                           &replica_set)) {
    return text + " with no replica set in the current layout";
  }
  text +=
      " with current replica set v: " + std::to_string(replica_set.version()) +
      "; [";
  for (int i = 0; i < replica_set.device_id_size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(replica_set.device_id(i));
  }
  return text + "]";
}

void BaseFile::HandleRequestError(google::protobuf::Message* message,
                                  const pbrpc::RPCHeader_ErrorResponse& error) {
  if (error.error_type() != pbrpc::CAPABILITY_INVALID &&
      error.error_type() != pbrpc::REPLICA_SET_OUTDATED) {
    return;
  }
  const auto* request =
      dynamic_cast<const osd::StorageServiceRequest*>(message);
  const int64_t version = request != nullptr && request->has_replica_set()
                              ? request->replica_set().version()
                              : 0;
  credentials_holder_->TriggerRenewal(error.error_type(), segment_start_offset_,
                                      stripe_no_, version);
}

void BaseFile::UpdateTargets(const pbrpc::ReplicaSet& replica_set) {
  if (!RaiseStoredValue(replica_set.version())) return;
  std::vector<std::string> targets;
  targets.reserve(replica_set.device_id_size());
  for (int64_t device : replica_set.device_id()) {
    targets.push_back(kStorageDeviceTargetPrefix + std::to_string(device));
  }
  storage_service_->channel()->SetTargets(targets);
}

void BaseFile::RefreshTargets() {
  pbrpc::ReplicaSet replica_set;
  // A layout without this stripe keeps the targets: its requests fail.
  if (!credentials_holder_->FindReplicaSet(segment_start_offset_, stripe_no_,
                                           &replica_set)) {
    return;
  }
  UpdateTargets(replica_set);
}

bool BaseFile::RaiseStoredValue(int64_t version) {
  int64_t stored = replica_set_version_.load();
  do {
    // A stored 0 never blocks: a replica set of version 0 applies always.
    if (stored != 0 && stored >= version) return false;
  } while (!replica_set_version_.compare_exchange_weak(stored, version));
  return true;
}

bool BaseFile::RequestStartOrWait() {
  TraceScope trace("BaseFile::RequestStartOrWait");
  if (file_has_been_created_.load()) {
    MutexLock lock(&mutex_);
    if (file_has_been_created_.load() && !initial_rpc_in_flight_.load()) {
      initial_rpc_in_flight_.store(true);
      return true;
    }
    WaitForInitialRpcUnmutexed(&lock);
    return false;
  }
  if (initial_rpc_in_flight_.load()) {
    MutexLock lock(&mutex_);
    WaitForInitialRpcUnmutexed(&lock);
  }
  return false;
}

void BaseFile::WaitForInitialRpcUnmutexed(MutexLock* lock) {
  if (!initial_rpc_in_flight_.load()) return;
  const int64_t start = Clock::Get()->NowSteadyNanos();
  while (initial_rpc_in_flight_.load()) initial_rpc_finished_.Wait(lock);
  InitialRpcDelayLatency().Add(Clock::Get()->NowSteadyNanos() - start, 1);
}

void BaseFile::RequestFinished(bool was_initial) {
  if (!was_initial) return;
  MutexLock lock(&mutex_);
  initial_rpc_in_flight_.store(false);
  initial_rpc_finished_.NotifyAll();
}

void BaseFile::SetJustCreatedAndResetSize() {
  file_has_been_created_.store(true);
  VN_CHECK(object_cache_io_ != nullptr) << storage_file_id_;
  object_cache_io_->InitializeEmptyFileSize();
}

bool BaseFile::TakeJustCreated() {
  return file_has_been_created_.exchange(false);
}

bool BaseFile::IsJustCreated() const { return file_has_been_created_.load(); }

bool BaseFile::IsEncrypted() const {
  VN_CHECK(config_);
  return config_->is_file_encrypted();
}

ObjectCacheIO* BaseFile::GetObjectCacheIO() const {
  return object_cache_io_.get();
}

std::shared_ptr<ObjectCacheIO> BaseFile::GetObjectCacheIOShared() const {
  return object_cache_io_;
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord
BaseFile::GetCurrentLocalFileSize() {
  return object_cache_io_->GetCurrentLocalFileSize();
}

pbrpc::UpdateFileSizeRequest_FileSizeRecord BaseFile::GetCheckedLocalFileSize(
    int64_t expected_stripe_size) {
  return object_cache_io_->ReadFileSizeFromStorage(expected_stripe_size);
}

void BaseFile::UpdateCurrentFileSizeFromStorage() {
  object_cache_io_->UpdateCurrentFileSizeFromStorage(false);
}

void BaseFile::CloseCache() { object_cache_io_->Close(); }

int64_t BaseFile::GetFileLayoutVersion() {
  return credentials_holder_->GetFileLayoutVersion();
}

void BaseFile::GetChangedObjects(int64_t first_bit, int64_t stride,
                                 int64_t minimal_object_version,
                                 int64_t* max_object_version,
                                 Mutex* bitmap_mutex, uint8_t* bitmap,
                                 int64_t bitmap_length) {
  osd::StorageServiceRequest request;
  request.mutable_get_object_versions_request()->set_minimum_object_version(
      minimal_object_version);
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(config_->priority());
  control.SetResponseMessage(&response);
  storage_service_->getObjectVersions(&control, &request, &response);
  control.Wait();

  // The answer is checked whole before any bit is set: a bad entry fails
  // the call without leaving a partial mark in the caller's bitmap.
  VN_CHECK(stride > 0 && first_bit >= 0) << stride << " " << first_bit;
  const auto& versions =
      response.get_object_versions_response().object_version();
  int64_t max_version = minimal_object_version;
  for (const osd::GetObjectVersionsResponse::ObjectVersion& version :
       versions) {
    VN_THROW_UNLESS(version.object_version() > minimal_object_version,
                    "Object version " << version.object_version() << " of "
                                      << storage_file_id_
                                      << " not above the minimum "
                                      << minimal_object_version);
    VN_THROW_UNLESS(
        version.object_number() >= 0 &&
            version.object_number() <=
                (std::numeric_limits<int64_t>::max() - first_bit) / stride,
        "Object number " << version.object_number() << " of "
                         << storage_file_id_ << " out of range");
    const int64_t index = stride * version.object_number() + first_bit;
    if (index / 8 >= bitmap_length) {
      throw PosixErrorException(EINVAL, "Bitmap too small");
    }
    max_version = std::max(max_version, version.object_version());
  }
  MutexLock lock(bitmap_mutex);
  for (const osd::GetObjectVersionsResponse::ObjectVersion& version :
       versions) {
    const int64_t index = stride * version.object_number() + first_bit;
    bitmap[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
  }
  *max_object_version = max_version;
}

BaseFileFactory::BaseFileFactory(const pbrpc::OnDiskFormat& on_disk_format,
                                 OsdClientFactory* osd_client_factory,
                                 CredentialsHolder* credentials_holder,
                                 CacheConfiguration* config,
                                 BlockCryptoSource block_crypto_source)
    : on_disk_format_(on_disk_format),
      config_(config),
      osd_client_factory_(osd_client_factory),
      credentials_holder_(credentials_holder),
      block_crypto_source_(std::move(block_crypto_source)) {}

BaseFile* BaseFileFactory::CreateBaseFile(
    const std::string& storage_file_id, int64_t segment_start_offset,
    int stripe_no, bool is_ec_file, StorageRequestHook request_hook) const {
  auto file = std::make_unique<BaseFile>(
      osd_client_factory_->CreateClient(), storage_file_id,
      segment_start_offset, stripe_no, is_ec_file, on_disk_format_, config_,
      credentials_holder_, block_crypto_source_, std::move(request_hook));
  file->InstallChannelHooks();
  return file.release();
}

}  // namespace varnelo
