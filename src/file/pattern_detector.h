// Copyright the libvarnelo authors.
//
// PatternDetector: the classic access-pattern detector of one open file (or
// of one directory of the directory prefetch engine). It counts in objects
// (fixed-size pieces of the file), follows each stream of object accesses
// with one of a fixed set of SequentialWindows, returns the stream's
// AccessPattern for every read and write, proposes objects ahead of a
// Sequential reader for prefetch through the prefetch range callback, and
// classifies how the file's writes interleave with syncs.
//
//   PatternDetector detector(3, [&](Range range) { return StartPrefetch(range);
//   }); detector.SetObjectSize(object_size); AccessPattern pattern =
//   detector.RecordRead(offset, length);
//   ...
//   detector.PrefetchFinished(prefetch_offset);   // the prefetch completed
//
// Until an object size above 0 is set, operations record nothing and
// propose nothing (a layout without object size has no objects to count).
//
// Every read and write of the file passes the mutex, so its sections are
// kept to the windows' own bookkeeping: the clock is read once per
// operation before the mutex is taken, and the process-wide pattern
// counters are written after it is released.
//
// Thread-safety: mutex_ guards the windows, the write/sync ring, the
// completion target and count, total_bytes_used_, the name, the object
// size and the alignment shift. The direction, the file size and the
// write/sync counters are atomics changed outside it. The prefetch range
// callback, the status callback, UpdateWindowStatus (which locks the open
// file info) and the open-prefetch callback run with mutex_ held: the lock
// order is detector, then open file info. A prefetch completion that runs
// on the thread that is inside the detector must use
// PrefetchFinishedUnmutexed. SetOpenFileInfo must happen before the
// detector is shared.
//
// Lifetime: the owner shares the detector with its prefetch completions,
// which may report after the owner is gone. PrefetchFinished therefore
// touches only the detector's own state, the open file info it holds and
// the open-prefetch callback, never the prefetch range callback.

#ifndef VARNELO_FILE_PATTERN_DETECTOR_H_
#define VARNELO_FILE_PATTERN_DETECTOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "file/sequential_window.h"
#include "threads/mutex.h"

namespace varnelo {

class OpenFileInfo;

class PatternDetector {
 public:
  // Starts a prefetch of a byte range; returns the bytes it covers (0 or
  // less: nothing started).
  using PrefetchRangeCallback = std::function<long(Range)>;
  using StatusCallback =
      std::function<void(int window_index, AccessPattern, int horizon)>;

  // Write/sync classification of GetWriteSyncPattern.
  static constexpr int32_t kWriteSyncUndecided = 0;
  static constexpr int32_t kWriteSyncUnsynced = 1;
  static constexpr int32_t kWriteSyncSynced = 2;
  static constexpr int kWriteSyncRingSize = 20;

  // Values of io_direction_.
  static constexpr int32_t kDirectionNone = 0;
  static constexpr int32_t kDirectionSwitched = 1;
  static constexpr int32_t kDirectionRead = 2;
  static constexpr int32_t kDirectionWrite = 3;

  PatternDetector(int32_t min_objects_for_decision, int64_t early_ms,
                  int64_t late_ms, PrefetchRangeCallback prefetch_range_cb,
                  StatusCallback status_cb);
  // The file form: early and late from the "sequential_window_consider_
  // fetched_*" tunables, no status callback.
  PatternDetector(int32_t min_objects_for_decision,
                  PrefetchRangeCallback prefetch_range_cb);

  PatternDetector(const PatternDetector&) = delete;
  PatternDetector& operator=(const PatternDetector&) = delete;

  void SetName(const std::string& name) EXCLUDES(mutex_);
  void SetObjectSize(int64_t object_size) EXCLUDES(mutex_);
  // Throws VarneloException unless 0 <= shift < the object size (the shift
  // comes from a layout).
  void SetAlignmentShift(int64_t shift) EXCLUDES(mutex_);
  void SetFileSize(int64_t file_size) { file_size_.store(file_size); }
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
    open_file_info_ = std::move(open_file_info);
  }
  void DisablePrefetch() EXCLUDES(mutex_);

  // The pattern of the last object of the read; Undecided for a read of
  // length 0 or before an object size is set.
  AccessPattern RecordRead(int64_t offset, int64_t length) EXCLUDES(mutex_);
  AccessPattern RecordRead(int64_t offset, int64_t length,
                           const PrefetchRangeCallback& prefetch_range_cb)
      EXCLUDES(mutex_);
  // Random for a bypassing write; the write counts in the write/sync
  // classification in any case.
  AccessPattern RecordWrite(int64_t offset, int64_t length, bool bypass)
      EXCLUDES(mutex_);
  void RecordSync() EXCLUDES(mutex_);
  int32_t GetWriteSyncPattern() const;

  // Starts window i (the first inactive one, else the last) at object 0,
  // already Sequential; returns i.
  int ForceSequentialAtStart() EXCLUDES(mutex_);
  int ForceSequentialAtStartUnmutexed() REQUIRES(mutex_);
  // Forces a sequential start and proposes the first `objects` objects;
  // `done` runs once the completions of these proposals are reported.
  void PrefetchOnOpen(int64_t objects, std::function<void()> done)
      EXCLUDES(mutex_);
  // A prefetch that began at byte `offset` has finished.
  void PrefetchFinished(int64_t offset) EXCLUDES(mutex_);
  void PrefetchFinishedUnmutexed(int64_t offset) REQUIRES(mutex_);
  // A prefetched object cached at byte `offset` was evicted.
  void NotifyEviction(int64_t offset) EXCLUDES(mutex_);

  // One object of an operation at monotonic time `now_ns`; the caller
  // counts the returned pattern in "prefetcher_detected_patterns" once it
  // has let the mutex go.
  AccessPattern RecordOperation(int64_t object, uint64_t bytes, int64_t now_ns,
                                const PrefetchRangeCallback& prefetch_range_cb)
      REQUIRES(mutex_);
  int32_t ConsiderPrefetch(int64_t object,
                           const PrefetchRangeCallback& prefetch_range_cb)
      REQUIRES(mutex_);
  void UpdateWindowStatus(int window_index, AccessPattern pattern, int horizon)
      REQUIRES(mutex_);

  // The current "number_of_sequential_windows" (at least 1).
  static int GetNumberOfSequentialWindows();
  int64_t GetObjectSize() EXCLUDES(mutex_);
  // (first object, number of objects) of a byte range, without the shift.
  std::pair<int64_t, int64_t> ObjectRangeOf(int64_t offset, int64_t length)
      EXCLUDES(mutex_);
  Range AlignRange(Range range) EXCLUDES(mutex_);
  Range UnalignRange(Range range) EXCLUDES(mutex_);
  int32_t GetUnsyncedPerSync() const;
  int32_t GetIoDirection() EXCLUDES(mutex_);

  // For tests and the directory engine's page: the window at `index`.
  const SequentialWindow& window(int index) const NO_THREAD_SAFETY_ANALYSIS {
    return *sequential_windows_[index];
  }
  int number_of_windows() const NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<int>(sequential_windows_.size());
  }
  Mutex* mutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }

 private:
  // The patterns an operation detected, one count per object, published
  // to the process-wide metric after the mutex is released.
  struct DetectedPatterns {
    static constexpr int kPatterns = 4;
    int32_t counts[kPatterns] = {0, 0, 0, 0};
    void Add(AccessPattern pattern);
    void Publish() const;
  };

  void MoveDirection(int32_t direction);
  AccessPattern RecordObjectsUnmutexed(
      int64_t offset, int64_t length, int64_t now_ns,
      const PrefetchRangeCallback& prefetch_range_cb, AccessPattern initial,
      DetectedPatterns* detected) REQUIRES(mutex_);
  SequentialWindow::ConsiderPrefetchCallback BindConsiderPrefetch(
      const PrefetchRangeCallback& prefetch_range_cb) REQUIRES(mutex_);
  int32_t PushWriteSyncRing(int32_t kind) REQUIRES(mutex_);

  // Slots of the write/sync ring.
  static constexpr int32_t kRingEmpty = 0;
  static constexpr int32_t kRingWrite = 1;
  static constexpr int32_t kRingSync = 2;

  const int32_t min_objects_for_decision_;
  std::string name_ GUARDED_BY(mutex_);
  const PrefetchRangeCallback prefetch_range_cb_;
  std::shared_ptr<OpenFileInfo> open_file_info_;
  Mutex mutex_;
  // Fixed after construction; the windows themselves are guarded.
  std::vector<std::unique_ptr<SequentialWindow>> sequential_windows_
      GUARDED_BY(mutex_);
  std::atomic<int64_t> file_size_{0};
  std::atomic<int32_t> io_direction_{kDirectionNone};
  int32_t ring_index_ GUARDED_BY(mutex_) = 0;
  std::vector<int32_t> write_sync_ring_ GUARDED_BY(mutex_);
  std::atomic<int64_t> write_count_{0};
  std::atomic<int32_t> unsynced_counter_{0};
  std::atomic<int32_t> sync_counter_{0};
  int64_t prefetch_completion_target_ GUARDED_BY(mutex_) = -1;
  int64_t prefetch_completion_count_ GUARDED_BY(mutex_) = 0;
  uint64_t total_bytes_used_ GUARDED_BY(mutex_) = 0;
  std::function<void()> open_prefetch_cb_ GUARDED_BY(mutex_);
  const StatusCallback status_cb_;
  int64_t object_size_ GUARDED_BY(mutex_) = 0;
  int64_t alignment_shift_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_PATTERN_DETECTOR_H_
