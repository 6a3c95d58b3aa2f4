// Copyright the libvarnelo authors.

#include "file/pattern_detector.h"

#include <algorithm>
#include <limits>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/object_bounds.h"
#include "cache/common/spinning_mutex_lock.h"
#include "file/pattern_detection_metrics.h"
#include "file/pattern_detector_trace.h"
#include "time/clock.h"
#include "util/oft/open_file_info.h"

namespace varnelo {

namespace {

// A write/sync ratio below this classifies the file as synced.
constexpr int32_t kSyncedBelowUnsyncedPerSync = 4;
// Writes needed before the write/sync classification decides.
constexpr int64_t kWritesBeforeDecision = 3;

}  // namespace

PatternDetector::PatternDetector(int32_t min_objects_for_decision,
                                 int64_t early_ms, int64_t late_ms,
                                 PrefetchRangeCallback prefetch_range_cb,
                                 StatusCallback status_cb)
    : min_objects_for_decision_(min_objects_for_decision),
      prefetch_range_cb_(std::move(prefetch_range_cb)),
      write_sync_ring_(kWriteSyncRingSize, kRingEmpty),
      status_cb_(std::move(status_cb)) {
  const int windows = GetNumberOfSequentialWindows();
  MutexLock lock(&mutex_);
  sequential_windows_.reserve(windows);
  for (int i = 0; i < windows; ++i) {
    sequential_windows_.push_back(
        std::make_unique<SequentialWindow>(early_ms, late_ms));
    sequential_windows_.back()->Initialize(
        [this, i](AccessPattern pattern, int horizon) {
          // Windows call back only from inside the detector's operations.
          mutex_.AssertHeld();
          UpdateWindowStatus(i, pattern, horizon);
        },
        min_objects_for_decision_);
  }
}

PatternDetector::PatternDetector(int32_t min_objects_for_decision,
                                 PrefetchRangeCallback prefetch_range_cb)
    : PatternDetector(
          min_objects_for_decision,
          GetPatternDetectionMetrics().consider_fetched_early_ms.Get(),
          GetPatternDetectionMetrics().consider_fetched_late_ms.Get(),
          std::move(prefetch_range_cb), nullptr) {}

int PatternDetector::GetNumberOfSequentialWindows() {
  return ReadNumberOfSequentialWindows();
}

void PatternDetector::SetName(const std::string& name) {
  MutexLock lock(&mutex_);
  name_ = name;
  for (size_t i = 0; i < sequential_windows_.size(); ++i) {
    sequential_windows_[i]->SetName(name + "[" + std::to_string(i) + "]");
  }
}

void PatternDetector::SetObjectSize(int64_t object_size) {
  MutexLock lock(&mutex_);
  object_size_ = object_size;
  for (auto& window : sequential_windows_) window->SetObjectSize(object_size);
}

void PatternDetector::SetAlignmentShift(int64_t shift) {
  MutexLock lock(&mutex_);
  VN_THROW_UNLESS(shift >= 0 && shift < object_size_,
                  "shift: " << shift << " object_size:" << object_size_);
  alignment_shift_ = shift;
}

void PatternDetector::DisablePrefetch() {
  MutexLock lock(&mutex_);
  for (auto& window : sequential_windows_) window->DisablePrefetch();
}

void PatternDetector::MoveDirection(int32_t direction) {
  const int32_t opposite =
      direction == kDirectionRead ? kDirectionWrite : kDirectionRead;
  int32_t current = io_direction_.load();
  while (current != direction) {
    const int32_t next = current == opposite ? kDirectionSwitched : direction;
    if (io_direction_.compare_exchange_weak(current, next)) return;
  }
}

AccessPattern PatternDetector::RecordRead(int64_t offset, int64_t length) {
  return RecordRead(offset, length, prefetch_range_cb_);
}

void PatternDetector::DetectedPatterns::Add(AccessPattern pattern) {
  const int index = static_cast<int>(pattern);
  if (index >= 0 && index < kPatterns) ++counts[index];
}

void PatternDetector::DetectedPatterns::Publish() const {
  for (int i = 0; i < kPatterns; ++i) {
    if (counts[i] != 0) {
      GetPatternDetectionMetrics().detected_patterns.IncrementBy(i, counts[i]);
    }
  }
}

AccessPattern PatternDetector::RecordRead(
    int64_t offset, int64_t length,
    const PrefetchRangeCallback& prefetch_range_cb) {
  MoveDirection(kDirectionRead);
  const int64_t now_ns = Clock::Get()->NowSteadyNanos();
  DetectedPatterns detected;
  AccessPattern result;
  {
    // Every read of the file comes here, for a short section: a reader
    // that finds the mutex busy spins a little before it sleeps.
    SpinningMutexLock lock(&mutex_);
    result = RecordObjectsUnmutexed(offset, length, now_ns, prefetch_range_cb,
                                    AccessPattern::kUndecided, &detected);
  }
  detected.Publish();
  return result;
}

AccessPattern PatternDetector::RecordObjectsUnmutexed(
    int64_t offset, int64_t length, int64_t now_ns,
    const PrefetchRangeCallback& prefetch_range_cb, AccessPattern initial,
    DetectedPatterns* detected) {
  AccessPattern result = initial;
  // Without an object size there are no objects; a length of 0 (or less)
  // touches none.
  if (object_size_ <= 0 || length <= 0 || offset < 0) return result;
  // A range whose end does not fit a file offset touches no object either.
  if (offset >
      std::numeric_limits<int64_t>::max() - alignment_shift_ - length) {
    return result;
  }
  const int64_t begin = offset + alignment_shift_;
  const int64_t end = begin + length;
  const int64_t first = begin / object_size_;
  const int64_t last = (end - 1) / object_size_;
  for (int64_t object = first; object <= last; ++object) {
    // The last objects of the offset range end past INT64_MAX.
    const int64_t bytes = BytesInObject(begin, end, object, object_size_);
    result = RecordOperation(object, static_cast<uint64_t>(bytes), now_ns,
                             prefetch_range_cb);
    detected->Add(result);
  }
  return result;
}

AccessPattern PatternDetector::RecordWrite(int64_t offset, int64_t length,
                                           bool bypass) {
  MoveDirection(kDirectionWrite);
  AccessPattern result = AccessPattern::kRandom;
  const int64_t now_ns = bypass ? 0 : Clock::Get()->NowSteadyNanos();
  DetectedPatterns detected;
  int32_t old;
  {
    MutexLock lock(&mutex_);
    if (!bypass) {
      result =
          RecordObjectsUnmutexed(offset, length, now_ns, prefetch_range_cb_,
                                 AccessPattern::kRandom, &detected);
    }
    old = PushWriteSyncRing(kRingWrite);
  }
  detected.Publish();
  if (old == kRingSync) sync_counter_.fetch_sub(1);
  unsynced_counter_.fetch_add(1);
  write_count_.fetch_add(1);
  return result;
}

void PatternDetector::RecordSync() {
  int32_t old;
  {
    MutexLock lock(&mutex_);
    old = PushWriteSyncRing(kRingSync);
  }
  if (old == kRingWrite) unsynced_counter_.fetch_sub(1);
  sync_counter_.fetch_add(1);
}

int32_t PatternDetector::PushWriteSyncRing(int32_t kind) {
  const int32_t old = write_sync_ring_[ring_index_];
  write_sync_ring_[ring_index_] = kind;
  ring_index_ = (ring_index_ + 1) % kWriteSyncRingSize;
  return old;
}

int32_t PatternDetector::GetUnsyncedPerSync() const {
  const int32_t syncs = sync_counter_.load();
  const int32_t unsynced = unsynced_counter_.load();
  return syncs == 0 ? unsynced : unsynced / syncs;
}

int32_t PatternDetector::GetWriteSyncPattern() const {
  if (write_count_.load() <= kWritesBeforeDecision) return kWriteSyncUndecided;
  return GetUnsyncedPerSync() < kSyncedBelowUnsyncedPerSync
             ? kWriteSyncSynced
             : kWriteSyncUnsynced;
}

SequentialWindow::ConsiderPrefetchCallback
PatternDetector::BindConsiderPrefetch(
    const PrefetchRangeCallback& prefetch_range_cb) {
  return [this, &prefetch_range_cb](long object) {
    // Windows propose only from inside RecordOperation and PrefetchOnOpen.
    mutex_.AssertHeld();
    return ConsiderPrefetch(object, prefetch_range_cb);
  };
}

AccessPattern PatternDetector::RecordOperation(
    int64_t object, uint64_t bytes, int64_t now_ns,
    const PrefetchRangeCallback& prefetch_range_cb) {
  const SequentialWindow::ConsiderPrefetchCallback consider_prefetch_cb =
      BindConsiderPrefetch(prefetch_range_cb);
  AccessPattern pattern = AccessPattern::kUndecided;
  SequentialWindow* window_to_replace = nullptr;
  bool accepted = false;
  for (auto& window : sequential_windows_) {
    if (!window->IsActive()) {
      window_to_replace = window.get();
      break;
    }
    if (window->RecordOperation(object, bytes, now_ns, &pattern,
                                consider_prefetch_cb)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) {
    if (window_to_replace == nullptr && !sequential_windows_.empty()) {
      window_to_replace = sequential_windows_.front().get();
      double lowest = window_to_replace->GetQuality(total_bytes_used_);
      for (size_t i = 1; i < sequential_windows_.size(); ++i) {
        const double quality =
            sequential_windows_[i]->GetQuality(total_bytes_used_);
        if (quality < lowest) {
          lowest = quality;
          window_to_replace = sequential_windows_[i].get();
        }
      }
    }
    VN_CHECK(window_to_replace != nullptr);
    window_to_replace->Reset(object, total_bytes_used_ - bytes, now_ns);
    const bool recorded = window_to_replace->RecordOperation(
        object, bytes, now_ns, &pattern, consider_prefetch_cb);
    VN_CHECK(recorded == true);
  }
  total_bytes_used_ += bytes;
  TraceDetectedPattern(name_, object, static_cast<int64_t>(bytes), pattern);
  return pattern;
}

int32_t PatternDetector::ConsiderPrefetch(
    int64_t object, const PrefetchRangeCallback& prefetch_range_cb) {
  const int32_t direction = io_direction_.load();
  if (direction != kDirectionRead && direction != kDirectionSwitched) return 0;
  if (object_size_ <= 0) return 0;
  // Windows propose past the accessed object: past the largest offset
  // there is no object to fetch.
  if (!ObjectWithinOffsets(object, object_size_)) return 0;
  const int64_t offset = object * object_size_;
  const int64_t file_size = file_size_.load();
  if (file_size > 0 && offset > file_size) return 0;
  VN_CHECK(prefetch_range_cb);
  const long bytes =
      prefetch_range_cb(Range(offset - alignment_shift_, object_size_));
  return static_cast<int32_t>(bytes / object_size_);
}

void PatternDetector::UpdateWindowStatus(int window_index,
                                         AccessPattern pattern, int horizon) {
  if (open_file_info_ != nullptr) {
    open_file_info_->SetAccessPattern(window_index,
                                      static_cast<int32_t>(pattern), horizon);
  }
  if (status_cb_) status_cb_(window_index, pattern, horizon);
}

int PatternDetector::ForceSequentialAtStart() {
  MutexLock lock(&mutex_);
  return ForceSequentialAtStartUnmutexed();
}

int PatternDetector::ForceSequentialAtStartUnmutexed() {
  io_direction_.store(kDirectionRead);
  int index = static_cast<int>(sequential_windows_.size()) - 1;
  for (size_t i = 0; i < sequential_windows_.size(); ++i) {
    if (!sequential_windows_[i]->IsActive()) {
      index = static_cast<int>(i);
      break;
    }
  }
  SequentialWindow& window = *sequential_windows_[index];
  window.Reset(0, total_bytes_used_);
  window.ForceSequential(0);
  return index;
}

void PatternDetector::PrefetchOnOpen(int64_t objects,
                                     std::function<void()> done) {
  MutexLock lock(&mutex_);
  const int index = ForceSequentialAtStartUnmutexed();
  const int64_t file_size = file_size_.load();
  if (file_size > 0 && object_size_ > 0) {
    objects = std::min(objects, file_size / object_size_ + 1);
  }
  prefetch_completion_target_ = 0;
  open_prefetch_cb_ = std::move(done);
  int64_t proposals = 0;
  if (objects > 0) {
    const SequentialWindow::ConsiderPrefetchCallback consider_prefetch_cb =
        BindConsiderPrefetch(prefetch_range_cb_);
    int64_t object = 0;
    do {
      const int32_t covered = sequential_windows_[index]->ConsiderPrefetch(
          object, consider_prefetch_cb);
      object += std::max(covered, 1);
      ++proposals;
    } while (object < objects);
  }
  prefetch_completion_target_ = proposals + prefetch_completion_count_;
}

void PatternDetector::PrefetchFinished(int64_t offset) {
  MutexLock lock(&mutex_);
  PrefetchFinishedUnmutexed(offset);
}

void PatternDetector::PrefetchFinishedUnmutexed(int64_t offset) {
  ++prefetch_completion_count_;
  if (prefetch_completion_count_ == prefetch_completion_target_ &&
      open_prefetch_cb_) {
    open_prefetch_cb_();
  }
  if (object_size_ <= 0) return;
  const int64_t object = (offset + alignment_shift_) / object_size_;
  for (auto& window : sequential_windows_) {
    if (window->PrefetchFinished(object)) break;
  }
}

void PatternDetector::NotifyEviction(int64_t offset) {
  MutexLock lock(&mutex_);
  if (object_size_ <= 0) return;
  const int64_t object = (offset + alignment_shift_) / object_size_;
  for (auto& window : sequential_windows_) window->NotifyEvicted(object);
}

int64_t PatternDetector::GetObjectSize() {
  MutexLock lock(&mutex_);
  return object_size_;
}

std::pair<int64_t, int64_t> PatternDetector::ObjectRangeOf(int64_t offset,
                                                           int64_t length) {
  MutexLock lock(&mutex_);
  if (object_size_ <= 0 || length <= 0) return {0, 0};
  const int64_t first = offset / object_size_;
  return {first, (offset + length - 1) / object_size_ - first + 1};
}

Range PatternDetector::AlignRange(Range range) {
  MutexLock lock(&mutex_);
  return Range(range.Begin() + alignment_shift_, range.size());
}

Range PatternDetector::UnalignRange(Range range) {
  MutexLock lock(&mutex_);
  return Range(range.Begin() - alignment_shift_, range.size());
}

int32_t PatternDetector::GetIoDirection() {
  MutexLock lock(&mutex_);
  return io_direction_.load();
}

}  // namespace varnelo
