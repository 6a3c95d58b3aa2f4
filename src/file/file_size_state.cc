// Copyright the libvarnelo authors.

#include "file/file_size_state.h"

#include "cache/common/cache_configuration.h"
#include "cache/common/file_size_holder.h"
#include "file/file_access_patterns.h"
#include "file/file_io_metrics.h"
#include "file/pattern_detector.h"
#include "file/plain_file_layout.h"

namespace varnelo {

FileSizeState::FileSizeState(FileAccessPatterns* patterns) : patterns_(patterns) {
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
  if (CompareFileSizeRecords(&record, &record_) <= 0 && record_.has_logical_size_in_bytes()) {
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

void FileSizeState::SetWritePattern(int32_t pattern, CacheConfiguration* cache_configuration) {
  MutexLock lock(&state_mutex_);
  if (pattern == write_pattern_) return;
  FileIOMetrics& metrics = GetFileIOMetrics();
  metrics.WritePatternGauge(write_pattern_).DecrementBy(1);
  metrics.WritePatternGauge(pattern).IncrementBy(1);
  if (pattern == PatternDetector::kWriteSyncSynced) cache_configuration->SetForceSync();
  if (pattern == PatternDetector::kWriteSyncUnsynced) cache_configuration->ClearForceSync();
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

std::optional<FileSizeState::FileSizeRecord> FileSizeState::FileRecordOfSegmentReport(
    int64_t segment_start, const FileSizeRecord& record) {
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

}  // namespace varnelo
