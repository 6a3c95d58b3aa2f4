// Copyright the libvarnelo authors.
//
// FileSizeState: what one plain file knows of its size. The file's size
// record (only ever replaced by one that orders above it, the order of
// CompareFileSizeRecords, and told to the file's access patterns), the
// allocated bytes each segment reported (per segment start, summed per
// device class for the file's record), whether the file was opened for
// write, whether an open repaired its size, and the write pattern the
// gauges "/client/file/current_write_*" count the file under.
//
//   FileSizeState sizes(&patterns);
//   sizes.TrackSegment(segment_start);
//   std::optional<FileSizeRecord> record = sizes.FileRecordOfSegmentReport(start, report);
//   if (record) sizes.Update(*record);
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
// anything outside is locked.

#ifndef VARNELO_FILE_FILE_SIZE_STATE_H_
#define VARNELO_FILE_FILE_SIZE_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class CacheConfiguration;
class FileAccessPatterns;

class FileSizeState {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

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
  void SetSegmentAllocations(int64_t segment_start, const FileSizeRecord& record)
      EXCLUDES(allocated_bytes_mutex_);
  // Replaces the allocated entries of `record` by the file's sums.
  void SumAllocationsInto(FileSizeRecord* record) EXCLUDES(allocated_bytes_mutex_);
  // A segment's report in file terms: without allocated entries, or, when
  // it carries some, with the file's sums after the segment's are taken.
  // Nullopt for a segment not tracked (the list changed under the report:
  // its sizes say nothing about this file).
  std::optional<FileSizeRecord> FileRecordOfSegmentReport(int64_t segment_start,
                                                          const FileSizeRecord& record)
      EXCLUDES(allocated_bytes_mutex_);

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
