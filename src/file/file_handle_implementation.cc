// Copyright the libvarnelo authors.

#include "file/file_handle_implementation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/read_result.h"
#include "file/advisory_lock_manager.h"
#include "file/file_info.h"
#include "file/file_info_metrics.h"
#include "file/file_io.h"
#include "file/global_file_id.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "util/oft/open_file_info.h"

namespace varnelo {

namespace {

constexpr int kHandleAccessModeMask = 3;
constexpr int kHandleAccessWriteOnly = 1;
constexpr int kHandleAccessReadWrite = 2;
// The byte written at the end of an allocation past the end of the file.
constexpr char kHandleZeroByte = 0;

// Counts one read or write in the file's open-file record for its
// duration, also when the call throws.
class HandleIoStatistics {
 public:
  HandleIoStatistics(OpenFileInfo* record, int64_t bytes) : record_(record) {
    if (record_ != nullptr) record_->BeginIo(bytes);
  }
  ~HandleIoStatistics() {
    if (record_ != nullptr) record_->EndIo();
  }
  HandleIoStatistics(const HandleIoStatistics&) = delete;
  HandleIoStatistics& operator=(const HandleIoStatistics&) = delete;

 private:
  OpenFileInfo* const record_;
};

}  // namespace

void FileHandleImplementation::CheckStoredRange(int64_t begin, int64_t size) {
  CheckApplicationRange(begin, size);
  const int64_t largest = file_io_->LargestFileSize();
  if (begin + size > largest) {
    throw PosixErrorException(
        EFBIG, "File range beyond the largest file of the layout (" +
                   std::to_string(largest) + " bytes): " +
                   std::to_string(begin) + " + " + std::to_string(size));
  }
}

void CheckApplicationRange(int64_t begin, int64_t size) {
  if (begin < 0 || size < 0) {
    throw PosixErrorException(EINVAL, "Invalid file range: offset " +
                                          std::to_string(begin) + ", length " +
                                          std::to_string(size));
  }
  if (size > std::numeric_limits<int64_t>::max() - begin) {
    throw PosixErrorException(EFBIG, "File range beyond the largest offset: " +
                                         std::to_string(begin) + " + " +
                                         std::to_string(size));
  }
}

FileHandleImplementation::FileHandleImplementation(
    pbrpc::SYSTEM_V_FCNTL open_flags, std::shared_ptr<FileInfo> file_info,
    std::shared_ptr<FileIO> file_io, AdvisoryLockManager* lock_manager,
    std::shared_ptr<OpenFileInfo> open_file_info)
    : open_flags_(open_flags),
      file_info_(std::move(file_info)),
      file_io_(std::move(file_io)),
      lock_manager_(lock_manager),
      open_file_info_(std::move(open_file_info)) {
  GetFileInfoMetrics().current_file_handles.Increment();
}

FileHandleImplementation::~FileHandleImplementation() {
  if (file_info_ != nullptr || file_io_ != nullptr) Close();
  GetFileInfoMetrics().current_file_handles.DecrementBy(1);
}

// ---- Checks -----------------------------------------------------------------

bool FileHandleImplementation::IsWritable() const {
  const int mode = static_cast<int>(open_flags_) & kHandleAccessModeMask;
  return mode == kHandleAccessWriteOnly || mode == kHandleAccessReadWrite ||
         access_mode_checks_disabled_.load();
}

void FileHandleImplementation::CheckRead() const {
  if ((static_cast<int>(open_flags_) & kHandleAccessWriteOnly) != 0 &&
      !access_mode_checks_disabled_.load()) {
    throw PosixErrorException(EPERM,
                              "Trying to read on a write-only file handle.");
  }
}

void FileHandleImplementation::CheckWrite(const char* what) const {
  if (!IsWritable()) {
    throw PosixErrorException(EPERM, std::string("Trying to ") + what +
                                         " on a read-only file handle.");
  }
}

void FileHandleImplementation::CheckOpen() const {
  if (file_io_ == nullptr || file_info_ == nullptr) {
    throw PosixErrorException(EBADF, "The file handle is closed.");
  }
}

bool FileHandleImplementation::direct() const {
  return (open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT) != 0;
}

bool FileHandleImplementation::o_sync() const {
  return (open_flags_ & pbrpc::SYSTEM_V_FCNTL_H_O_SYNC) != 0;
}

// ---- Data -------------------------------------------------------------------

int FileHandleImplementation::Read(ReadResultView* target, const Range& range,
                                   const IoCallback& callback,
                                   BlockMarkerView* markers) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  CheckRead();
  CheckApplicationRange(range.Begin(), range.size());
  HandleIoStatistics statistics(open_file_info_.get(), range.size());
  return file_io_->Read(
      target, range,
      ReadOptions{
          .direct = direct(), .reader_key = identity(), .markers = markers},
      callback);
}

int64_t FileHandleImplementation::Write(const char* data, const Range& range,
                                        bool sync,
                                        bool clear_special_capabilities,
                                        const IoCallback& callback) {
  TraceScope trace("FileHandleImplementation::Write");
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  CheckWrite("write");
  CheckStoredRange(range.Begin(), range.size());
  HandleIoStatistics statistics(open_file_info_.get(), range.size());
  const bool through_cache = !sync && !o_sync() && !direct();
  const int64_t written = file_io_->Write(
      data, range,
      WriteOptions{.sync = sync || o_sync(),
                   .direct = direct(),
                   .clear_special_capabilities = clear_special_capabilities,
                   .writer_key = identity()},
      callback);
  if (through_cache) file_info_->AddUnwrittenBytes(range.size());
  return written;
}

void FileHandleImplementation::Merge(const Range& range,
                                     int64_t expected_truncate_epoch) {
  TraceScope trace("FileHandleImplementation::Merge");
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  CheckWrite("write");
  CheckStoredRange(range.Begin(), range.size());
  file_io_->Merge(range, expected_truncate_epoch);
}

void FileHandleImplementation::Sync(bool datasync) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  if (!IsWritable()) return;
  file_io_->Sync(datasync);
  // A deferred write-back that failed before is reported by this sync.
  file_info_->TakeDeferredWritebackError();
  if (!datasync) file_info_->InvalidateCachedAttributesAfterFsync();
}

void FileHandleImplementation::Flush() {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  if (IsWritable()) file_info_->Flush(true);
}

void FileHandleImplementation::Truncate(int64_t new_size,
                                        bool clear_special_capabilities) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  CheckWrite("truncate");
  if (new_size < 0) {
    throw PosixErrorException(EINVAL,
                              "Invalid file size " + std::to_string(new_size));
  }
  CheckStoredRange(0, new_size);
  file_io_->Truncate(new_size, clear_special_capabilities);
}

int64_t FileHandleImplementation::Fallocate(bool punch_hole, int64_t offset,
                                            int64_t length,
                                            const IoCallback& callback) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  // Allocating may extend the file and a hole punch drops data: both write.
  CheckWrite("write");
  CheckStoredRange(offset, length);
  if (length == 0) {
    throw PosixErrorException(EINVAL, "Invalid allocation length 0");
  }
  return punch_hole ? FallocatePunchHole(offset, length, callback)
                    : FallocateExtend(offset, length, callback);
}

int64_t FileHandleImplementation::FallocatePunchHole(
    int64_t offset, int64_t length, const IoCallback& callback) {
  // Past the file size the file is a hole already: only the bytes below
  // it are punched (and, where the service cannot punch, written).
  const int64_t file_size =
      file_io_->GetFileSizeRecord().logical_size_in_bytes();
  if (file_size <= offset) {
    if (callback) callback(0);
    return 0;
  }
  length = std::min(length, file_size - offset);
  try {
    return file_io_->Write(
        nullptr, Range(offset, length),
        WriteOptions{
            .direct = direct(), .deallocate = true, .writer_key = identity()},
        callback);
  } catch (const ErrorResponseException& e) {
    if (e.error_type() != pbrpc::NOT_IMPLEMENTED) throw;
    VN_LOG(kLogInfo) << "The data service cannot punch holes into "
                     << file_io_->GetGlobalFileId() << "; writing zeros";
  }
  // The data service cannot deallocate: zeros are written instead, one
  // synchronous write at a time, so that the buffer outlives every write
  // and the count is what the file took.
  const std::vector<char> zeros(std::min(length, kMaxZeroWriteBytes), 0);
  const int64_t buffer_size = static_cast<int64_t>(zeros.size());
  int64_t written = 0;
  while (written < length) {
    const Range piece(offset + written,
                      std::min(buffer_size, length - written));
    const int64_t result = file_io_->Write(
        zeros.data(), piece,
        WriteOptions{.direct = direct(), .writer_key = identity()},
        IoCallback());
    if (result <= 0) {
      throw PosixErrorException(
          EIO, "Writing zeros into " + file_io_->GetGlobalFileId() + " at " +
                   std::to_string(piece.Begin()) + " made no progress");
    }
    written += std::min(result, piece.size());
  }
  if (callback) callback(static_cast<int>(std::min<int64_t>(written, INT_MAX)));
  return written;
}

int64_t FileHandleImplementation::FallocateExtend(int64_t offset,
                                                  int64_t length,
                                                  const IoCallback& callback) {
  const Range last_byte(offset + length - 1, 1);
  char byte = 0;
  ReadResultCollector collector(1, &byte);
  const int read = file_io_->Read(
      collector.root_view(), last_byte,
      ReadOptions{.direct = direct(), .reader_key = identity()}, IoCallback());
  if (read > 0) {
    // The file already reaches the end of the range.
    if (callback) callback(0);
    return 0;
  }
  return file_io_->Write(
      &kHandleZeroByte, last_byte,
      WriteOptions{.direct = direct(), .writer_key = identity()}, callback);
}

// ---- Locks ------------------------------------------------------------------

std::unique_ptr<osd::Lock> FileHandleImplementation::SetLock(
    uint64_t owner, int64_t offset, int64_t length, bool exclusive, bool wait) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  std::unique_ptr<osd::Lock> lock =
      lock_manager_->SetLock(owner, offset, length, exclusive, wait);
  try {
    // Data written before the lock goes out first; OnLockAcquired would
    // only log a failure of its own flush, so its error is met here.
    file_io_->Flush(false);
    file_io_->OnLockAcquired();
  } catch (const VarneloException& e) {
    // The caller is told the lock failed: it must not stay held.
    VN_LOG(kLogError) << "Error in post-lock handler ("
                      << file_io_->GetGlobalFileId() << "):" << e.what();
    try {
      lock_manager_->UnlockRange(owner, offset, length, exclusive);
    } catch (const VarneloException& unlock_error) {
      VN_LOG(kLogWarning) << "Releasing the lock again failed: "
                          << unlock_error.what();
    }
    throw;
  }
  return lock;
}

std::unique_ptr<osd::Lock> FileHandleImplementation::CheckLock(uint64_t owner,
                                                               int64_t offset,
                                                               int64_t length,
                                                               bool exclusive) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  return lock_manager_->CheckLock(owner, offset, length, exclusive, false,
                                  false, false, osd::Lock::POSIX);
}

void FileHandleImplementation::Unlock(uint64_t owner, int64_t offset,
                                      int64_t length, bool exclusive) {
  CheckOpen();
  ScopedRpcRetryMode retry(file_info_->GetRpcRetryMode(), false);
  if (IsWritable()) {
    try {
      file_io_->Flush(true);
    } catch (const VarneloException& e) {
      VN_LOG(kLogInfo) << "Flush before unlock of "
                       << file_io_->GetGlobalFileId()
                       << " failed: " << e.what();
    }
  }
  lock_manager_->UnlockRange(owner, offset, length, exclusive);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::SetShareModeLock(
    uint64_t owner, bool shared, bool shared_access, bool allow_deletion,
    bool request_write) {
  CheckOpen();
  return lock_manager_->SetShareModeLock(owner, shared, shared_access,
                                         allow_deletion, request_write);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::CheckShareModeDeletion(
    uint64_t owner) {
  CheckOpen();
  if (lock_manager_->local_only()) {
    auto lock = std::make_unique<osd::Lock>();
    lock->set_owner_id(lock_manager_->MakeGlobalOwnerId(owner));
    lock->set_prevent_deletion(false);
    return lock;
  }
  return lock_manager_->CheckLock(owner, 0, -1, false, true, false, true,
                                  osd::Lock::SHARE_MODE);
}

void FileHandleImplementation::ReleaseLocks(uint64_t owner) {
  CheckOpen();
  lock_manager_->ReleaseLocksOfProcess(owner);
}

// ---- Life
// ---------------------------------------------------------------------

void FileHandleImplementation::Close() {
  if (file_io_ != nullptr) {
    if (file_info_ != nullptr && IsWritable()) {
      try {
        file_info_->FlushForClose();
      } catch (const VarneloException& e) {
        VN_LOG(kLogInfo) << "Flush at close of " << file_io_->GetGlobalFileId()
                         << " failed: " << e.what();
      }
    }
    try {
      file_io_->OnHandleClosed(identity());
    } catch (const VarneloException& e) {
      VN_LOG(kLogInfo) << "Close of a handle of " << file_io_->GetGlobalFileId()
                       << " failed: " << e.what();
    }
  }
  // Either may be the last reference (ReleaseFileIO, the volume's close).
  file_io_.reset();
  file_info_.reset();
}

void FileHandleImplementation::Release(std::string* text) {
  Close();
  if (text != nullptr) *text = release_text_;
  delete this;
}

FileHandle* FileHandleImplementation::DuplicateFileHandle() {
  CheckOpen();
  return file_info_->DuplicateFileHandle(*this);
}

void FileHandleImplementation::DisableAccessModeChecks() {
  access_mode_checks_disabled_.store(true);
}

// ---- Queries and maintenance
// ----------------------------------------------------

std::string FileHandleImplementation::GetVolumeUuid() {
  CheckOpen();
  return ExtractVolumeUuidFromGlobalFileId(file_info_->GetGlobalFileId());
}

int64_t FileHandleImplementation::GetFileId() {
  CheckOpen();
  return ExtractFileIdFromGlobalFileId(file_info_->GetGlobalFileId());
}

std::string FileHandleImplementation::GetGlobalFileId() {
  CheckOpen();
  return file_io_->GetGlobalFileId();
}

void FileHandleImplementation::CatchUp(int64_t segment_start_offset,
                                       const std::vector<int>& stripes) {
  CheckOpen();
  CheckWrite("write");
  file_io_->CatchUp(segment_start_offset, stripes);
}

void FileHandleImplementation::GetRebuildState(int64_t segment_start_offset,
                                               jni::EcRebuildState* state) {
  CheckOpen();
  file_io_->GetRebuildState(segment_start_offset, state);
}

void FileHandleImplementation::RebuildObject(int64_t segment_start_offset,
                                             int64_t row,
                                             const std::vector<int>& stripes) {
  CheckOpen();
  CheckWrite("write");
  file_io_->RebuildObject(segment_start_offset, row, stripes);
}

void FileHandleImplementation::RebuildStripes(int64_t segment_start_offset,
                                              const std::vector<int>& stripes) {
  CheckOpen();
  CheckWrite("write");
  file_io_->RebuildStripes(segment_start_offset, stripes);
}

bool FileHandleImplementation::ConvertEcEncryption(
    int64_t segment_start_offset) {
  CheckOpen();
  CheckWrite("write");
  return file_io_->ConvertEcEncryption(segment_start_offset);
}

void FileHandleImplementation::CheckConsistencyAndRepair(
    int64_t segment_start_offset) {
  CheckOpen();
  CheckWrite("write");
  file_io_->CheckConsistencyAndRepair(segment_start_offset);
}

bool FileHandleImplementation::GetClientXattr(const std::string& name,
                                              std::string* value) {
  CheckOpen();
  return file_io_->GetClientXattr(name, value);
}

int32_t FileHandleImplementation::GetChangedObjects(int64_t* file_versions,
                                                    int64_t* base_versions,
                                                    int32_t entry_count,
                                                    uint8_t* bitmap,
                                                    int32_t bitmap_length) {
  CheckOpen();
  return file_io_->GetChangedObjects(file_versions, base_versions, entry_count,
                                     bitmap,
                                     static_cast<int64_t>(bitmap_length));
}

int64_t FileHandleImplementation::GetObjectSize() {
  CheckOpen();
  return file_io_->GetObjectSize();
}

int32_t FileHandleImplementation::GetNumberOfStorageFiles() {
  CheckOpen();
  return file_io_->GetObjectCount();
}

pbrpc::OSDWriteResponse FileHandleImplementation::GetCurrentFileSize() {
  CheckOpen();
  return FileSizeRecordToOsdWriteResponse(file_io_->GetFileSizeRecord());
}

int64_t FileHandleImplementation::PushFileSizeToMetadata() {
  CheckOpen();
  return file_io_->ValidateFileSize();
}

}  // namespace varnelo
