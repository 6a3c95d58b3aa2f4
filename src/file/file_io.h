// Copyright the libvarnelo authors.
//
// FileIO: the I/O object behind every handle of one open file. The
// open-file state (FileInfo) owns exactly one per open period and hands it
// to every handle it makes; reads, writes, truncations, syncs, flushes,
// re-configurations after layout changes, erasure-coding maintenance and
// the client-computed attributes of the file all pass through it.
//
// Implementations: PlainFile (data in segments of stripes at the data
// services), CloudFile (a stub whose data lies at an external location;
// read side only) and SnapshottedFile, the wrapper every open file gets,
// which holds a PlainFile or a CloudFile and adds reads through frozen
// older versions and the switch to a new version.
//
//   FileIOContext context{volume, file_info, mrc, osd_clients, &credentials,
//                         updater.get(), &locks, limiter, on_hard_link,
//                         /*no_data_access=*/false};
//   std::unique_ptr<FileIO> file = CreateSnapshottedFile(
//       context, open_response, direct, FileSizeValidationMode::kValidate,
//       pagecache_store_cb);
//   file->Open(flags, open_response, may_retry, open_file_info, false, {});
//   WriteOptions write;
//   write.writer_key = key;
//   file->Write(data, Range(0, n), write, {});
//   file->Flush(false);
//   file->Shutdown();
//
// Ownership: held by shared pointers (the FileInfo and every handle); the
// last release calls Shutdown and then destroys the object. A
// SnapshottedFile owns its inner object.
//
// An operation an implementation does not support throws
// PosixErrorException without a backtrace: ENXIO "Operation is not
// available for file stub" (files at external locations) or EIO
// "Operation is not implemented" (ThrowNotAvailableForFileStub,
// ThrowNotImplemented). All other errors are exceptions too:
// PosixErrorException (errno), ErrorResponseException (the service's
// error type), VarneloException. Answers of services that break the
// file's invariants are VarneloException, never the end of the process.
//
// Thread-safety: every operation may be called from any thread; each
// implementation states its locks. Shutdown is called once, after the
// last operation.

#ifndef VARNELO_FILE_FILE_IO_H_
#define VARNELO_FILE_FILE_IO_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "cache/common/io_options.h"
#include "cache/file_size_sink_with_source.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

namespace jni {
class EcRebuildState;
}  // namespace jni

namespace pbrpc {
class MRCService;
}  // namespace pbrpc

class AdvisoryLockManager;
class BlockMarker;
class BlockMarkerView;
class CredentialsHolder;
class DeleteFileLimiter;
class FileInfo;
class FileSizeUpdater;
class FileVolumeServices;
class OpenFileInfo;
class OsdClientFactory;
class ReadResultView;

// How an open treats the file size the data services report.
enum class FileSizeValidationMode : int32_t {
  // The size computed from the data services is compared with the
  // metadata service's; a smaller one refuses the open.
  kValidate = 0,
  // No comparison: the re-creation from a saved open state and the
  // data-deletion path.
  kSkipValidation = 2,
};

// Called once for every hard link (parent directory file id, file name)
// of a new version's open response.
using HardLinkCallback =
    std::function<void(int64_t parent_id, const std::string& file_name)>;

// Receives file data with its file range for the kernel page cache.
using PageCacheStoreCallback =
    std::function<void(const char* data, Range range)>;

// What the factories need to build a file's FileIO. A FileInfo fills one
// at construction and keeps it for the file's life; the volume fills a
// reduced one (no FileInfo, no size updater, no lock manager) for files
// it handles without opening them. No pointer is owned; every object
// outlives the FileIOs built from the context.
struct FileIOContext {
  FileVolumeServices* volume = nullptr;
  FileInfo* file_info = nullptr;  // may be null
  pbrpc::MRCService* mrc_service = nullptr;
  OsdClientFactory* osd_client_factory = nullptr;
  CredentialsHolder* credentials_holder = nullptr;
  FileSizeUpdater* file_size_updater = nullptr;  // may be null
  AdvisoryLockManager* lock_manager = nullptr;   // may be null
  DeleteFileLimiter* delete_file_limiter = nullptr;
  HardLinkCallback hard_link_callback;
  // The file serves no data operations (metadata-only opens).
  bool no_data_access = false;
};

class FileIO {
 public:
  // Completion of an asynchronous read or write: the byte count, or a
  // negative errno.
  using IoCallback = std::function<void(int)>;

  virtual ~FileIO() = default;

  // Applies an open (the first or a later one of the same file).
  // `on_open_callback` (may be empty) runs when a pre-open prefetch ends.
  virtual void Open(pbrpc::SYSTEM_V_FCNTL flags,
                    const pbrpc::openResponse& open_response,
                    bool may_retry_open,
                    const std::shared_ptr<OpenFileInfo>& open_file_info,
                    bool preopen,
                    const std::function<void()>& on_open_callback) = 0;
  // Re-creates an open file from a saved open state whose size is known.
  virtual void OpenFromOpenState(
      pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& file_size_record,
      const std::shared_ptr<OpenFileInfo>& open_file_info) = 0;

  // Reads `range` into `view`. Without `callback` the call is synchronous
  // and returns the bytes read; with one it returns at once and the count
  // arrives through the callback. Of `options` the file level reads
  // `direct`, `reader_key` (the handle's identity) and `markers` (may be
  // null: collects the blocks that were found); it finds the access
  // pattern itself.
  virtual int Read(ReadResultView* view, const Range& range,
                   const ReadOptions& options, const IoCallback& callback) = 0;
  // Writes `range` from `buf` (null with `options.deallocate`: the range
  // becomes a hole). `options.expected_truncate_epoch`, when set, must
  // match the file's; the access pattern is found from
  // `options.writer_key`.
  virtual int64_t Write(const char* buf, const Range& range,
                        const WriteOptions& options,
                        const IoCallback& callback) = 0;
  // Moves the range's data of a snapshotted file into its overlay.
  virtual void Merge(const Range& range, int64_t expected_truncate_epoch) = 0;
  // Full truncation: metadata service and storage.
  virtual void Truncate(int64_t new_size, bool clear_special_capabilities) = 0;
  // Truncation at the data services only, with the epoch the metadata
  // service issued. Callers pass an int64_t epoch (a plain int literal
  // would not choose between the two overloads).
  virtual void Truncate(int64_t new_file_size, int64_t truncate_epoch) = 0;
  // Persists written data and the file size.
  virtual void Sync(bool data_only) = 0;
  // Writes back dirty data.
  virtual void Flush(bool force_size_update) = 0;
  // Deletes the file's data at the data services.
  virtual void DeleteFileData() = 0;
  // The storage client for advisory locks; null when there is none.
  virtual osd::StorageService* GetLockingOsdClient() = 0;
  virtual pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecord() = 0;
  virtual void UpdateFileSizeFromStorage() = 0;

  // Takes a new storage descriptor and rebuilds the segment list.
  virtual void Reconfigure(const pbrpc::openResponse& open_response) = 0;
  // Synchronous re-configuration when `layout` is newer.
  virtual void MaybeReconfigure(const pbrpc::FileLayout& layout) = 0;
  // Asynchronous re-configuration; the credentials holder's layout-change
  // callback.
  virtual void ScheduleReconfigure(const pbrpc::FileLayout& layout) = 0;

  // --- Erasure-coding maintenance of one segment, named by its start ---
  virtual void CatchUpIfNeeded() = 0;
  virtual void CatchUp(int64_t segment_start_offset,
                       const std::vector<int>& stripes) = 0;
  virtual void GetRebuildState(int64_t segment_start_offset,
                               jni::EcRebuildState* state) = 0;
  virtual void RebuildObject(int64_t segment_start_offset, int64_t row,
                             const std::vector<int>& stripes) = 0;
  virtual void RebuildStripes(int64_t segment_start_offset,
                              const std::vector<int>& stripes) = 0;
  // Whether anything was converted.
  virtual bool ConvertEcEncryption(int64_t segment_start_offset) = 0;
  virtual void CheckConsistencyAndRepair(int64_t segment_start_offset) = 0;
  virtual void UpdateEcState() = 0;

  // Called once before destruction: joins background work, closes caches.
  virtual void Shutdown() = 0;
  // After the handle set an advisory lock: data cached before it is
  // dropped. Errors are logged, not passed on.
  virtual void OnLockAcquired() = 0;
  virtual void SetModificationTime(int64_t mtime_ns) = 0;
  // True when `name` is a client-computed attribute; `value` then holds it.
  virtual bool GetClientXattr(const std::string& name, std::string* value) = 0;
  // The file's changed objects since the given versions: fills the
  // version entries and the bitmap; returns the number of objects.
  virtual int32_t GetChangedObjects(int64_t* file_versions,
                                    int64_t* base_versions, int32_t entry_count,
                                    uint8_t* bitmap, int64_t bitmap_length) = 0;
  virtual int64_t GetObjectSize() = 0;
  // The largest size the file's layout can hold: data, an allocation or
  // a new size that ends past it cannot be stored.
  virtual int64_t LargestFileSize() = 0;
  virtual int GetObjectCount() = 0;
  virtual bool IsErasureCoded() = 0;
  // Clears the deferred-write-back switch of the file's cache configuration.
  virtual void ClearCacheConfigurationFlag() = 0;
  virtual const std::string& GetGlobalFileId() = 0;
  // Whether the open repaired an inconsistent file size.
  virtual bool WasFileSizeRepaired() = 0;
  // Re-derives the file size from storage, pushes it; returns it.
  virtual int64_t ValidateFileSize() = 0;
  // The handle `reader_key` closes.
  virtual void OnHandleClosed(uint64_t reader_key) = 0;
  // A lock was lost: applies the lost-lock policy and freezes the caches.
  virtual void HandleLostLock() = 0;
  // Reads the range's unwritten cached data into `view` and drops it; the
  // blocks found are marked in `marker`. Returns the bytes covered.
  virtual int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                                      BlockMarker* marker) = 0;
  virtual bool IsExternalFile() = 0;
  virtual std::string GetExternalUrl() = 0;
  virtual void SetExternalLocationDetails(const std::string& url,
                                          int64_t expiration_timestamp_ms) = 0;
};

// PosixErrorException ENXIO "Operation is not available for file stub",
// without a backtrace.
[[noreturn]] void ThrowNotAvailableForFileStub();
// PosixErrorException EIO "Operation is not implemented", without a
// backtrace.
[[noreturn]] void ThrowNotImplemented();

// --- Factories (file_io_factory.cc, snapshotted_file.cc, cloud_file.cc) ---

// A PlainFile already configured from `open_response` (Reconfigure). When
// that throws, nothing is left behind and the exception passes on.
std::unique_ptr<FileIO> CreatePlainFile(
    const FileIOContext& context, const pbrpc::openResponse& open_response,
    bool direct, FileSizeValidationMode mode,
    const PageCacheStoreCallback& pagecache_store_cb);

// A CloudFile for a response that names an external location. A response
// without the location's object URL, type or id, or without a storage
// descriptor and capability, is refused with VarneloException.
std::unique_ptr<FileIO> CreateCloudFile(
    const FileIOContext& context, const pbrpc::openResponse& open_response);

// The object every open file gets: a SnapshottedFile over a CloudFile
// (the response has `external_location`) or over a PlainFile.
std::unique_ptr<FileIO> CreateSnapshottedFile(
    const FileIOContext& context, const pbrpc::openResponse& open_response,
    bool direct, FileSizeValidationMode mode,
    const PageCacheStoreCallback& pagecache_store_cb);

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_IO_H_
