// Copyright the libvarnelo authors.

#include "volume/volume_handle.h"

#include <exception>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/osd_client_factory.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "metadata/MRCMANAGEMENT.stub.h"
#include "metrics/scalar_metrics.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "tasks/registered_timer.h"
#include "tasks/submit_task.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "time/clock.h"
#include "volume/client_implementation.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/prefetch_application_filter.h"
#include "volume/volume_handle_settings.h"

namespace varnelo {

struct VolumeHandle::ConfigurationCall {
  RpcControl control;
  mrc::GetEffectiveVolumeConfigurationRequest request;
  mrc::GetEffectiveVolumeConfigurationResponse response;
};

VolumeHandle::VolumeHandle(ClientImplementation* client,
                           std::string client_uuid, RpcChannelFactory* factory,
                           std::string volume_uuid, Options* options,
                           const std::string& registry_target,
                           std::string tenant_domain,
                           const PrefetchApplicationFilter* application_filter)
    : client_(client),
      rpc_channel_factory_(factory),
      client_uuid_(std::move(client_uuid)),
      volume_uuid_(std::move(volume_uuid)),
      tenant_domain_(std::move(tenant_domain)),
      options_(options),
      application_filter_(application_filter) {
  const std::string volume_target = "volume:" + volume_uuid_;
  mrc_service_ = std::make_unique<pbrpc::MRCService>(
      factory->CreateChannel({volume_target}).release());
  posix_file_service_ = std::make_unique<pbrpc::PosixFileService>(
      factory->CreateChannel({volume_target}).release());
  mrc_management_ = std::make_unique<mrc::MrcManagement>(
      factory->CreateChannel({volume_target}).release());
  volume_registry_ = std::make_unique<dir::VolumeRegistry>(
      factory->CreateChannel({registry_target}).release());
  osd_client_factory_ = std::make_unique<OsdClientFactory>(factory);
}

VolumeHandle::~VolumeHandle() {
  // A pre-open still running calls into this handle; the inode operations
  // it runs on may outlive it.
  if (inode_operations_ != nullptr)
    inode_operations_->WaitForPendingOperations();
  {
    MutexLock lock(&table_mutex_);
    if (!file_infos_.empty()) {
      VN_LOG(kLogError) << "Volume::~Volume(): The volume object will be "
                           "deleted while there are "
                        << file_infos_.size() << " open FileHandles left.";
    }
  }
  reopens_in_flight_.WaitForNoReferences();
  // A handle released without Stop (a client destroyed with open volumes)
  // must not leave a timer or a completion behind that reaches it.
  if (renew_timer_ != nullptr) renew_timer_->Cancel();
  if (lazy_close_timer_ != nullptr) lazy_close_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_updates_in_flight_.WaitForNoReferences();
}

void VolumeHandle::Start(const std::string& volume_name) {
  VN_CHECK(renew_timer_ == nullptr)
      << "Volume already started " << volume_uuid_;
  inode_operations_ = std::make_shared<InodeOperations>(
      this, posix_file_service_.get(), volume_registry_.get(),
      rpc_channel_factory_, volume_name, volume_uuid_, options_, tenant_domain_,
      application_filter_);
  std::weak_ptr<VolumeHandle> self = weak_from_this();
  renew_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::ExecutePeriodicRenews",
      [self] {
        if (auto volume = self.lock()) volume->ExecutePeriodicRenews();
      },
      /*non_blocking=*/true);
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      renew_timer_, PeriodicVolumeTasksIntervalS() * 1000);
  lazy_close_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::GarbageCollectLazilyClosedFiles",
      [self] {
        if (auto volume = self.lock())
          volume->GarbageCollectLazilyClosedFiles();
      },
      /*non_blocking=*/false);
  GetDefaultTimer()->Schedule(lazy_close_timer_, LazyCloseGcIntervalMs());
  PeriodicUpdate();
  configuration_updates_in_flight_.WaitForNoReferences();
}

std::shared_ptr<InodeOperations> VolumeHandle::GetInodeOperations() {
  MarkUsed();
  return inode_operations_;
}

void VolumeHandle::MarkUsed() {
  last_used_ms_.exchange(Clock::Get()->NowSteadyMillis());
}

void VolumeHandle::ExecutePeriodicRenews() {
  if (volume_deleted_.load()) return;
  try {
    PeriodicUpdate();
    RenewAllOpenFiles(kRenewalBatchSize);
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to execute periodic renew for volume "
                      << volume_uuid_ << ": " << e.what();
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Failed to execute periodic renew for volume "
                      << volume_uuid_ << ": " << e.what();
  }
  if (!stopped_.load()) {
    renew_timer_->RescheduleWithDefaultJitter(PeriodicVolumeTasksIntervalS() *
                                              1000);
  }
}

void VolumeHandle::GarbageCollectLazilyClosedFiles() {
  if (volume_deleted_.load()) return;
  std::vector<std::shared_ptr<FileInfo>> released;
  {
    MutexLock lock(&staged_files_mutex_);
    const int64_t timeout_s = UnusedFileCloseTimeoutS();
    for (auto it = staged_files_.begin(); it != staged_files_.end();) {
      if (it->use_count() == 1 && (*it)->IsIdleLongerThan(timeout_s)) {
        released.push_back(*it);
        it = staged_files_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!released.empty()) {
    MarkUsed();
    released.clear();  // each last reference closes its file
  }
  if (!stopped_.load())
    lazy_close_timer_->RescheduleWithDefaultJitter(LazyCloseGcIntervalMs());
}

void VolumeHandle::PeriodicUpdate() {
  const int64_t now_s = Clock::Get()->NowSteadySeconds();
  if (now_s <
      last_configuration_update_s_.load() + kMinConfigurationIntervalSeconds) {
    return;
  }
  if (configuration_updates_in_flight_.HasReferences()) return;
  auto call = std::make_unique<ConfigurationCall>();
  call->request.set_volume_uuid(volume_uuid_);
  call->control.SetRetryMode(kRpcRetryModeNever);
  ConfigurationCall* raw = call.release();
  raw->control.SetCallback([this, raw] { PeriodicUpdateFinished(raw); },
                           "VolumeHandle::PeriodicUpdateFinished");
  configuration_updates_in_flight_.Increase();
  mrc_management_->getEffectiveVolumeConfiguration(&raw->control, &raw->request,
                                                   &raw->response);
}

void VolumeHandle::PeriodicUpdateFinished(ConfigurationCall* raw) {
  std::unique_ptr<ConfigurationCall> call(raw);
  if (call->control.GetResponseInto(&call->response)) {
    last_configuration_update_s_.exchange(Clock::Get()->NowSteadySeconds());
    if (call->response.has_configuration()) {
      const pbrpc::VolumeConfiguration& configuration =
          call->response.configuration();
      if (configuration.has_metadata_cache_configuration() &&
          inode_operations_ != nullptr) {
        inode_operations_->ReconfigureMetadataCache(
            configuration.metadata_cache_configuration());
      }
      if (configuration.has_io_policy() &&
          configuration.io_policy().has_rpc_retry_mode()) {
        rpc_retry_mode_.store(
            RpcRetryModeFromProto(configuration.io_policy().rpc_retry_mode()));
      }
      if (configuration.has_security_configuration() &&
          inode_operations_ != nullptr) {
        inode_operations_->ReconfigureSecurity(
            configuration.security_configuration());
      }
      ApplyPrefetchConfiguration(configuration.has_prefetch_configuration()
                                     ? &configuration.prefetch_configuration()
                                     : nullptr);
    }
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
      volume_deleted_.store(true);
    } else {
      VN_LOG(kLogWarning)
          << "Failed to update effective volume configuration for volume "
          << volume_uuid_ << ": " << error.error_message();
    }
  }
  call.reset();
  configuration_updates_in_flight_.Decrease();
}

void VolumeHandle::ApplyPrefetchConfiguration(
    const pbrpc::VolumePrefetchConfiguration* configuration) {
  std::shared_ptr<FilenamePrefetchEngine> old_engine;
  {
    MutexLock lock(&prefetch_engine_mutex_);
    if (configuration == nullptr || !WantsFilenamePrefetch(*configuration)) {
      old_engine.swap(filename_prefetch_engine_);
    } else if (IsFilenamePrefetchServiceType(
                   client_ != nullptr ? client_->GetServiceType() : 0)) {
      try {
        if (filename_prefetch_engine_ != nullptr) {
          filename_prefetch_engine_->SetConfiguration(*configuration);
        } else if (!FilePreOpenDisabled()) {
          filename_prefetch_engine_ =
              std::make_shared<FilenamePrefetchEngine>(*configuration);
        }
      } catch (const std::exception& e) {
        VN_LOG(kLogWarning)
            << "File prefetching disabled because of an invalid "
            << "regular expression in the volume configuration ('"
            << configuration->file_name_regex() << "'): " << e.what();
        old_engine.swap(filename_prefetch_engine_);
      }
    }
  }
  // Destroyed, when last, outside the mutex: its destructor waits for a
  // running collection.
  old_engine.reset();
}

std::shared_ptr<FilenamePrefetchEngine>
VolumeHandle::GetFilenamePrefetchEngine() {
  MutexLock lock(&prefetch_engine_mutex_);
  return filename_prefetch_engine_;
}

void VolumeHandle::CancelTimers() {
  stopped_.store(true);
  if (renew_timer_ != nullptr) renew_timer_->Cancel();
  if (lazy_close_timer_ != nullptr) lazy_close_timer_->Cancel();
}

void VolumeHandle::Stop() {
  VN_LOG(kLogInfo) << "Closing volume " << volume_uuid_;
  // Pre-opens open files of this volume: none may start a file after the
  // flushes below.
  if (inode_operations_ != nullptr)
    inode_operations_->WaitForPendingOperations();
  std::unordered_set<std::shared_ptr<FileInfo>> staged;
  {
    MutexLock lock(&staged_files_mutex_);
    staged.swap(staged_files_);
  }
  staged.clear();  // files nobody else holds close now
  {
    MutexLock lock(&async_flush_mutex_);
    while (async_flush_files_in_flight_ > 0) async_flush_finished_.Wait(&lock);
  }
  std::string open_ids;
  {
    TaskGroupWithException group(GetDefaultExecutor());
    for (const std::shared_ptr<FileInfo>& file : LiveOpenFiles()) {
      if (!open_ids.empty()) open_ids += " ";
      open_ids += std::to_string(file->GetFileId());
      group.Add("FlushOnStopFileInfo", [file] { file->Flush(true); });
    }
    CancelTimers();
    renewals_in_flight_.WaitForNoReferences();
    configuration_updates_in_flight_.WaitForNoReferences();
    try {
      group.JoinAndRethrow();
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Error closing file " << e.what();
    }
  }
  {
    // The flushes above may have deferred write-backs of their own.
    MutexLock lock(&async_flush_mutex_);
    while (async_flush_files_in_flight_ > 0) async_flush_finished_.Wait(&lock);
  }
  reopens_in_flight_.WaitForNoReferences();
  if (!open_ids.empty()) {
    VN_LOG(kLogError) << "Closing volume " << volume_uuid_
                      << " with open files: " << open_ids;
  }
}

bool VolumeHandle::IsUnusedUnmutexed() {
  {
    MutexLock lock(&table_mutex_);
    if (!file_infos_.empty()) return false;
  }
  if (!open_files_.empty()) return false;
  // Directory handles and requests in flight hold the inode operations:
  // the volume stays while they do.
  if (inode_operations_ != nullptr &&
      (inode_operations_.use_count() > 1 ||
       inode_operations_->HasPendingOperations())) {
    return false;
  }
  return !renewals_in_flight_.HasReferences() &&
         !configuration_updates_in_flight_.HasReferences();
}

bool VolumeHandle::TryCloseIfUnused() {
  {
    MutexLock lock(&open_files_mutex_);
    if (!IsUnusedUnmutexed()) return false;
  }
  // The timers are cancelled without open_files_mutex_: a running renewal
  // pass takes it.
  CancelTimers();
  renewals_in_flight_.WaitForNoReferences();
  configuration_updates_in_flight_.WaitForNoReferences();
  MutexLock lock(&open_files_mutex_);
  if (IsUnusedUnmutexed()) return true;
  // Used meanwhile: the volume stays open and its timers run again.
  stopped_.store(false);
  if (renew_timer_ != nullptr) {
    renew_timer_->RescheduleWithDefaultJitter(PeriodicVolumeTasksIntervalS() *
                                              1000);
  }
  if (lazy_close_timer_ != nullptr)
    lazy_close_timer_->Reschedule(LazyCloseGcIntervalMs());
  return false;
}

void VolumeHandle::TryReleaseAllLocks() {
  std::string open_ids;
  TaskGroupWithException group(GetDefaultExecutor());
  for (const std::shared_ptr<FileInfo>& file : LiveOpenFiles()) {
    if (!open_ids.empty()) open_ids += " ";
    open_ids += std::to_string(file->GetFileId());
    group.Add("TryReleaseLocks", [file] {
      try {
        file->TryReleaseAllLocks();
      } catch (const VarneloException&) {
      }
    });
  }
  try {
    group.JoinAndRethrow();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Error trying to release locks " << e.what();
  }
  if (!open_ids.empty()) {
    VN_LOG(kLogInfo) << "Released all locks for volume " << volume_uuid_
                     << " with open files: " << open_ids;
  }
}

void VolumeHandle::MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                           std::shared_ptr<FileIO> file_io) {
  const VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  // A file may lag behind the oldest write-back in flight by its own
  // window at most.
  const int64_t window_ms =
      file_info->GetDeferWritebackAfterCloseSeconds() * 1000;
  MutexLock lock(&async_flush_mutex_);
  // Already in flight: the running write-back goes round once more for
  // the flush request the file has counted.
  if (!file_info->RegisterDeferredWritebackInFlight()) return;
  const int64_t bytes = file_info->GetWritebackBytes();
  while (true) {
    const int64_t now = Clock::Get()->NowSteadyMillis();
    const int64_t age = async_flush_start_times_.empty()
                            ? 0
                            : now - *async_flush_start_times_.begin();
    if (window_ms >= age &&
        async_flush_files_in_flight_ < AsyncFlushFileLimit() &&
        async_flush_bytes_in_flight_ < AsyncFlushBytesLimit()) {
      break;
    }
    metrics.current_blocked_waiting_for_writes_in_flight.IncrementBy(1);
    metrics.blocked_waiting_for_writes_in_flight.Increment();
    async_flush_finished_.Wait(&lock);
    metrics.current_blocked_waiting_for_writes_in_flight.DecrementBy(1);
  }
  const int64_t start_ms = Clock::Get()->NowSteadyMillis();
  ++async_flush_files_in_flight_;
  async_flush_bytes_in_flight_ += bytes;
  async_flush_start_times_.insert(start_ms);
  metrics.deferred_writeback_backlog.Add(
      (start_ms - *async_flush_start_times_.begin()) * 1000000, 1);
  metrics.deferred_writeback_files_in_flight.IncrementBy(1);
  metrics.deferred_writeback_bytes_in_flight.IncrementBy(bytes);
  static ThreadPoolExecutor* const pool =
      GetStaticThreadPool("deferred_writeback", AsyncFlushThreads());
  SubmitTask(
      "FileInfo::AsyncFlush", pool,
      [file_info = std::move(file_info), file_io = std::move(file_io), start_ms,
       bytes] { file_info->AsyncFlush(file_io, start_ms, bytes); });
}

void VolumeHandle::AsyncFlushFinished(int64_t pending_key,
                                      int64_t pending_bytes) {
  const VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  MutexLock lock(&async_flush_mutex_);
  --async_flush_files_in_flight_;
  async_flush_bytes_in_flight_ -= pending_bytes;
  auto start = async_flush_start_times_.find(pending_key);
  if (start != async_flush_start_times_.end())
    async_flush_start_times_.erase(start);
  metrics.deferred_writeback_files_in_flight.DecrementBy(1);
  metrics.deferred_writeback_bytes_in_flight.DecrementBy(pending_bytes);
  async_flush_finished_.NotifyAll();
}

int64_t VolumeHandle::GetOldestPendingFlushAgeMs() {
  MutexLock lock(&async_flush_mutex_);
  if (async_flush_start_times_.empty()) return 0;
  return Clock::Get()->NowSteadyMillis() - *async_flush_start_times_.begin();
}

int64_t VolumeHandle::async_flush_files_in_flight() {
  MutexLock lock(&async_flush_mutex_);
  return async_flush_files_in_flight_;
}

}  // namespace varnelo
