// Copyright the libvarnelo authors.

#include "file/file_size_state.h"

#include <algorithm>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_holder.h"
#include "file/file_access_patterns.h"
#include "file/file_io_metrics.h"
#include "file/pattern_detector.h"
#include "file/plain_file_layout.h"
#include "io/file_segment.h"
#include "rpc/common/secret_replace_printer.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"

namespace varnelo {

FileSizeState::FileSizeState(FileAccessPatterns* patterns)
    : patterns_(patterns) {
  GetFileIOMetrics().current_write_undecided.IncrementBy(1);
}

FileSizeState::~FileSizeState() {
  MutexLock lock(&state_mutex_);
  GetFileIOMetrics().WritePatternGauge(write_pattern_).DecrementBy(1);
}

FileSizeState::FileSizeRecord FileSizeState::GetRecord() {
  MutexLock lock(&state_mutex_);
  return record_;
}

void FileSizeState::Update(const FileSizeRecord& record) {
  MutexLock lock(&state_mutex_);
  if (CompareFileSizeRecords(&record, &record_) <= 0 &&
      record_.has_logical_size_in_bytes()) {
    return;
  }
  record_ = record;
  patterns_->SetFileSize(record.logical_size_in_bytes());
}

bool FileSizeState::IsOpenedForWrite() {
  MutexLock lock(&state_mutex_);
  return opened_for_write_;
}

bool FileSizeState::MarkOpenedForWrite() {
  MutexLock lock(&state_mutex_);
  if (opened_for_write_) return false;
  opened_for_write_ = true;
  return true;
}

bool FileSizeState::WasRepaired() {
  MutexLock lock(&state_mutex_);
  return repaired_;
}

void FileSizeState::MarkRepaired() {
  MutexLock lock(&state_mutex_);
  repaired_ = true;
}

void FileSizeState::SetWritePattern(int32_t pattern,
                                    CacheConfiguration* cache_configuration) {
  MutexLock lock(&state_mutex_);
  if (pattern == write_pattern_) return;
  FileIOMetrics& metrics = GetFileIOMetrics();
  metrics.WritePatternGauge(write_pattern_).DecrementBy(1);
  metrics.WritePatternGauge(pattern).IncrementBy(1);
  if (pattern == PatternDetector::kWriteSyncSynced)
    cache_configuration->SetForceSync();
  if (pattern == PatternDetector::kWriteSyncUnsynced)
    cache_configuration->ClearForceSync();
  write_pattern_ = pattern;
}

void FileSizeState::TrackSegment(int64_t segment_start) {
  MutexLock lock(&allocated_bytes_mutex_);
  allocated_bytes_.try_emplace(segment_start);
}

void FileSizeState::SetSegmentAllocations(int64_t segment_start,
                                          const FileSizeRecord& record) {
  MutexLock lock(&allocated_bytes_mutex_);
  allocated_bytes_[segment_start].assign(record.allocated_size_record().begin(),
                                         record.allocated_size_record().end());
}

void FileSizeState::SumAllocationsInto(FileSizeRecord* record) {
  MutexLock lock(&allocated_bytes_mutex_);
  SumAllocatedBytes(allocated_bytes_, record);
}

std::optional<FileSizeState::FileSizeRecord>
FileSizeState::FileRecordOfSegmentReport(int64_t segment_start,
                                         const FileSizeRecord& record) {
  FileSizeRecord file_record = record;
  file_record.clear_allocated_size_record();
  if (record.allocated_size_record_size() == 0) return file_record;
  MutexLock lock(&allocated_bytes_mutex_);
  const auto it = allocated_bytes_.find(segment_start);
  if (it == allocated_bytes_.end()) return std::nullopt;
  it->second.assign(record.allocated_size_record().begin(),
                    record.allocated_size_record().end());
  SumAllocatedBytes(allocated_bytes_, &file_record);
  return file_record;
}

// ===== At open
// =================================================================

FileSizeState::FileSizeRecord FileSizeState::EndOfFileRecord(
    const Segments& segments) {
  FileSizeRecord record;
  for (size_t i = segments.size(); i-- > 0;) {
    record = segments[i]->GetFileSizeRecord();
    if (segments[i]->GetSegmentOffset() < record.logical_size_in_bytes()) break;
  }
  return record;
}

void FileSizeState::InitializeSegmentSizes(const Segments& segments,
                                           const OpenSizeCheck& check) {
  const pbrpc::openResponse& open_response = *check.open_response;
  const std::string& file_id = check.file_id;
  const int64_t mrc_size = open_response.stat().posix_attrs().size();
  const int64_t mrc_epoch =
      open_response.stat().system_attrs().truncate_epoch();
  // An open that truncates answers the epoch it was just issued, and the
  // size the file has once cut to nothing, although no stripe has been cut
  // yet: the truncate at the data services that follows the open brings
  // every stripe to that epoch and to the size asked for. Until then the
  // stripes hold what they held, and every segment starts from that, not
  // from the service's record. A replicated stripe whose size already
  // matches the service's (an empty file's) would otherwise be moved to
  // the epoch here, and the data services would then skip the real
  // truncate as a replay: the file would keep its old size. A coded
  // segment would take itself for empty and cut its stripes to nothing
  // whatever size the truncate keeps; it learns what its stripes hold with
  // the lease that truncate takes.
  const bool truncate_pending =
      check.truncating && mrc_epoch > 0 &&
      open_response.issued_truncate_epoch() == mrc_epoch;
  const int64_t initialization_epoch = truncate_pending ? 0 : mrc_epoch;
  std::vector<char> needs_repair(segments.size(), 0);
  {
    TaskGroupWithException group(GetSegmentsThreadPool(),
                                 OperationContext::Current());
    for (size_t i = 0; i < segments.size(); ++i) {
      FileSegment* segment = segments[i].get();
      char* repair = &needs_repair[i];
      group.Add("FileSegment::InitializeFileSize", [segment, repair, mrc_size,
                                                    initialization_epoch] {
        bool stripes_wrong = false;
        bool second_flag = false;
        segment->InitializeFileSize(mrc_size, initialization_epoch, false,
                                    &stripes_wrong, &second_flag);
        *repair = stripes_wrong ? 1 : 0;
      });
    }
    group.JoinAndRethrow();
  }
  int64_t max_epoch = 0;
  std::vector<FileSizeRecord> segment_records;
  for (auto& segment : segments) {
    const FileSizeRecord record = segment->GetFileSizeRecord();
    max_epoch = std::max(max_epoch, record.truncate_epoch());
    SetSegmentAllocations(segment->GetSegmentOffset(), record);
    segment_records.push_back(segment->base_segment()->GetFileSizeRecord());
  }
  std::vector<int64_t> segment_starts;
  for (auto& segment : segments)
    segment_starts.push_back(segment->GetSegmentOffset());
  const EndOfFile eof =
      FindEofSegment(segment_records, segment_starts, max_epoch);
  const FileSizeRecord computed = EndOfFileRecord(segments);
  const bool smaller = computed.truncate_epoch() < mrc_epoch ||
                       (computed.truncate_epoch() == mrc_epoch &&
                        computed.logical_size_in_bytes() < mrc_size);
  // Behind the epoch of a pending truncate is where the stripes are.
  if (check.validate && smaller && !truncate_pending) {
    if (computed.truncate_epoch() == 0 &&
        computed.logical_size_in_bytes() == 0 && check.may_retry_open) {
      throw ErrorResponseException(
          pbrpc::CONCURRENT_MODIFICATION,
          "File seems to be deleted concurrently. Please doublecheck");
    }
    if (!check.truncating) {
      GetFileIOMetrics().inconsistent_filesize.Increment();
      throw ErrorResponseException(
          pbrpc::INCONSISTENT_FILESIZE,
          "Was about to open file " + file_id +
              " with smaller computed file size than reported by metadata "
              "service. This "
              "might happen if you try to open a mirrored file that is "
              "currently being "
              "synchronized. Please check if mirroring is progressing "
              "correctly and try "
              "again later. If you are not accessing a mirrored volume, you've "
              "hit a bug. "
              "In this case, contact Varnelo Support and include this message "
              "and the "
              "files generated by 'vnmgmt file get-metadata -a " +
              file_id +
              "': open_response: " + rpc::ToTextRedacted(open_response) +
              "; computed file size: " + rpc::ToShortTextRedacted(computed) +
              "; may retry open: " + (check.may_retry_open ? "1" : "0"));
    }
  }
  if (!IsOpenedForWrite()) {
    for (size_t i = 0; i < segments.size(); ++i) {
      if (!eof.to_fix[i]) continue;
      FileSizeRecord record;
      record.set_logical_size_in_bytes(eof.size);
      record.set_truncate_epoch(max_epoch);
      segments[i]->SetFileSizeRecord(record);
    }
    return;
  }
  bool repaired = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    FileSegment* segment = segments[i].get();
    if (needs_repair[i] != 0) {
      VN_LOG(kLogError) << "Fixing striped file " << file_id << "#"
                        << segment->GetSegmentOffset();
      bool stripes_wrong = false;
      bool second_flag = false;
      segment->InitializeFileSize(mrc_size, initialization_epoch, true,
                                  &stripes_wrong, &second_flag);
      repaired = true;
    }
    if (eof.to_fix[i]) {
      segment->Truncate(eof.size, max_epoch);
      VN_LOG(kLogError) << "Fixed inconsistent segment file size " << file_id
                        << "#" << segment->GetSegmentOffset() << " to "
                        << eof.size << " with truncate epoch " << max_epoch;
      repaired = true;
    }
  }
  if (repaired) MarkRepaired();
  if (!check.writable || !repaired) return;
  for (auto& segment : segments) {
    VN_THROW_UNLESS(
        segment->base_segment()->GetMinimumStripeTruncateEpoch() >= max_epoch,
        "Was about to open " << file_id
                             << " with write permissions that has inconsistent "
                                "stripe/segment file size");
  }
}

}  // namespace varnelo
