// Copyright the libvarnelo authors.
//
// CloudFile: the I/O object of a file stub whose data lies at an external
// location, an object in an outside store that the metadata service names
// and signs with an expiry. It can only be opened and read: every read is
// one HTTP GET with a Range header for exactly the requested bytes against
// the object's current URL (kept by the file's CredentialsHolder, which the
// volume renews). Everything that would change the data is refused.
//
//   CloudFile file(global_file_id, location_id, bucket_url, &credentials);
//   file.Open(flags, open_response, ...);
//   file.Read(view, Range(8192, 4096), ...);   // GET, Range: bytes=8192-12287
//
// A read accepts at most the bytes it asked for; a 200 answer (the server
// ignored the range) only for a range that starts at 0; a body shorter
// than the range (the object's end) leaves zeros after it. Attempts that
// may succeed later (transfer errors, time-outs, short bodies, statuses
// other than 200, 206 and 404) are repeated after pauses of 1, 1, 2, 3, 5
// ... seconds (at most 60), up to options.max_attempts attempts, four in
// the interactive retry mode; an interrupted operation ends its pause with
// EINTR. Answers that break the protocol (too long, range ignored, length
// missing or unreadable) end the read at once.
//
// The URL is a bearer credential: no message and no log line carries it.
//
// Thread-safety: reads may run in parallel, each with its own transfer;
// mutex_ guards the size record; the URL is read and replaced under the
// credentials holder's lock.

#ifndef VARNELO_FILE_CLOUD_FILE_H_
#define VARNELO_FILE_CLOUD_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "file/file_io.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class DynamicQualifiedCounterMetric;

struct CloudFileOptions {
  // Attempts of one read, the first included.
  int32_t max_attempts = 20;
  // For the connection (name resolution and TLS included).
  int64_t connect_timeout_ms = 10000;
  // A transfer that moves (about) no byte for this long fails.
  int64_t stall_timeout_s = 30;
  // The longest one attempt may take, however fast its bytes come.
  int64_t transfer_timeout_ms = 300000;
};

// The code and message of an XML error document of an object store.
struct ExternalErrorDocument {
  std::string code;
  std::string message;
};
// Reads "Error.Code" and "Error.Message"; throws for a body that is not
// XML or lacks either.
ExternalErrorDocument ParseErrorDocument(const std::string& body);

class CloudFile : public FileIO {
 public:
  // Attempts of one read in the interactive retry mode.
  static constexpr int32_t kInteractiveAttempts = 4;

  CloudFile(std::string global_file_id, std::string location_id,
            std::string bucket_url, CredentialsHolder* credentials,
            CloudFileOptions options = {});
  ~CloudFile() override;

  // The credentials holder takes the capability and URL of the response;
  // the size record its size. ENXIO when libcurl could not be set up.
  void Open(pbrpc::SYSTEM_V_FCNTL flags,
            const pbrpc::openResponse& open_response, bool may_retry_open,
            const std::shared_ptr<OpenFileInfo>& open_file_info, bool preopen,
            const std::function<void()>& on_open_callback) override;
  // Keeps the response's size; the given record is not used.
  void OpenFromOpenState(
      pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& file_size_record,
      const std::shared_ptr<OpenFileInfo>& open_file_info) override
      EXCLUDES(mutex_);

  // Blocks for the whole sequence of attempts, pauses included, also
  // with a callback (which gets the count before the call returns).
  int Read(ReadResultView* view, const Range& range, const ReadOptions& options,
           const IoCallback& callback) override;

  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecord() override
      EXCLUDES(mutex_);
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  std::string GetExternalUrl() override;
  void SetExternalLocationDetails(const std::string& url,
                                  int64_t expiration_timestamp_ms) override;

  // Constant answers and operations with nothing to do.
  osd::StorageService* GetLockingOsdClient() override { return nullptr; }
  bool IsErasureCoded() override { return false; }
  bool WasFileSizeRepaired() override { return true; }
  bool IsExternalFile() override { return true; }
  void UpdateFileSizeFromStorage() override {}
  void ScheduleReconfigure(const pbrpc::FileLayout&) override {}
  void Shutdown() override {}
  void OnHandleClosed(uint64_t) override {}

  // Not available for a stub: ENXIO.
  int64_t Write(const char* buf, const Range& range,
                const WriteOptions& options,
                const IoCallback& callback) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  void Truncate(int64_t new_file_size, int64_t truncate_epoch) override;
  void Sync(bool data_only) override;
  void Flush(bool force_size_update) override;
  void DeleteFileData() override;
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  void MaybeReconfigure(const pbrpc::FileLayout& layout) override;
  void CatchUpIfNeeded() override;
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
  void UpdateEcState() override;
  void OnLockAcquired() override;
  void SetModificationTime(int64_t mtime_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t entry_count, uint8_t* bitmap,
                            int64_t bitmap_length) override;
  int64_t GetObjectSize() override;
  // No layout: the largest offset (the file takes no data anyway).
  int64_t LargestFileSize() override;
  int GetObjectCount() override;
  void ClearCacheConfigurationFlag() override;
  int64_t ValidateFileSize() override;
  void HandleLostLock() override;
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* marker) override;

  // One attempt: the byte count, or -1 when the attempt is to be repeated.
  // Throws for answers that no later attempt can mend.
  int64_t ReadFromExternalLocation(ReadResultView* target, const Range& range,
                                   int32_t attempt);

 private:
  int32_t MaxAttempts() const;
  // Sleeps `seconds` of the process clock; EINTR when the current
  // operation is interrupted meanwhile.
  void PauseBeforeRetry(int64_t seconds) const;
  void CountCurlError(int code) const;
  // Qualifiers hold outside text: one that a qualifier may not hold
  // leaves the metric uncounted rather than failing the read.
  static void CountQualified(DynamicQualifiedCounterMetric* metric,
                             const std::string& qualifiers, int64_t n);

  const std::string global_file_id_;
  const std::string location_id_;
  const std::string bucket_url_;
  CredentialsHolder* const credentials_;
  const CloudFileOptions options_;
  Mutex mutex_;
  pbrpc::UpdateFileSizeRequest_FileSizeRecord file_size_record_
      GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CLOUD_FILE_H_
