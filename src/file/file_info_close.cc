// Copyright the libvarnelo authors.
//
// FileInfo: flushes, the final close, truncation at the data services and
// the release of every lock.

#include <functional>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/file_info.h"
#include "file/file_volume_services.h"
#include "threads/trace_log.h"

namespace varnelo {

void FileInfo::TakeDeferredWritebackError() {
  std::optional<std::pair<int32_t, std::string>> error;
  {
    MutexLock lock(&error_mutex_);
    error.swap(deferred_writeback_error_);
  }
  if (error.has_value()) {
    throw PosixErrorException(error->first, error->second);
  }
}

void FileInfo::FlushCountedBytes(FileIO* file_io, bool force_size_update) {
  const int64_t taken = unwritten_bytes_.exchange(0);
  try {
    file_io->Flush(force_size_update);
  } catch (...) {
    unwritten_bytes_.fetch_add(taken);
    throw;
  }
}

void FileInfo::Flush(bool force_size_update) {
  TakeDeferredWritebackError();
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  if (file_io == nullptr) return;
  if (defer_writeback_after_close_s_.load() < 1 ||
      deferred_writeback_failed_.load() || volume_ == nullptr) {
    deferred_flush_requests_.store(0);
    FlushCountedBytes(file_io.get(), force_size_update);
    return;
  }
  deferred_flush_requests_.fetch_add(1);
  volume_->MaybeScheduleAsyncFlush(shared_from_this(), std::move(file_io));
}

void FileInfo::FlushForClose() {
  TakeDeferredWritebackError();
  if (deferred_writeback_in_flight_.load()) return;
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  VN_CHECK(file_io != nullptr) << "file_io " << GetGlobalFileId();
  deferred_flush_requests_.store(0);
  FlushCountedBytes(file_io.get(), true);
}

void FileInfo::FlushOnForcedClose() {
  {
    MutexLock lock(&mutex_);
    const long references = shared_from_this().use_count();
    if (references > 2) {
      VN_LOG(kLogWarning) << "Flushing file " << GetGlobalFileId()
                          << " now which is still in use, "
                          << "because the file is forcefully closed. "
                          << "The volume probably closes now.";
    }
  }
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  deferred_flush_requests_.store(0);
  if (file_io != nullptr) FlushCountedBytes(file_io.get(), false);
}

void FileInfo::CloseFileInfo() {
  TraceScope trace("FileInfo::CloseFileInfo");
  trace.AddTracePoint("Timers cancelled");
  lock_manager_.StopRenewals();
  try {
    lock_manager_.UnlockAll(kRpcRetryModeInteractive);
    lock_manager_.LogRemainingLocks();
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Releasing the locks of " << GetGlobalFileId()
                        << " failed: " << e.what();
  }
  std::shared_ptr<FileIO> preopened;
  {
    MutexLock lock(&mutex_);
    preopened.swap(preopened_file_io_);
  }
  // The last reference of a pre-opened FileIO goes without mutex_ held.
  preopened.reset();
  file_size_updater_->Close();

  {
    MutexLock io_lock(&file_io_mutex_);
    VN_CHECK(file_io_.use_count() <= 1)
        << "file_io_.use_count() <= 1 " << GetGlobalFileId();
    file_io_.reset();
  }
  trace.AddTracePoint("Locks released");
  // The callback reaches the volume: it runs with no lock of the file held.
  std::function<void()> on_close;
  {
    MutexLock lock(&mutex_);
    on_close.swap(on_close_);
  }
  if (on_close) {
    try {
      on_close();
    } catch (const VarneloException& e) {
      VN_LOG(kLogInfo) << "Failed to delete " << GetGlobalFileId()
                       << " on close: " << e.what()
                       << ". A cleanup task will remove the data";
    }
  }
}

void FileInfo::TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) {
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  VN_CHECK(file_io != nullptr) << "file_io " << GetGlobalFileId();
  file_io->Truncate(new_size, truncate_epoch);
}

void FileInfo::TryReleaseAllLocks() {
  try {
    lock_manager_.UnlockAll(kRpcRetryModeOnlyRedirect);
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "Releasing the locks of " << GetGlobalFileId()
                     << " failed: " << e.what();
  }
}

}  // namespace varnelo
