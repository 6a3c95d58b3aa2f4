// Copyright the libvarnelo authors.
//
// FileInfo: the deferred write-back that the volume runs on its pool.
//
// States of a file: idle -> registered (deferred_writeback_in_flight_) ->
// running (AsyncFlush) -> idle, or running again when flushes arrived
// meanwhile, or failed: deferred_writeback_failed_ set for good, the error
// kept for the next flush, deferred_writeback_in_flight_ cleared so that
// FlushForClose writes the data itself. Every run ends with exactly one
// FileVolumeServices::AsyncFlushFinished, so the volume's pending counts
// come back down whatever happened.

#include <cerrno>
#include <exception>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/file_info.h"
#include "file/file_info_metrics.h"
#include "file/file_volume_services.h"
#include "time/clock.h"

namespace varnelo {

bool FileInfo::RegisterDeferredWritebackInFlight() {
  // A flush may have passed its failed check just before a write-back
  // failed: such a file is refused, not a broken invariant.
  if (deferred_writeback_failed_.load()) return false;
  return !deferred_writeback_in_flight_.exchange(true);
}

void FileInfo::RecordDeferredWritebackError(const std::string& message,
                                            int32_t error) {
  MutexLock lock(&error_mutex_);
  deferred_writeback_error_.emplace(error, message);
}

void FileInfo::AsyncFlush(std::shared_ptr<FileIO> file_io, int64_t pending_key,
                          int64_t pending_bytes) {
  for (;;) {
    VN_CHECK(deferred_writeback_in_flight_.load())
        << "deferred_writeback_in_flight_ == true " << GetGlobalFileId();
    GetFileInfoMetrics().deferred_writeback.Increment();
    deferred_flush_requests_.exchange(0);
    if (file_io == nullptr) {
      deferred_writeback_in_flight_.store(false);
      break;
    }
    bool failed = true;
    std::string failure;
    int32_t error = EIO;
    try {
      FlushCountedBytes(file_io.get(), true);
      failed = false;
    } catch (const PosixErrorException& e) {
      failure = e.what();
      error = e.posix_errno();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failed) {
      VN_LOG(kLogWarning) << "Failed to write back " << GetGlobalFileId()
                          << ": " << failure;
      RecordDeferredWritebackError(
          "Failed to write back " + GetGlobalFileId() + ": " + failure, error);
      deferred_writeback_failed_.store(true);
      deferred_writeback_in_flight_.store(false);
      break;
    }
    deferred_writeback_in_flight_.store(false);
    if (deferred_flush_requests_.load() == 0) break;
    // Flushes arrived during the write-back: this task covers them unless
    // another write-back has taken the file over.
    if (!RegisterDeferredWritebackInFlight()) break;
  }
  volume_->AsyncFlushFinished(pending_key, pending_bytes);
}

bool FileInfo::IsIdleLongerThan(int64_t limit_s) const {
  if (IsDeferredWritebackBusyOrFailed()) return false;
  const int64_t idle_s =
      (Clock::Get()->SteadyCoarseNanos() - last_use_ns_.load()) / 1000000000;
  const int64_t defer_close_s = defer_close_s_.load();
  return idle_s > (defer_close_s > 0 ? defer_close_s : limit_s);
}

}  // namespace varnelo
