// Copyright the libvarnelo authors.
//
// SequentialWindow: one run of consecutive objects of a file that follows
// one stream of accesses for the classic pattern detector. It moves forward
// with the accesses, decides the stream's AccessPattern from how much of
// each object the stream uses and, while the stream is Sequential, proposes
// up to prefetch_horizon() objects beyond the accessed one. It measures
// whether its prefetches arrive in time and adapts the horizon: larger when
// prefetched data arrives too late, smaller when far too early, when a
// larger horizon no longer raises the objects served per second
// (congestion) or when the cache evicts a prefetched object.
//
//   SequentialWindow window(/*early_ms=*/1000, /*late_ms=*/150);
//   window.Initialize(status_callback, /*min_objects_for_decision=*/3);
//   window.SetObjectSize(object_size);
//   window.Reset(object, total_bytes - bytes);
//   window.RecordOperation(object, bytes, &pattern, consider_prefetch);
//
// Invariants: start_ == -1 (inactive) or end_ == start_ + window_size_ - 1;
// the horizon stays within [initial, maximum] of the window tunables
// (ReadWindowTunables) except while a static horizon is set; the gauge of
// the window's pattern counts the window from construction to destruction.
//
// Thread-safety: none of its own. The owning PatternDetector calls every
// operation with its mutex held; the callbacks run inside it.

#ifndef VARNELO_FILE_SEQUENTIAL_WINDOW_H_
#define VARNELO_FILE_SEQUENTIAL_WINDOW_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/access_pattern.h"

namespace varnelo {

struct WindowTunables;

class SequentialWindow {
 public:
  // Told the window's pattern and horizon at every change.
  using StatusCallback = std::function<void(AccessPattern, int)>;
  // Proposes one object for prefetch; returns the number of objects the
  // started prefetch covers (below 1: nothing started).
  using ConsiderPrefetchCallback = std::function<int(long object)>;

  // A window idle for longer than this refuses the next access and becomes
  // inactive.
  static constexpr int64_t kIdleTimeoutNs = 10'000'000'000;

  // Prefetches that arrive less than late_ms before their access are too
  // late, more than early_ms before it too early. early_ms must exceed
  // late_ms; a smaller value is raised to late_ms + 1.
  SequentialWindow(int64_t early_ms, int64_t late_ms);
  ~SequentialWindow();

  SequentialWindow(const SequentialWindow&) = delete;
  SequentialWindow& operator=(const SequentialWindow&) = delete;

  // Installs the status callback (not empty) and tells it the current
  // pattern and horizon.
  void Initialize(StatusCallback update_status_page,
                  int64_t min_objects_for_decision);
  void SetName(std::string window_id) { window_id_ = std::move(window_id); }
  void SetObjectSize(int64_t object_size) { object_size_ = object_size; }
  void DisablePrefetch() { prefetch_disabled_ = true; }

  bool IsActive() const { return start_ != -1; }
  // Follows a new stream from `start`; `total_bytes` is the detector's
  // byte count before the stream's first operation (the quality baseline).
  void Reset(int64_t start, uint64_t total_bytes);
  // The same at monotonic time `now_ns` (the detector reads the clock once
  // per operation, not once per window).
  void Reset(int64_t start, uint64_t total_bytes, int64_t now_ns);
  // Reset at `start`, already Sequential.
  void ForceSequential(int64_t start);
  void SetPattern(AccessPattern pattern);

  // Offers one operation of `bytes` on `object`. False when the window
  // does not take it (idle, or outside [start_, end_]); otherwise stores
  // the window's pattern in *pattern and proposes prefetches when it is
  // Sequential.
  bool RecordOperation(int64_t object, uint64_t bytes, AccessPattern* pattern,
                       const ConsiderPrefetchCallback& consider_prefetch_cb);
  // The same for an operation at monotonic time `now_ns`.
  bool RecordOperation(int64_t object, uint64_t bytes, int64_t now_ns,
                       AccessPattern* pattern,
                       const ConsiderPrefetchCallback& consider_prefetch_cb);
  // Bytes of the window's stream per byte the detector saw since the
  // window's reset, 1.5 times for a Sequential window.
  double GetQuality(uint64_t detector_total_bytes) const;
  // Proposes `object`; returns the objects the prefetch covers (0 when
  // nothing started).
  int32_t ConsiderPrefetch(
      int64_t object, const ConsiderPrefetchCallback& consider_prefetch_cb);

  // A prefetch proposed for `object` finished; false when this window made
  // no proposal for it.
  bool PrefetchFinished(int64_t object);
  // A prefetched object was evicted before use; true when it lies in
  // [start_, end_ + horizon].
  bool NotifyEvicted(int64_t object);

  // The horizon adaption at an access of `object` (Sequential windows).
  void MaybeAdaptPrefetchHorizon(int64_t object);
  void IncreasePrefetchHorizon(int increment);
  void DecreasePrefetchHorizon(int decrement);
  void DecreasePrefetchHorizonDueToCongestion();
  void ResetAdaptionStatistics();
  void ResetAdaptionStatistics(int64_t now_ns);
  // Least-squares slope of objects per second over the horizon of the
  // newest entries of the horizon history (0 with at most one entry, NaN
  // when nothing is taken).
  double ObjectsPerSecondTrend() const;

  int64_t GetObjectChanges() const { return object_changes_; }
  AccessPattern pattern() const { return pattern_; }
  int prefetch_horizon() const { return prefetch_horizon_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }
  bool congested() const { return congested_; }
  const std::vector<std::pair<int32_t, int64_t>>& horizon_history() const {
    return horizon_history_;
  }
  bool HasProposalFor(int64_t object) const {
    return in_flight_.count(object) != 0;
  }

 private:
  // Times of one proposal, monotonic ns; 0 = not yet.
  struct PrefetchRecord {
    int64_t proposed_ns = 0;
    int64_t finished_ns = 0;
    int64_t accessed_ns = 0;
  };

  void MoveForward(int64_t shift, int64_t target);
  // The adaption once enough samples are in (steps 5 to 8).
  void DecideHorizon(const WindowTunables& tunables, int64_t mean_latency_ns);
  void DecideTooLate(const WindowTunables& tunables, int64_t average_late_ns,
                     int64_t mean_latency_ns);
  void DecideTooEarly(const WindowTunables& tunables, int64_t average_late_ns,
                      int64_t mean_latency_ns);
  void SetHorizonAndRestartPeriod(int horizon);

  std::string window_id_;
  int32_t window_size_;
  int32_t half_window_size_;
  int64_t consider_early_ns_;
  int64_t object_size_ = -1;
  bool prefetch_disabled_ = false;
  StatusCallback update_status_page_;
  int64_t min_objects_for_decision_ = 0;
  int64_t start_ = -1;
  int64_t end_ = -1;
  int64_t last_object_ = -1;
  int64_t highest_proposed_object_ = -1;
  int64_t object_changes_ = 0;
  uint64_t bytes_used_in_window_ = 0;
  uint64_t last_total_bytes_used_ = 0;
  int64_t last_access_ns_ = 0;
  int32_t prefetch_horizon_;
  std::unordered_map<int64_t, PrefetchRecord> in_flight_;

  // Adaption statistics of the current measuring period.
  int64_t lateness_sum_ns_ = 0;
  int32_t lateness_count_ = 0;
  int64_t last_adaption_ns_ = 0;
  int32_t prefetch_latency_count_ = 0;
  int64_t prefetch_latency_sum_ns_ = 0;
  int64_t previous_mean_latency_ns_ = 0;

  int64_t target_availability_time_ns_;
  // (horizon before an increase for lateness, mean latency used for it);
  // emptied by every decrease.
  std::vector<std::pair<int32_t, int64_t>> horizon_history_;
  bool congested_ = false;
  bool fresh_ = true;
  AccessPattern pattern_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_SEQUENTIAL_WINDOW_H_
