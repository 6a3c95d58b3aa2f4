// Copyright the libvarnelo authors.
//
// FileInfo: construction, the opens that make handles, and the life of the
// FileIO (publication, waiting for a teardown, ReleaseFileIO).

#include "file/file_info.h"

#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/file_handle_implementation.h"
#include "file/file_info_metrics.h"
#include "time/clock.h"
#include "util/oft/open_file_info.h"

namespace varnelo {

namespace {

const pbrpc::IoPolicy& FileInfoPolicyOf(const pbrpc::openResponse& response) {
  return response.effective_io_policy();  // the default policy when absent
}

int64_t FileInfoNowNanos() { return Clock::Get()->SteadyCoarseNanos(); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool PolicyAsksObsoleteInteractiveMode(const pbrpc::IoPolicy& policy) {
  return policy.has_obsolete_interactive_mode() &&
         policy.obsolete_interactive_mode();
}
#pragma GCC diagnostic pop

}  // namespace

FileInfo::FileInfo(FileInfoParameters parameters)
    : lock_manager_(parameters.client_uuid, parameters.global_file_id),
      volume_(parameters.volume),
      mrc_service_(parameters.mrc_service),
      osd_client_factory_(parameters.osd_client_factory),
      delete_file_limiter_(parameters.delete_file_limiter),
      file_id_(parameters.global_file_id),
      credentials_holder_(std::move(parameters.renewal_trigger)),
      file_size_updater_(std::make_shared<FileSizeUpdater>(
          parameters.mrc_service,
          std::move(parameters.update_cached_filesize_cb))),
      open_file_info_(std::move(parameters.open_file_info)),
      last_use_ns_(FileInfoNowNanos()),
      path_(std::move(parameters.path)),
      parent_id_(parameters.parent_id),
      file_name_(std::move(parameters.file_name)),
      no_atime_update_(parameters.no_atime_update),
      make_file_io_(std::move(parameters.make_file_io)) {
  VN_CHECK(make_file_io_) << "a FileInfo needs the maker of its FileIO";
  file_io_context_.volume = volume_;
  file_io_context_.file_info = this;
  file_io_context_.mrc_service = mrc_service_;
  file_io_context_.osd_client_factory = osd_client_factory_;
  file_io_context_.credentials_holder = &credentials_holder_;
  file_io_context_.file_size_updater = file_size_updater_.get();
  file_io_context_.lock_manager = &lock_manager_;
  file_io_context_.delete_file_limiter = delete_file_limiter_;
  file_io_context_.hard_link_callback =
      std::move(parameters.hard_link_callback);
  file_io_context_.no_data_access = parameters.no_data_access;
  GetFileInfoMetrics().current_open_files.Increment();
  file_size_updater_->set_credentials_updater(&credentials_holder_);
}

FileInfo::~FileInfo() {
  GetFileInfoMetrics().current_open_files.DecrementBy(1);
  // Without CloseFileInfo a pre-opened FileIO is torn down here, while
  // every member its teardown touches is still alive.
  std::shared_ptr<FileIO> preopened;
  {
    MutexLock lock(&mutex_);
    preopened.swap(preopened_file_io_);
  }
  preopened.reset();
  MutexLock lock(&file_io_mutex_);
  VN_CHECK(file_io_.expired()) << GetGlobalFileId();
}

// ---- Reaching the FileIO ----------------------------------------------------

std::shared_ptr<FileIO> FileInfo::GetFileIO() {
  MutexLock lock(&file_io_mutex_);
  return file_io_.lock();
}

std::shared_ptr<FileIO> FileInfo::WaitForFileIO(MutexLock* lock) {
  for (;;) {
    std::shared_ptr<FileIO> file_io = GetFileIO();
    if (file_io != nullptr || !file_io_exists_.load()) return file_io;
    file_io_released_.Wait(lock);
  }
}

std::shared_ptr<FileIO> FileInfo::GetFileIOOrWait() {
  std::shared_ptr<FileIO> file_io = GetFileIO();
  if (file_io != nullptr || !file_io_exists_.load()) return file_io;
  MutexLock lock(&mutex_);
  return WaitForFileIO(&lock);
}

std::shared_ptr<FileIO> FileInfo::WrapFileIO(std::unique_ptr<FileIO> file_io) {
  // The shared pointer takes the object over even when making its control
  // block fails (the deleter then runs at once).
  return std::shared_ptr<FileIO>(file_io.release(),
                                 [this](FileIO* io) { ReleaseFileIO(io); });
}

void FileInfo::PublishFileIO(const std::shared_ptr<FileIO>& file_io) {
  {
    MutexLock lock(&file_io_mutex_);
    file_io_exists_.store(true);
    file_io_ = file_io;
  }
  file_io_released_.NotifyAll();
}

void FileInfo::ReleaseFileIO(FileIO* file_io) {
  std::unique_ptr<FileIO> owned(file_io);
  last_use_ns_.store(FileInfoNowNanos());
  MutexLock lock(&mutex_);
  credentials_holder_.SetLayoutChangedCallback(nullptr);
  // Only a FileIO that was published holds the file's size; one whose open
  // failed must not overwrite the stored state.
  const bool was_published = file_io_exists_.load();
  try {
    file_io->Shutdown();
    if (was_published && last_open_response_ != nullptr) {
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
          file_io->GetFileSizeRecord();
      pbrpc::Stat* stat = last_open_response_->mutable_stat();
      stat->mutable_posix_attrs()->set_size(record.logical_size_in_bytes());
      stat->mutable_system_attrs()->set_truncate_epoch(record.truncate_epoch());
    }
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Shutdown of " << GetGlobalFileId()
                      << " failed: " << e.what();
  }
  lock_manager_.StopRenewals();
  try {
    lock_manager_.UnlockAll(kRpcRetryModeInteractive);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Releasing the locks of " << GetGlobalFileId()
                        << " failed: " << e.what();
  }
  // The locking stub belongs to the FileIO that goes now; the next open
  // gives its own.
  lock_manager_.Configure(nullptr, lock_manager_.local_only());
  lock_manager_.StopRenewals();
  file_io_exists_.store(false);
  file_io_released_.NotifyAll();
  owned.reset();  // still under mutex_
}

// ---- Opens ------------------------------------------------------------------

void FileInfo::ConfigureLocksUnmutexed(FileIO* file_io,
                                       const pbrpc::IoPolicy& policy) {
  bool local = file_io->IsExternalFile();
  if (!local && policy.has_lock_scope()) {
    local = policy.lock_scope() == pbrpc::IoPolicy::CLIENT;
  }
  lock_manager_.Configure(file_io->GetLockingOsdClient(), local);
  lock_manager_.SetOpenFileInfo(open_file_info_);
}

void FileInfo::ApplyImplicitLocking(const pbrpc::openResponse& open_response) {
  const pbrpc::IoPolicy& policy = FileInfoPolicyOf(open_response);
  const int mode = policy.has_implicit_locking_mode()
                       ? static_cast<int>(policy.implicit_locking_mode())
                       : 0;
  // Only the whole-file modes lock at open; NO_LOCKING and the per-I/O
  // modes do not, whatever OBSOLETE_implicit_locking says.
  if (mode == pbrpc::FILE_NON_BLOCKING) {
    lock_manager_.SetImplicitLock(0, 0, /*exclusive=*/true, /*wait=*/false);
  } else if (mode == pbrpc::FILE_BLOCKING) {
    lock_manager_.SetImplicitLock(0, 0, /*exclusive=*/true, /*wait=*/true);
  }
}

void FileInfo::RememberOpenCredentials(
    const pbrpc::UserCredentials& credentials,
    const pbrpc::openResponse& open_response) {
  MutexLock lock(&credentials_mutex_);
  if (open_response.has_stat() && open_response.stat().has_snapshot_version()) {
    snapshot_version_ = open_response.stat().snapshot_version();
  }
  if (last_open_credentials_ == nullptr) {
    last_open_credentials_ = std::make_unique<pbrpc::UserCredentials>();
  }
  const auto& capability =
      open_response.file_storage_descriptor().access_capability();
  bool ranks_at_least = true;
  if (last_open_response_ != nullptr) {
    const auto& previous =
        last_open_response_->file_storage_descriptor().access_capability();
    try {
      ranks_at_least =
          CredentialsHolder::CompareAccessMode(capability, previous) >= 0;
    } catch (const VarneloException&) {
      // A capability without a mode ranks below every other.
      ranks_at_least = capability.has_access_mode();
    }
  }
  if (ranks_at_least) *last_open_credentials_ = credentials;
}

FileHandleImplementation* FileInfo::MakeHandle(
    pbrpc::SYSTEM_V_FCNTL flags, std::shared_ptr<FileIO> file_io) {
  return new FileHandleImplementation(flags, shared_from_this(),
                                      std::move(file_io), &lock_manager_,
                                      open_file_info_);
}

FileHandle* FileInfo::CreateFileHandle(
    const pbrpc::openResponse& open_response, pbrpc::SYSTEM_V_FCNTL flags,
    const pbrpc::UserCredentials& credentials, const FileOpenOptions& options) {
  const pbrpc::IoPolicy& policy = FileInfoPolicyOf(open_response);
  if (open_file_info_ != nullptr) open_file_info_->SetIoPolicy(policy, flags);

  // Declared before the lock: a FileIO whose open fails is torn down by
  // ReleaseFileIO only after mutex_ is let go.
  std::shared_ptr<FileIO> file_io;
  MutexLock lock(&mutex_);
  file_io = WaitForFileIO(&lock);
  if (file_io != nullptr) {
    if (credentials_holder_.UpgradeFromOpenResponse(open_response)) {
      file_io->Open(flags, open_response, options.may_retry_open,
                    open_file_info_, options.preopen, options.on_open_callback);
    }
  } else {
    credentials_holder_.SetOpenFileInfo(open_file_info_);
    credentials_holder_.UpdateFromOpenResponse(open_response);
    file_io = WrapFileIO(make_file_io_(file_io_context_, open_response,
                                       options.direct, options.mode,
                                       options.pagecache_store_cb));
    try {
      FileIO* io = file_io.get();
      credentials_holder_.SetLayoutChangedCallback(
          [io](const pbrpc::FileLayout& layout) {
            io->ScheduleReconfigure(layout);
          });
      ConfigureLocksUnmutexed(io, policy);
      ApplyImplicitLocking(open_response);
      io->Open(flags, open_response, options.may_retry_open, open_file_info_,
               options.preopen, options.on_open_callback);
      if (defer_writeback_after_close_s_.load() > 0) {
        io->ClearCacheConfigurationFlag();
      }
    } catch (...) {
      credentials_holder_.SetLayoutChangedCallback(nullptr);
      throw;
    }
    opened_.store(true);
    if (policy.has_rpc_retry_mode()) {
      rpc_retry_mode_.store(RpcRetryModeFromProto(policy.rpc_retry_mode()));
    } else if (PolicyAsksObsoleteInteractiveMode(policy)) {
      VN_LOG(kLogInfo) << "Setting rpc_retry_mode to interactive from "
                          "OBSOLETE interactive_mode flag.";
      rpc_retry_mode_.store(kRpcRetryModeInteractive);
    }
    PublishFileIO(file_io);
  }

  FileHandle* handle = nullptr;
  if (options.preopen) {
    preopened_file_io_ = file_io;
  } else {
    preopened_file_io_.reset();  // file_io keeps it alive
    handle = MakeHandle(flags, file_io);
  }
  RememberOpenCredentials(credentials, open_response);
  if (last_open_response_ == nullptr) {
    last_open_response_ = std::make_unique<pbrpc::openResponse>();
  }
  *last_open_response_ = open_response;
  const int access_mode = static_cast<int>(flags) & 3;
  auto [entry, inserted] =
      open_modes_by_user_.emplace(credentials.username(), access_mode);
  if (!inserted) entry->second |= access_mode;
  defer_writeback_after_close_s_.store(
      policy.has_defer_writeback_after_close_up_to_s()
          ? policy.defer_writeback_after_close_up_to_s()
          : 0);
  defer_close_s_.store(
      policy.has_defer_close_up_to_s() ? policy.defer_close_up_to_s() : 0);
  return handle;
}

FileHandle* FileInfo::MaybeCreateFileHandleFromOpenState(
    const std::string& user_name, pbrpc::SYSTEM_V_FCNTL flags,
    const FileReopenOptions& options) {
  // Declared before the lock: with `no_handle` a FileIO re-created here is
  // torn down at once, which takes mutex_ (ReleaseFileIO).
  std::shared_ptr<FileIO> file_io;
  std::shared_ptr<FileInfo> self;
  MutexLock lock(&mutex_);
  if (last_open_response_ == nullptr) return nullptr;
  auto entry = open_modes_by_user_.find(user_name);
  self = shared_from_this();
  if (entry == open_modes_by_user_.end()) return nullptr;
  // The caller's reference and `self`: no handle holds the file.
  if (!options.force && self.use_count() != 2) return nullptr;
  const int access_mode = static_cast<int>(flags) & 3;
  if (access_mode != entry->second && entry->second != 2) {
    open_modes_by_user_.erase(entry);
    return nullptr;
  }
  file_io = WaitForFileIO(&lock);
  if (file_io == nullptr) {
    GetFileInfoMetrics().reopen_lazily_closed_file.Increment();
    credentials_holder_.UpdateFromOpenResponse(*last_open_response_);
    file_io = WrapFileIO(make_file_io_(
        file_io_context_, *last_open_response_,
        (flags & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0,
        FileSizeValidationMode::kSkipValidation, options.pagecache_store_cb));
    try {
      FileIO* io = file_io.get();
      credentials_holder_.SetLayoutChangedCallback(
          [io](const pbrpc::FileLayout& layout) {
            io->ScheduleReconfigure(layout);
          });
      last_open_response_->set_file_was_created(false);
      ConfigureLocksUnmutexed(io, FileInfoPolicyOf(*last_open_response_));
      ApplyImplicitLocking(*last_open_response_);
      io->OpenFromOpenState(
          flags, *last_open_response_,
          FileSizeUpdater::FileSizeRecordFromOpenResponse(*last_open_response_),
          open_file_info_);
    } catch (...) {
      credentials_holder_.SetLayoutChangedCallback(nullptr);
      throw;
    }
    PublishFileIO(file_io);
  }
  last_use_ns_.store(FileInfoNowNanos());
  if (options.no_handle) return nullptr;
  return MakeHandle(flags, file_io);
}

FileHandleImplementation* FileInfo::DuplicateFileHandle(
    const FileHandleImplementation& source) {
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  VN_CHECK(file_io != nullptr) << "file_io " << GetGlobalFileId();
  return MakeHandle(source.open_flags(), std::move(file_io));
}

std::unordered_map<std::string, int> FileInfo::GetOpenModesByUser() {
  MutexLock lock(&mutex_);
  return open_modes_by_user_;
}

}  // namespace varnelo
