// Copyright the libvarnelo authors.
//
// FileSizeState: what one plain file knows of its size. The file's size
// record (only ever replaced by one that orders above it, the order of
// CompareFileSizeRecords, and told to the file's access patterns), the
// allocated bytes each segment reported (per segment start, summed per
// device class for the file's record), whether the file was opened for
// write, whether an open repaired its size, and the write pattern the
// gauges "/client/file/current_write_*" count the file under. At the open
// of an existing file it establishes the segments' sizes from their
// stripes, checks them against the metadata service's and repairs them
// when the file is opened for write (InitializeSegmentSizes).
//
//   FileSizeState sizes(&patterns);
//   sizes.TrackSegment(segment_start);
//   std::optional<FileSizeRecord> record =
//   sizes.FileRecordOfSegmentReport(start, report); if (record)
//   sizes.Update(*record);
//
// The file counts under "current_write_undecided" from construction and
// under the gauge of its last write pattern until destruction.
//
// Thread-safety: every method may be called from any thread.
// - state_mutex_ guards the record, the opened-for-write and repaired
//   flags and the write pattern. Held while the access patterns are told
//   a size (an atomic there) and while the cache configuration's forced
//   sync follows the write pattern.
// - allocated_bytes_mutex_ guards the allocated bytes.
// Both are leaves: neither is held while the other is taken, nor while
// anything outside is locked. InitializeSegmentSizes runs where the
// caller keeps the segment list from changing (its lock held).

#ifndef VARNELO_FILE_FILE_SIZE_STATE_H_
#define VARNELO_FILE_FILE_SIZE_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class CacheConfiguration;
class FileAccessPatterns;
class FileSegment;

class FileSizeState {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
  using Segments = std::vector<std::unique_ptr<FileSegment>>;

  // What the open of an existing file checks its segments' sizes against.
  struct OpenSizeCheck {
    // For messages.
    std::string file_id;
    const pbrpc::openResponse* open_response = nullptr;
    // FileSizeValidationMode::kValidate: a computed size below the
    // service's is an error (CONCURRENT_MODIFICATION when the file reads
    // as empty and the open may be retried, else INCONSISTENT_FILESIZE
    // unless the open truncates).
    bool validate = true;
    bool may_retry_open = false;
    bool truncating = false;
    // The open's capability allows writes: a repair must leave no stripe
    // behind the file's truncate epoch.
    bool writable = false;
  };

  // `patterns` outlives the object.
  explicit FileSizeState(FileAccessPatterns* patterns);
  ~FileSizeState();

  FileSizeState(const FileSizeState&) = delete;
  FileSizeState& operator=(const FileSizeState&) = delete;

  FileSizeRecord GetRecord() EXCLUDES(state_mutex_);
  // Keeps `record` when it orders above the file's record (or the file
  // has none yet) and tells the access patterns the new size.
  void Update(const FileSizeRecord& record) EXCLUDES(state_mutex_);

  bool IsOpenedForWrite() EXCLUDES(state_mutex_);
  // True when the file was not opened for write before.
  bool MarkOpenedForWrite() EXCLUDES(state_mutex_);
  bool WasRepaired() EXCLUDES(state_mutex_);
  void MarkRepaired() EXCLUDES(state_mutex_);
  // The gauges and the cache configuration's forced sync follow the
  // write pattern (a PatternDetector::kWriteSync* value) when it changed.
  void SetWritePattern(int32_t pattern, CacheConfiguration* cache_configuration)
      EXCLUDES(state_mutex_);

  // A segment the file holds: its reports count.
  void TrackSegment(int64_t segment_start) EXCLUDES(allocated_bytes_mutex_);
  // The allocated entries of `record` become the segment's.
  void SetSegmentAllocations(int64_t segment_start,
                             const FileSizeRecord& record)
      EXCLUDES(allocated_bytes_mutex_);
  // Replaces the allocated entries of `record` by the file's sums.
  void SumAllocationsInto(FileSizeRecord* record)
      EXCLUDES(allocated_bytes_mutex_);
  // A segment's report in file terms: without allocated entries, or, when
  // it carries some, with the file's sums after the segment's are taken.
  // Nullopt for a segment not tracked (the list changed under the report:
  // its sizes say nothing about this file).
  std::optional<FileSizeRecord> FileRecordOfSegmentReport(
      int64_t segment_start, const FileSizeRecord& record)
      EXCLUDES(allocated_bytes_mutex_);

  // Each segment initialises its size from its stripes (in parallel on
  // the pool "segments"), their allocations become the segments', and the
  // end of file is checked (see OpenSizeCheck). Segments whose epoch lags
  // get the end of file: in memory only unless the file is opened for
  // write, where they and segments with inconsistent stripes are repaired
  // at the data services (WasRepaired then tells).
  void InitializeSegmentSizes(const Segments& segments,
                              const OpenSizeCheck& check)
      EXCLUDES(state_mutex_, allocated_bytes_mutex_);
  // The record of the last segment that holds the end of file.
  static FileSizeRecord EndOfFileRecord(const Segments& segments);

 private:
  FileAccessPatterns* const patterns_;

  Mutex state_mutex_;
  FileSizeRecord record_ GUARDED_BY(state_mutex_);
  bool opened_for_write_ GUARDED_BY(state_mutex_) = false;
  bool repaired_ GUARDED_BY(state_mutex_) = false;
  int32_t write_pattern_ GUARDED_BY(state_mutex_) = 0;

  Mutex allocated_bytes_mutex_;
  std::map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>> allocated_bytes_
      GUARDED_BY(allocated_bytes_mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_SIZE_STATE_H_
