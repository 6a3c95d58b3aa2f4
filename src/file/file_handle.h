// Copyright the libvarnelo authors.
//
// FileHandle: an application's handle on an open file. The adapters hold
// nothing else of an open file: every read, write, truncate, lock, sync,
// close and erasure-coding maintenance call on it goes through one of the
// operations below, in this order. Several handles of one file (one per
// open, plus duplicates) share the file's FileInfo and FileIO; the only
// implementation is FileHandleImplementation.
//
//   FileHandle* handle = file_info->CreateFileHandle(...);
//   handle->Write(data, Range(0, n), /*sync=*/false, false, {});
//   handle->Flush();
//   handle->ReleaseLocks(owner);
//   handle->Release(nullptr);  // closes and deletes the handle
//
// Errors are exceptions: PosixErrorException with EPERM for an access
// mode that forbids the operation, EINVAL for a negative offset, length
// or size, and whatever the FileIO or the lock manager throws.
//
// Thread-safety: a handle may be used from several threads at once, except
// that Release and the destructor end it.

#ifndef VARNELO_FILE_FILE_HANDLE_H_
#define VARNELO_FILE_FILE_HANDLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/range.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo {

namespace jni {
class EcRebuildState;
}  // namespace jni

class BlockMarkerView;
class ReadResultView;

class FileHandle {
 public:
  // Completion of an asynchronous read or write: the byte count, or a
  // negative errno. Empty for a synchronous call.
  using IoCallback = std::function<void(int)>;

  // Closes the handle when Close or Release has not.
  virtual ~FileHandle() = default;

  // Bytes read (synchronous) into `target`; `markers` may be null.
  virtual int Read(ReadResultView* target, const Range& range,
                   const IoCallback& callback, BlockMarkerView* markers) = 0;
  // `sync` is or-ed with the handle's O_SYNC; `clear_special_capabilities`
  // is handed to the FileIO unchanged. Returns the bytes written.
  virtual int64_t Write(const char* data, const Range& range, bool sync,
                        bool clear_special_capabilities,
                        const IoCallback& callback) = 0;
  // The range must be block-aligned.
  virtual void Merge(const Range& range, int64_t expected_truncate_epoch) = 0;
  virtual void Sync(bool datasync) = 0;
  virtual void Flush() = 0;
  virtual void Truncate(int64_t new_size, bool clear_special_capabilities) = 0;
  // Allocates [offset, offset + length) (extending the file when it ends
  // before), or punches a hole there. Returns the bytes written for it.
  virtual int64_t Fallocate(bool punch_hole, int64_t offset, int64_t length,
                            const IoCallback& callback) = 0;

  // Advisory locks of a lock owner (a number the adapter chooses).
  virtual std::unique_ptr<osd::Lock> SetLock(uint64_t owner, int64_t offset,
                                             int64_t length, bool exclusive,
                                             bool wait) = 0;
  virtual std::unique_ptr<osd::Lock> CheckLock(uint64_t owner, int64_t offset,
                                               int64_t length,
                                               bool exclusive) = 0;
  virtual void Unlock(uint64_t owner, int64_t offset, int64_t length,
                      bool exclusive) = 0;
  virtual std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t owner,
                                                      bool shared,
                                                      bool shared_access,
                                                      bool allow_deletion,
                                                      bool request_write) = 0;
  virtual std::unique_ptr<osd::Lock> CheckShareModeDeletion(uint64_t owner) = 0;
  virtual void ReleaseLocks(uint64_t owner) = 0;
  // Closes the handle, copies its release text into `text` (may be null)
  // and deletes it.
  virtual void Release(std::string* text) = 0;

  virtual std::string GetVolumeUuid() = 0;
  virtual int64_t GetFileId() = 0;
  virtual std::string GetGlobalFileId() = 0;
  // A new handle of the same file and open flags, owned by the caller
  // (who ends it with Release).
  virtual FileHandle* DuplicateFileHandle() = 0;

  // Erasure-coding maintenance of the segment starting at
  // `segment_start_offset`.
  virtual void CatchUp(int64_t segment_start_offset,
                       const std::vector<int>& stripes) = 0;
  virtual void GetRebuildState(int64_t segment_start_offset,
                               jni::EcRebuildState* state) = 0;
  virtual void RebuildObject(int64_t segment_start_offset, int64_t row,
                             const std::vector<int>& stripes) = 0;
  virtual void RebuildStripes(int64_t segment_start_offset,
                              const std::vector<int>& stripes) = 0;
  virtual bool ConvertEcEncryption(int64_t segment_start_offset) = 0;
  virtual void CheckConsistencyAndRepair(int64_t segment_start_offset) = 0;

  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
  virtual int32_t GetChangedObjects(int64_t* file_versions,
                                    int64_t* base_versions, int32_t entry_count,
                                    uint8_t* bitmap, int32_t bitmap_length) = 0;
  virtual int64_t GetObjectSize() = 0;
  virtual int32_t GetNumberOfStorageFiles() = 0;
  // The file's size, truncate epoch and allocated bytes as a write answer.
  virtual pbrpc::OSDWriteResponse GetCurrentFileSize() = 0;
  // Re-derives the size from storage and reports it to the metadata
  // service; returns it.
  virtual int64_t PushFileSizeToMetadata() = 0;
  // From now on the handle reads and writes whatever its access mode.
  virtual void DisableAccessModeChecks() = 0;
  // Flushes (errors swallowed) and drops the handle's references.
  virtual void Close() = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_HANDLE_H_
