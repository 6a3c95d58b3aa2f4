// Copyright the libvarnelo authors.

#include "cache/common/file_size_holder.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "rpc/common/secret_replace_printer.h"

namespace varnelo {

namespace {

// -1, 0 or 1 as a < b, a == b, a > b.
int CompareNumbers(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool AllocatedEntriesDiffer(const FileSizeRecord& a, const FileSizeRecord& b) {
  if (a.allocated_size_record_size() != b.allocated_size_record_size()) {
    return true;
  }
  for (int i = 0; i < a.allocated_size_record_size(); ++i) {
    const pbrpc::AllocatedSizeRecord& x = a.allocated_size_record(i);
    const pbrpc::AllocatedSizeRecord& y = b.allocated_size_record(i);
    if (x.device_class() != y.device_class() ||
        x.allocated_size_in_bytes() != y.allocated_size_in_bytes() ||
        x.physical_size_in_bytes() != y.physical_size_in_bytes()) {
      return true;
    }
  }
  return false;
}

}  // namespace

int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b) {
  if (a == nullptr || b == nullptr) {
    return (a != nullptr ? 1 : 0) - (b != nullptr ? 1 : 0);
  }
  if (const int epochs =
          CompareNumbers(a->truncate_epoch(), b->truncate_epoch());
      epochs != 0) {
    return epochs;
  }
  if (const int sizes = CompareNumbers(a->logical_size_in_bytes(),
                                       b->logical_size_in_bytes());
      sizes != 0) {
    return sizes;
  }
  return AllocatedSizeRecordsDiffer(*a, *b) ? 1 : 0;
}

bool AllocatedSizeRecordsDiffer(const FileSizeRecord& a,
                                const FileSizeRecord& b) {
  // An empty list never counts as news: a report without allocated sizes
  // must not replace one that has them.
  return a.allocated_size_record_size() > 0 && AllocatedEntriesDiffer(a, b);
}

int CompareOsdWriteResponses(const pbrpc::OSDWriteResponse* a,
                             const pbrpc::OSDWriteResponse* b) {
  if (a == nullptr || b == nullptr) {
    return (a != nullptr ? 1 : 0) - (b != nullptr ? 1 : 0);
  }
  if (const int epochs =
          CompareNumbers(a->truncate_epoch(), b->truncate_epoch());
      epochs != 0) {
    return epochs;
  }
  if (const int sizes = CompareNumbers(a->size_in_bytes(), b->size_in_bytes());
      sizes != 0) {
    return sizes;
  }
  return a->has_allocated_size_in_bytes() &&
                 a->allocated_size_in_bytes() != b->allocated_size_in_bytes()
             ? 1
             : 0;
}

FileSizeRecord FileSizeRecordFromWriteResponse(
    const pbrpc::OSDWriteResponse& response) {
  FileSizeRecord record;
  if (response.has_size_in_bytes()) {
    record.set_logical_size_in_bytes(response.size_in_bytes());
  }
  if (response.has_truncate_epoch()) {
    record.set_truncate_epoch(response.truncate_epoch());
  }
  if (response.has_allocated_size_in_bytes()) {
    pbrpc::AllocatedSizeRecord* entry = record.add_allocated_size_record();
    entry->set_device_class(response.device_class());
    entry->set_allocated_size_in_bytes(response.allocated_size_in_bytes());
  }
  return record;
}

pbrpc::OSDWriteResponse FileSizeRecordToOsdWriteResponse(
    const FileSizeRecord& record) {
  pbrpc::OSDWriteResponse response;
  if (record.has_logical_size_in_bytes()) {
    response.set_size_in_bytes(record.logical_size_in_bytes());
  }
  if (record.has_truncate_epoch()) {
    response.set_truncate_epoch(record.truncate_epoch());
  }
  int64_t allocated = 0;
  for (const pbrpc::AllocatedSizeRecord& entry :
       record.allocated_size_record()) {
    // Saturates: a sum of sizes no device can hold is still "very large",
    // never a negative number.
    if (__builtin_add_overflow(allocated, entry.allocated_size_in_bytes(),
                               &allocated)) {
      allocated = std::numeric_limits<int64_t>::max();
    }
  }
  if (allocated > 0) response.set_allocated_size_in_bytes(allocated);
  return response;
}

void CheckOsdWriteResponse(const pbrpc::OSDWriteResponse& response) {
  VN_THROW_UNLESS(response.size_in_bytes() >= 0,
                  "Data service reported a negative file size: "
                      << response.size_in_bytes());
  VN_THROW_UNLESS(response.truncate_epoch() >= 0,
                  "Data service reported a negative truncate epoch: "
                      << response.truncate_epoch());
  VN_THROW_UNLESS(response.allocated_size_in_bytes() >= 0,
                  "Data service reported a negative allocated size: "
                      << response.allocated_size_in_bytes());
}

FileSizeHolder::FileSizeHolder(int64_t object_size, std::string file_id,
                               bool handle_concurrent_appends,
                               FileSizeSink* sink, bool has_object_offset)
    : object_size_(object_size),
      file_id_(std::move(file_id)),
      handle_concurrent_appends_(handle_concurrent_appends),
      file_size_sink_(sink),
      has_object_offset_(has_object_offset) {
  VN_CHECK(object_size_ > 0) << "object size " << object_size_;
}

void FileSizeHolder::CheckResponseForThisStripe(
    const pbrpc::OSDWriteResponse& response) const {
  CheckOsdWriteResponse(response);
  // With an object offset the storage file always holds the first object,
  // so a non-empty file smaller than one object cannot exist.
  VN_THROW_UNLESS(!has_object_offset_ || response.size_in_bytes() == 0 ||
                      response.size_in_bytes() >= object_size_,
                  "File " << file_id_ << ": data service reported size "
                          << response.size_in_bytes()
                          << " below the object offset of " << object_size_);
}

void FileSizeHolder::UpdateFileSize(const pbrpc::OSDWriteResponse& response,
                                    bool suppress_truncate_warning,
                                    bool set_by_truncate) {
  CheckResponseForThisStripe(response);
  FileSizeRecord record = FileSizeRecordFromWriteResponse(response);
  std::string warning;
  {
    MutexLock lock(&mutex_);
    if (!file_size_initialized_.load()) {
      file_size_ = std::move(record);
      file_size_initialized_.store(true);
    } else if (CompareFileSizeRecords(&record, &file_size_) == 1) {
      if (!handle_concurrent_appends_ && !suppress_truncate_warning &&
          record.has_truncate_epoch() && file_size_.has_truncate_epoch() &&
          record.truncate_epoch() != file_size_.truncate_epoch()) {
        warning = "File " + file_id_ + " was truncated concurrently! " +
                  "Old size " + rpc::ToShortTextRedacted(file_size_) +
                  ", new size: " + rpc::ToShortTextRedacted(record);
      }
      file_size_ = std::move(record);
    }
    PublishLogicalSizeUnmutexed();
    last_update_was_truncate_.store(set_by_truncate);
  }
  if (!warning.empty()) VN_LOG(kLogWarning) << warning;
}

void FileSizeHolder::UpdateFileSizeQuietly(
    const pbrpc::OSDWriteResponse& response) {
  UpdateFileSize(response, true, false);
}

void FileSizeHolder::UpdateAndReportFileSize(
    const pbrpc::OSDWriteResponse& response) {
  UpdateFileSize(response, false, false);
  ReportFileSize(response);
}

void FileSizeHolder::UpdateQuietlyAndReportFileSize(
    const pbrpc::OSDWriteResponse& response) {
  UpdateFileSize(response, true, false);
  ReportFileSize(response);
}

void FileSizeHolder::UpdateAndReportTruncatedFileSize(
    const pbrpc::OSDWriteResponse& response) {
  UpdateFileSize(response, false, true);
  ReportFileSize(response);
}

void FileSizeHolder::ReportFileSize(
    const pbrpc::OSDWriteResponse& response) const {
  CheckResponseForThisStripe(response);
  FileSizeRecord record = FileSizeRecordFromWriteResponse(response);
  if (has_object_offset_ && response.size_in_bytes() > 0) {
    record.set_logical_size_in_bytes(response.size_in_bytes() - object_size_);
  }
  if (file_size_sink_ != nullptr)
    file_size_sink_->HandleNewFileSizeRecord(record);
}

void FileSizeHolder::OverwriteFileSize(
    const pbrpc::OSDWriteResponse& response) {
  CheckResponseForThisStripe(response);
  FileSizeRecord record = FileSizeRecordFromWriteResponse(response);
  MutexLock lock(&mutex_);
  file_size_ = std::move(record);
  PublishLogicalSizeUnmutexed();
  file_size_initialized_.store(true);
}

void FileSizeHolder::NotifyFileSizeSink() const {
  if (file_size_sink_ != nullptr) file_size_sink_->MarkDirty();
}

int64_t FileSizeHolder::SizeOfObjectInFile(int64_t object_size,
                                           int64_t file_size,
                                           int64_t object_no) {
  const int64_t last_object = file_size / object_size;
  if (last_object < object_no) return 0;
  if (last_object == object_no) return file_size % object_size;
  return object_size;
}

bool FileSizeHolder::WriteMayChangeFileSize(int64_t object_size,
                                            int64_t file_size,
                                            int64_t object_no) {
  const int64_t last_object =
      file_size == 0 ? 0 : (file_size - 1) / object_size;
  if (last_object < object_no) return true;
  if (last_object == object_no) return file_size % object_size != 0;
  return false;
}

int64_t FileSizeHolder::PrepareWriteAndMaybeLockEofObject(int64_t object_no) {
  VN_CHECK(object_no >= 0) << "file " << file_id_ << " object " << object_no;
  MutexLock lock(&mutex_);
  VN_CHECK(file_size_initialized_.load()) << "file " << file_id_;
  for (;;) {
    if (!WriteMayChangeFileSizeUnmutexed(object_no)) break;
    if (eof_token_ == -1) {
      eof_token_ = object_no;
      break;
    }
    // Another writer may move the end of the file: its growth must be
    // committed before this write decides what lies beyond it.
    eof_token_released_.Wait(&lock);
  }
  return GetCurrentSizeOfObjectUnmutexed(object_no);
}

void FileSizeHolder::CommitWrite(int64_t object_no, int64_t offset_in_object,
                                 int64_t length) {
  MutexLock lock(&mutex_);
  if (eof_token_ == object_no) {
    eof_token_ = -1;
    eof_token_released_.NotifyAll();
  }
  if (length < 0) return;
  int64_t new_file_size = -1;
  int64_t object_start = 0;
  const bool overflow =
      __builtin_mul_overflow(object_no, object_size_, &object_start) ||
      __builtin_add_overflow(object_start, offset_in_object, &new_file_size) ||
      __builtin_add_overflow(new_file_size, length, &new_file_size);
  VN_CHECK(!overflow && new_file_size >= 0)
      << "file " << file_id_ << " object " << object_no << " offset "
      << offset_in_object << " length " << length;
  if (new_file_size > file_size_.logical_size_in_bytes()) {
    file_size_.set_logical_size_in_bytes(new_file_size);
    PublishLogicalSizeUnmutexed();
  }
}

void FileSizeHolder::CommitTruncate(int64_t new_file_size,
                                    int64_t truncate_epoch) {
  VN_THROW_UNLESS(new_file_size >= 0 && truncate_epoch >= 0,
                  "File " << file_id_ << ": impossible truncate to "
                          << new_file_size << " in epoch " << truncate_epoch);
  MutexLock lock(&mutex_);
  VN_CHECK(eof_token_ == -1) << "Truncate was not executed with barrier, file "
                             << file_id_ << ", token: " << eof_token_;
  file_size_.set_logical_size_in_bytes(new_file_size);
  file_size_.set_truncate_epoch(truncate_epoch);
  PublishLogicalSizeUnmutexed();
}

FileSizeRecord FileSizeHolder::GetFileSizeRecord() const {
  MutexLock lock(&mutex_);
  return file_size_;
}

void FileSizeHolder::PublishLogicalSizeUnmutexed() {
  logical_size_.store(file_size_.logical_size_in_bytes(),
                      std::memory_order_release);
}

FileSizeRecord FileSizeHolder::MaybeAdjustFileSize() const {
  FileSizeRecord record = GetFileSizeRecord();
  MaybeAdjustFileSize(&record);
  return record;
}

void FileSizeHolder::MaybeAdjustFileSize(FileSizeRecord* file_size) const {
  if (!has_object_offset_ || file_size->logical_size_in_bytes() <= 0) return;
  VN_THROW_UNLESS(file_size->logical_size_in_bytes() >= object_size_,
                  "BUG: file size must mot be 0 < file_size < object_size: "
                      << file_size->logical_size_in_bytes());
  file_size->set_logical_size_in_bytes(file_size->logical_size_in_bytes() -
                                       object_size_);
}

int64_t FileSizeHolder::GetCurrentSizeOfObject(int64_t object_no) const {
  MutexLock lock(&mutex_);
  return GetCurrentSizeOfObjectUnmutexed(object_no);
}

int64_t FileSizeHolder::GetCurrentSizeOfObjectUnmutexed(
    int64_t object_no) const {
  return SizeOfObjectInFile(object_size_, file_size_.logical_size_in_bytes(),
                            object_no);
}

bool FileSizeHolder::WriteMayChangeFileSizeUnmutexed(int64_t object_no) const {
  return WriteMayChangeFileSize(object_size_,
                                file_size_.logical_size_in_bytes(), object_no);
}

bool FileSizeHolder::file_size_initialized() const {
  MutexLock lock(&mutex_);
  return file_size_initialized_.load();
}

bool FileSizeHolder::last_update_was_truncate() const {
  MutexLock lock(&mutex_);
  return last_update_was_truncate_.load();
}

int64_t FileSizeHolder::eof_token() const {
  MutexLock lock(&mutex_);
  return eof_token_;
}

OperationBarrier::OperationBarrier(ReaderWriterMutex* owner_lock,
                                   ReferenceCount* operations_in_flight)
    : owner_lock_(owner_lock), operations_in_flight_(operations_in_flight) {}

void OperationBarrier::Wait() {
  {
    ReaderLock shared(owner_lock_);
    if (engaged_.load()) return;
  }
  WriterLock exclusive(owner_lock_);
  operations_in_flight_->WaitForNoReferences();
  engaged_.store(true);
}

}  // namespace varnelo
