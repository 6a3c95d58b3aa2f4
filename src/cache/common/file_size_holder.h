// Copyright the libvarnelo authors.
//
// FileSizeHolder: one stripe's view of its storage file's size, kept by the
// stripe's object cache.
//
// The holder keeps the size as a FileSizeRecord (logical size, truncate
// epoch, allocated sizes per device class), merges the size reports of the
// data services into it by the record order below, grows it as local
// writes complete and replaces it on truncation. Writes that may move the
// end of the file are serialised by the end-of-file token: only one writer
// at a time holds it, from PrepareWriteAndMaybeLockEofObject to CommitWrite
// of its object, so size growth is committed in order.
//
// Record order (CompareFileSizeRecords): a newer truncate epoch wins; with
// equal epochs the larger logical size wins; with equal sizes a record
// whose allocated-size entries differ from the other's wins, but an empty
// list never does. Absent numbers count as 0.
//
// Sizes held here are in storage terms: with an object offset the storage
// file is one object larger than the stripe's logical size;
// MaybeAdjustFileSize and ReportFileSize convert to logical terms.
//
// A size report is input from a data service: every merge checks its
// fields first and throws VarneloException (nothing merged) for negative
// numbers, or for a size that cannot hold the object offset.
//
// Thread-safety: every method may be called from any thread. mutex_ guards
// the record and the token (the atomic copy of the logical size is written
// under it and read without it); the sink is called without it. Lock order: the
// cache's mutex and a cached object's mutex come before mutex_; no path
// takes either while holding mutex_.

#ifndef VARNELO_CACHE_COMMON_FILE_SIZE_HOLDER_H_
#define VARNELO_CACHE_COMMON_FILE_SIZE_HOLDER_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/thread_annotations.h"
#include "cache/common/file_size_sink.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "threads/reference_count.h"

namespace varnelo {

using FileSizeRecord = pbrpc::UpdateFileSizeRequest::FileSizeRecord;

// -1, 0 or 1 as `a` is older than, equal to or newer than `b` by the
// record order; a null record is older than any present one. 1 means that
// `a` is to replace `b`.
int CompareFileSizeRecords(const FileSizeRecord* a, const FileSizeRecord* b);

// True when `a` has allocated-size entries and they differ from `b`'s in
// number or in any entry's device class, allocated or physical size.
bool AllocatedSizeRecordsDiffer(const FileSizeRecord& a,
                                const FileSizeRecord& b);

// The record order over data-service reports: truncate epoch, then size;
// with both equal, 1 when `a` carries an allocated size that differs from
// `b`'s, else 0. A null response is older than any present one.
int CompareOsdWriteResponses(const pbrpc::OSDWriteResponse* a,
                             const pbrpc::OSDWriteResponse* b);

// The report's fields that are present, as a record: size_in_bytes as
// logical size, the truncate epoch, and allocated_size_in_bytes with its
// device class as one allocated-size entry. No object-offset adjustment.
FileSizeRecord FileSizeRecordFromWriteResponse(
    const pbrpc::OSDWriteResponse& response);

// The record as a report: logical size and epoch when set, the sum of the
// allocated sizes when it is positive; no device class.
pbrpc::OSDWriteResponse FileSizeRecordToOsdWriteResponse(
    const FileSizeRecord& record);

// Throws VarneloException unless every number present in the data
// service's report is a possible one (no negative size, epoch or
// allocated size).
void CheckOsdWriteResponse(const pbrpc::OSDWriteResponse& response);

class FileSizeHolder {
 public:
  // `object_size` > 0 (internal check). `sink` may be null and must
  // outlive the holder.
  FileSizeHolder(int64_t object_size, std::string file_id,
                 bool handle_concurrent_appends, FileSizeSink* sink,
                 bool has_object_offset);

  FileSizeHolder(const FileSizeHolder&) = delete;
  FileSizeHolder& operator=(const FileSizeHolder&) = delete;

  // --- Sizes reported by the data services --------------------------------

  // Merges the report: the first one is taken whatever it says; later ones
  // replace the record only when newer. Replacing a record of another
  // truncate epoch logs "File <id> was truncated concurrently! ..." at the
  // Warning level, unless concurrent appends are handled or
  // `suppress_truncate_warning`. Always records `set_by_truncate` as the
  // last update's flag, even when the record was kept. Throws
  // VarneloException for an impossible report, without any change.
  void UpdateFileSize(const pbrpc::OSDWriteResponse& response,
                      bool suppress_truncate_warning = false,
                      bool set_by_truncate = false) EXCLUDES(mutex_);
  // The same merge under the name the write completions use.
  void UpdateFromOsdWriteResponse(const pbrpc::OSDWriteResponse& response,
                                  bool suppress_truncate_warning,
                                  bool set_by_truncate) EXCLUDES(mutex_) {
    UpdateFileSize(response, suppress_truncate_warning, set_by_truncate);
  }
  void UpdateFileSizeQuietly(const pbrpc::OSDWriteResponse& response)
      EXCLUDES(mutex_);
  // Merge, then ReportFileSize.
  void UpdateAndReportFileSize(const pbrpc::OSDWriteResponse& response)
      EXCLUDES(mutex_);
  void UpdateQuietlyAndReportFileSize(const pbrpc::OSDWriteResponse& response)
      EXCLUDES(mutex_);
  void UpdateAndReportTruncatedFileSize(const pbrpc::OSDWriteResponse& response)
      EXCLUDES(mutex_);
  // Hands the report's own record (in logical terms) to the sink, if any.
  // Takes no lock. Throws VarneloException for an impossible report.
  void ReportFileSize(const pbrpc::OSDWriteResponse& response) const;
  // Replaces the record with the report without comparing, and marks the
  // holder initialised. Throws VarneloException for an impossible report.
  void OverwriteFileSize(const pbrpc::OSDWriteResponse& response)
      EXCLUDES(mutex_);
  // Tells the sink, if any, that the file changed without a size report.
  void NotifyFileSizeSink() const;
  FileSizeSink* file_size_sink() const { return file_size_sink_; }

  // --- Local writes and truncation ------------------------------------

  // Before a write into object `object_no`: takes the end-of-file token
  // when the write may move the end of the file, waiting while another
  // object holds it. Returns the size of the object within the file: 0
  // when the file ends before it, the size mod object size when the file
  // ends inside it, the object size when the file continues past it. The
  // record must be initialised (internal check).
  int64_t PrepareWriteAndMaybeLockEofObject(int64_t object_no) EXCLUDES(mutex_);
  // After the write (also a failed one): releases the token when this
  // object holds it; a non-negative `length` raises the logical size to
  // the write's end. Every Prepare must be followed by one CommitWrite.
  void CommitWrite(int64_t object_no, int64_t offset_in_object = 0,
                   int64_t length = -1) EXCLUDES(mutex_);
  // Sets size and epoch; the size may shrink. No writer may hold the token
  // (internal check: truncation runs behind the operation barrier).
  // Throws VarneloException for a negative size or epoch.
  void CommitTruncate(int64_t new_file_size, int64_t truncate_epoch)
      EXCLUDES(mutex_);

  // --- Questions ------------------------------------------------------

  // A copy of the record in storage terms.
  FileSizeRecord GetFileSizeRecord() const EXCLUDES(mutex_);
  // The record's logical size in storage terms, without the lock (a read
  // of the cache asks on every call): the size of the last change that
  // this thread can see.
  int64_t GetLogicalSize() const {
    return logical_size_.load(std::memory_order_acquire);
  }
  // A copy of the record in logical terms.
  FileSizeRecord MaybeAdjustFileSize() const EXCLUDES(mutex_);
  // Converts `record` from storage to logical terms in place. Throws
  // VarneloException for a positive size below one object when there is
  // an object offset (no such storage file can exist).
  void MaybeAdjustFileSize(FileSizeRecord* record) const;

  int64_t GetCurrentSizeOfObject(int64_t object_no) const EXCLUDES(mutex_);
  int64_t GetCurrentSizeOfObjectUnmutexed(int64_t object_no) const
      REQUIRES(mutex_);
  bool WriteMayChangeFileSizeUnmutexed(int64_t object_no) const
      REQUIRES(mutex_);
  bool file_size_initialized() const EXCLUDES(mutex_);
  bool last_update_was_truncate() const EXCLUDES(mutex_);
  // The object holding the end-of-file token; -1 when it is free.
  int64_t eof_token() const EXCLUDES(mutex_);

  int64_t object_size() const { return object_size_; }
  bool has_object_offset() const { return has_object_offset_; }
  const std::string& file_id() const { return file_id_; }
  // For callers that read the record with the holder locked (the *Unmutexed
  // questions). Take it after the cache's and the object's mutexes.
  Mutex* mutex() const RETURN_CAPABILITY(mutex_) { return &mutex_; }

  // The size of object `object_no` in a file of `file_size` bytes made of
  // objects of `object_size` bytes.
  static int64_t SizeOfObjectInFile(int64_t object_size, int64_t file_size,
                                    int64_t object_no);
  // Whether a write into object `object_no` may move the end of such a
  // file: it lies beyond the object of the last byte, or is that object
  // and the file ends inside it. An empty file counts as one whose last
  // object is full.
  static bool WriteMayChangeFileSize(int64_t object_size, int64_t file_size,
                                     int64_t object_no);

 private:
  void CheckResponseForThisStripe(
      const pbrpc::OSDWriteResponse& response) const;
  // Copies the record's logical size to logical_size_ after a change.
  void PublishLogicalSizeUnmutexed() REQUIRES(mutex_);

  const int64_t object_size_;
  const std::string file_id_;
  const bool handle_concurrent_appends_;
  FileSizeSink* const file_size_sink_;

  mutable Mutex mutex_;
  ConditionVariable eof_token_released_;
  FileSizeRecord file_size_ GUARDED_BY(mutex_);
  // file_size_.logical_size_in_bytes(); written under mutex_ with every
  // change of the record, read without it.
  std::atomic<int64_t> logical_size_{0};
  // Atomic for readers of the flag alone; changed under mutex_.
  std::atomic<bool> file_size_initialized_{false};
  int64_t eof_token_ GUARDED_BY(mutex_) = -1;
  std::atomic<bool> last_update_was_truncate_{false};
  const bool has_object_offset_;
};

// Lets a truncation wait once for the operations in flight of the cache
// that owns it: takes the owner's lock shared and returns when the barrier
// is already engaged; otherwise takes it exclusively, waits until the
// owner's count of operations in flight is 0 and marks the barrier
// engaged.
//
// Thread-safety: one barrier belongs to one caller; the owner's lock and
// count may be shared with any thread. Both must outlive the barrier.
class OperationBarrier {
 public:
  OperationBarrier(ReaderWriterMutex* owner_lock,
                   ReferenceCount* operations_in_flight);

  OperationBarrier(const OperationBarrier&) = delete;
  OperationBarrier& operator=(const OperationBarrier&) = delete;

  void Wait();
  bool engaged() const { return engaged_.load(); }

 private:
  ReaderWriterMutex* const owner_lock_;
  ReferenceCount* const operations_in_flight_;
  std::atomic<bool> engaged_{false};
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_FILE_SIZE_HOLDER_H_
