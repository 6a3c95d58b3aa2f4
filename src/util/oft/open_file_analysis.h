// Copyright the libvarnelo authors.
//
// The timed analysis of the open-file table. Every kAnalyzeIntervalMs
// (with jitter) Analyze runs its phases over the maps:
//   1. CarryCounts: the counts of files, and the metadata counts of
//      processes without open files, go up the hierarchy;
//   2. EraseIdle: each level, files first, drops nodes without open files
//      that have been idle longer than kIdleCutoffMs, marks busy children
//      on their parents and names nodes that have no name yet;
//   3. ExportTopConsumers: per counter kind the kTopConsumers busiest
//      volumes, users and processes become the top consumers and the
//      "/client/top_*" gauges;
//   4. ResetBusyChildren, and every kSampleIntervalMs SampleIfDue.
// Every kResolveNamesIntervalMs ResolveProcessNames names the recently
// active pids.
//
// Thread-safety: every method may be called from any thread. mu_ is held
// for a whole run of Analyze and by readers of the results (and by the
// page, through mutex(), so that it never shows a run half done); lock
// order: mu_, then a stripe lock of a map, then a record's mutex.
// timers_mu_ is a leaf lock of its own.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_ANALYSIS_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_ANALYSIS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "tasks/registered_timer.h"
#include "threads/mutex.h"
#include "util/oft/open_file_maps.h"
#include "util/oft/usage_counter.h"

namespace varnelo {

// One published top consumer: the five labels and the rate.
struct TopConsumer {
  std::array<std::string, 5> labels;
  int64_t rate = 0;
};

class OpenFileAnalysis {
 public:
  static constexpr int64_t kAnalyzeIntervalMs = 15000;
  static constexpr int64_t kResolveNamesIntervalMs = 7500;
  static constexpr int64_t kIdleCutoffMs = 3000;
  static constexpr int64_t kSampleIntervalMs = 60000;
  static constexpr int kTopConsumers = 5;

  explicit OpenFileAnalysis(OpenFileMaps* maps);
  // Cancels the timers: no callback runs once the analysis is gone.
  ~OpenFileAnalysis();

  OpenFileAnalysis(const OpenFileAnalysis&) = delete;
  OpenFileAnalysis& operator=(const OpenFileAnalysis&) = delete;

  // Starts (or restarts) the timers of the global wheel that run Analyze
  // and ResolveProcessNames; `analyze_name` and `resolve_names_name` name
  // them.
  void StartTimers(const std::string& analyze_name,
                   const std::string& resolve_names_name) EXCLUDES(timers_mu_);
  void CancelTimers() EXCLUDES(timers_mu_);
  // Stops the analysis timer only.
  void CancelAnalyzeTimer() EXCLUDES(timers_mu_);
  // Cancels and drops the analysis timer.
  void DropAnalyzeTimer() EXCLUDES(timers_mu_);

  void Analyze(int64_t now) EXCLUDES(mu_);
  void ResolveProcessNames();

  // The top consumers of the last run, per counter kind.
  std::vector<TopConsumer> TopConsumers(int kind) EXCLUDES(mu_);
  int64_t access_by_updatedb() const { return access_by_updatedb_.load(); }

  Mutex* mutex() RETURN_CAPABILITY(mu_) { return &mu_; }

 private:
  // What becomes of an erased node's counts.
  enum class OnErase { kDrop, kCarryToAncestors };
  // Which nodes may become top consumers.
  enum class ExportAge { kMatureWithoutBusyChildren, kAnyAge };
  using NodePointer = OpenFileMaps::NodePointer;
  using NameResolver = std::function<std::string()>;

  void CarryCounts(int64_t now) REQUIRES(mu_);
  void EraseIdleLevels(int64_t now) REQUIRES(mu_);
  void ExportTopConsumers(int64_t now) REQUIRES(mu_);
  void ResetBusyChildren() REQUIRES(mu_);
  void SampleIfDue(int64_t now) REQUIRES(mu_);

  // The per-map steps, one instance per key type.
  // `name_of` (may be empty) names a node of that key that has no name.
  template <typename K, typename V>
  void EraseIdle(OpenFileMaps::LevelMap<K, V>* map, int64_t now,
                 OnErase on_erase,
                 const std::function<std::string(const K&)>& name_of);
  template <typename K>
  void ExportMap(OpenFileMaps::LevelMap<K, HierarchicalCounter>* map, int kind,
                 int64_t now, ExportAge age,
                 std::map<int64_t, NodePointer>* top);
  // True when the node is to be erased.
  static bool MaybeErase(HierarchicalCounter* node, int64_t now,
                         OnErase on_erase, const NameResolver& resolver);

  OpenFileMaps* const maps_;
  Mutex mu_;
  int64_t last_sample_at_ GUARDED_BY(mu_) = 0;
  std::array<std::vector<TopConsumer>, HierarchicalCounter::kNumCounters> top_
      GUARDED_BY(mu_);
  Mutex timers_mu_;
  std::shared_ptr<RegisteredTimer> analyze_timer_ GUARDED_BY(timers_mu_);
  std::shared_ptr<RegisteredTimer> resolve_names_timer_ GUARDED_BY(timers_mu_);
  std::atomic<int64_t> access_by_updatedb_{0};
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_ANALYSIS_H_
