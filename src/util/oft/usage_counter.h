// Copyright the libvarnelo authors.
//
// A node of the open-file table's usage hierarchy: volume, user, process,
// directory or file. The data path only adds to the counters of one node;
// the table's periodic analysis carries counts up the chain of parents,
// computes per-second rates, erases idle nodes and labels busy nodes for the
// top-consumer metrics.
//
// Thread-safety: counting (BeginIo, EndIo, Count*), AddOpenFile,
// RemoveOpenFile and the carries use atomics only and may run on any thread.
// Every read and write of a file counts into its node, from as many threads
// as use the file: the totals are striped counters (each thread adds to a
// cell of its own), the time of the last update is written only when it
// moves on, and the in-flight count sits on a cache line of its own.
// The analysis fields (sampled values, carried values, rates, busy children,
// name) are written only by the analysis, one run at a time; rates and the
// name may be read concurrently (rates are atomics, the name is guarded by
// mu_). The parent link is guarded by mu_ as well.

#ifndef VARNELO_UTIL_OFT_USAGE_COUNTER_H_
#define VARNELO_UTIL_OFT_USAGE_COUNTER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/striped_counter.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class HierarchicalCounter {
 public:
  enum Type : int {
    kVolume = 0,
    kUser = 1,
    kProcess = 2,
    kDirectory = 3,
    kFile = 4,
  };

  enum CounterKind : int {
    kIoOperations = 0,
    kBytes = 1,
    kOpens = 2,
    kCreates = 3,
    kDeletes = 4,
    kStats = 5,
    kReaddirs = 6,
  };
  static constexpr int kNumCounters = 7;
  // A rate must be strictly above its threshold to count as busy.
  static constexpr std::array<int64_t, kNumCounters> kBusyThresholds = {
      10, 1048576, 10, 10, 10, 10, 10};
  // Nodes younger than this are never held against their parents.
  static constexpr int64_t kMatureAgeMs = 31000;

  using Values = std::array<int64_t, kNumCounters>;

  HierarchicalCounter(Type type, const std::string& name, int32_t id,
                      std::shared_ptr<HierarchicalCounter> parent, int64_t now);
  virtual ~HierarchicalCounter();

  HierarchicalCounter(const HierarchicalCounter&) = delete;
  HierarchicalCounter& operator=(const HierarchicalCounter&) = delete;

  // Counting on the data path.
  void BeginIo(int64_t bytes);
  void EndIo();
  void CountOpen() { Count(kOpens); }
  void CountCreate() { Count(kCreates); }
  void CountDelete() { Count(kDeletes); }
  void CountStat() { Count(kStats); }
  void CountReaddir() { Count(kReaddirs); }
  void Count(CounterKind kind);

  // Analysis.
  void UpdateRates();
  int64_t GetRate(int kind) const;
  int64_t GetTotal(int kind) const;
  // The rate since the last sample up to the last update; -1 when that
  // interval is under 100 ms.
  int64_t CurrentRate(int kind) const;
  bool IsBusy() const;
  bool HasIo() const { return GetTotal(kIoOperations) > 0; }
  void Sample(int64_t now);
  void AddWithAncestors(const Values& amounts, int64_t now);
  void AddWithAncestors(int kind, int64_t amount, int64_t now);
  void CarryToAncestors(int64_t now);
  void CarryCounterToAncestors(int64_t now, int kind);
  int64_t Age(int64_t now) const { return now - created_at_; }
  bool IsMature(int64_t now) const { return Age(now) >= kMatureAgeMs; }
  bool CanExport(int64_t now) const {
    return IsMature(now) && busy_children_.load() == 0;
  }
  void AddBusyChild() { busy_children_.fetch_add(1); }
  void ResetBusyChildren() { busy_children_.store(0); }
  int32_t busy_children() const { return busy_children_.load(); }

  // Open-file registrations at or below this node.
  void AddOpenFile();
  void RemoveOpenFile();
  int64_t GetOpenCount() const { return open_count_.load(); }

  std::shared_ptr<HierarchicalCounter> parent() const;
  void SetParent(std::shared_ptr<HierarchicalCounter> parent);

  // Volume, user, process, directory and file labels; places below this
  // node's level stay empty.
  std::array<std::string, 5> GetLabels() const;

  Type type() const { return type_; }
  int64_t created_at() const { return created_at_; }
  int32_t id() const { return id_; }
  std::string name() const;
  bool name_resolved() const { return name_resolved_.load(); }
  void SetResolvedName(const std::string& name);
  int64_t last_update() const { return last_update_.load(); }
  void set_last_update(int64_t now) { last_update_.store(now); }
  int32_t in_flight() const { return in_flight_.load(); }
  int32_t max_in_flight() const { return max_in_flight_.load(); }

 private:
  // Adds delta to the open count of this node and of every ancestor.
  void AddToOpenCounts(int64_t delta);
  // Sets last_update_ to `now` unless it holds that already (a store of the
  // same value would still take the line from the other counting threads).
  void MarkUpdated(int64_t now);

  static constexpr size_t kCacheLine = 64;

  const Type type_;
  const int64_t created_at_;
  // A leaf lock: nothing else is taken while it is held.
  mutable Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  std::atomic<bool> name_resolved_;
  const int32_t id_;
  // Only ever increased, so a later sum is never below an earlier one and
  // every carry's difference is at least 0.
  std::array<StripedCounter, kNumCounters> counters_;
  alignas(kCacheLine) std::atomic<int64_t> last_update_;
  // Written by the analysis only.
  Values sampled_{};
  int64_t sampled_at_;
  Values carried_{};
  std::atomic<int32_t> busy_children_{0};
  std::shared_ptr<HierarchicalCounter> parent_ GUARDED_BY(mu_);
  std::atomic<int64_t> open_count_{0};
  // Changed by every operation: apart from the fields that are mostly read.
  alignas(kCacheLine) std::atomic<int32_t> in_flight_{0};
  std::atomic<int32_t> max_in_flight_{0};
  alignas(kCacheLine) std::array<std::atomic<int64_t>, kNumCounters> rates_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_USAGE_COUNTER_H_
