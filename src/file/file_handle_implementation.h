// Copyright the libvarnelo authors.
//
// FileHandleImplementation: the FileHandle of an open file, a thin gate in
// front of the file's shared state (FileInfo) and I/O object (FileIO). It
// checks the handle's access mode and the application's offsets and
// lengths, sets the thread's RPC retry mode to the file's for the call,
// counts reads and writes in the open-file table and forwards the call with
// its open flags turned into the FileIO's arguments. Made only by FileInfo.
//
// Access modes: reads need a readable handle (the two low open-flag bits 0
// or 2), writes, truncations, merges, hole punches, allocations and the
// erasure-coding maintenance a writable one (1 or 2); EPERM otherwise.
// DisableAccessModeChecks lifts both checks for good; such a handle also
// counts as writable for Sync, Flush, Unlock and Close.
//
// Application input: a negative offset, length or size is EINVAL, and a
// range whose end passes the largest 64-bit offset is EFBIG, before
// anything reaches the file. So is a write, merge, allocation, hole punch
// or truncation that ends past the largest file the layout can hold
// (FileIO::LargestFileSize). A hole punch covers only the bytes below the
// file size: what lies past it is a hole already, so a punch costs what
// the file holds, whatever its length.
//
// The handle identity, the handle's own address as a number, goes with
// every read and write and with FileIO::OnHandleClosed, so that the file
// keeps one access stream per handle.
//
// Thread-safety: a handle has no lock of its own. Its fields do not change
// while it is open except access_mode_checks_disabled_ (an atomic set
// once); Close, Release and the destructor end it and must not race its
// other operations.

#ifndef VARNELO_FILE_FILE_HANDLE_IMPLEMENTATION_H_
#define VARNELO_FILE_FILE_HANDLE_IMPLEMENTATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_handle.h"
#include "metadata/GlobalTypes.pb.h"

namespace varnelo {

class AdvisoryLockManager;
class FileIO;
class FileInfo;
class OpenFileInfo;

class FileHandleImplementation : public FileHandle {
 public:
  // Zeros written per step when a hole punch falls back to writing them.
  static constexpr int64_t kMaxZeroWriteBytes = 8388608;

  FileHandleImplementation(pbrpc::SYSTEM_V_FCNTL open_flags,
                           std::shared_ptr<FileInfo> file_info,
                           std::shared_ptr<FileIO> file_io,
                           AdvisoryLockManager* lock_manager,
                           std::shared_ptr<OpenFileInfo> open_file_info);
  ~FileHandleImplementation() override;

  FileHandleImplementation(const FileHandleImplementation&) = delete;
  FileHandleImplementation& operator=(const FileHandleImplementation&) = delete;

  int Read(ReadResultView* target, const Range& range,
           const IoCallback& callback, BlockMarkerView* markers) override;
  int64_t Write(const char* data, const Range& range, bool sync,
                bool clear_special_capabilities,
                const IoCallback& callback) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  // Only on a writable handle; a full sync also drops the file's cached
  // attributes unless the policy disables it.
  void Sync(bool datasync) override;
  // Only on a writable handle: FileInfo::Flush(true).
  void Flush() override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  int64_t Fallocate(bool punch_hole, int64_t offset, int64_t length,
                    const IoCallback& callback) override;

  // After the lock is set the file drops what it cached before it; when
  // that fails the lock is released again and the error thrown.
  std::unique_ptr<osd::Lock> SetLock(uint64_t owner, int64_t offset,
                                     int64_t length, bool exclusive,
                                     bool wait) override;
  std::unique_ptr<osd::Lock> CheckLock(uint64_t owner, int64_t offset,
                                       int64_t length, bool exclusive) override;
  // A writable handle flushes first (a failure is ignored).
  void Unlock(uint64_t owner, int64_t offset, int64_t length,
              bool exclusive) override;
  std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t owner, bool shared,
                                              bool shared_access,
                                              bool allow_deletion,
                                              bool request_write) override;
  std::unique_ptr<osd::Lock> CheckShareModeDeletion(uint64_t owner) override;
  void ReleaseLocks(uint64_t owner) override;
  void Release(std::string* text) override;

  std::string GetVolumeUuid() override;
  int64_t GetFileId() override;
  std::string GetGlobalFileId() override;
  FileHandle* DuplicateFileHandle() override;

  void CatchUp(int64_t segment_start_offset,
               const std::vector<int>& stripes) override;
  void GetRebuildState(int64_t segment_start_offset,
                       jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_start_offset, int64_t row,
                     const std::vector<int>& stripes) override;
  void RebuildStripes(int64_t segment_start_offset,
                      const std::vector<int>& stripes) override;
  bool ConvertEcEncryption(int64_t segment_start_offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;

  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t entry_count, uint8_t* bitmap,
                            int32_t bitmap_length) override;
  int64_t GetObjectSize() override;
  int32_t GetNumberOfStorageFiles() override;
  pbrpc::OSDWriteResponse GetCurrentFileSize() override;
  int64_t PushFileSizeToMetadata() override;
  void DisableAccessModeChecks() override;
  void Close() override;

  // The text Release hands back (the open path's display path).
  void SetReleaseText(std::string text) { release_text_ = std::move(text); }
  pbrpc::SYSTEM_V_FCNTL open_flags() const { return open_flags_; }
  uint64_t identity() const { return reinterpret_cast<uintptr_t>(this); }
  bool IsWritable() const;

 private:
  // EPERM unless the handle may read, or write (`what`: "write",
  // "truncate", ...).
  void CheckRead() const;
  void CheckWrite(const char* what) const;
  // EBADF once the handle is closed.
  void CheckOpen() const;
  // CheckApplicationRange, then EFBIG for a range that ends past the
  // largest file the layout can hold.
  void CheckStoredRange(int64_t begin, int64_t size);
  bool direct() const;
  bool o_sync() const;
  int64_t FallocatePunchHole(int64_t offset, int64_t length,
                             const IoCallback& callback);
  int64_t FallocateExtend(int64_t offset, int64_t length,
                          const IoCallback& callback);

  std::atomic<bool> access_mode_checks_disabled_{false};
  const pbrpc::SYSTEM_V_FCNTL open_flags_;
  std::shared_ptr<FileInfo> file_info_;
  std::shared_ptr<FileIO> file_io_;
  AdvisoryLockManager* const lock_manager_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::string release_text_;
};

// EINVAL for a negative begin or size, EFBIG when the range's end passes
// the largest 64-bit offset.
void CheckApplicationRange(int64_t begin, int64_t size);

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_HANDLE_IMPLEMENTATION_H_
