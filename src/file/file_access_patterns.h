// Copyright the libvarnelo authors.
//
// FileAccessPatterns: the access-pattern detection of one plain file. It
// holds exactly one of the two detectors, chosen at construction: the
// stream PatternDetectorNg while the feature flag "pattern_detector_ng" is
// on, else the classic PatternDetector. The file records its reads,
// writes and syncs here, tells the file size, asks the write-sync
// classification and starts the prefetches the detector decides through
// its PrefetchStarters; which detector decides is nobody's business but
// this class's.
//
//   FileAccessPatterns patterns({.start_objects = ..., .start_range = ...});
//   patterns.Configure(file_id, object_size, alignment_shift);
//   AccessPattern pattern = patterns.RecordRead(reader_key, range, latency);
//   ...
//   FileAccessPatterns::PrefetchRun run = patterns.BeginPrefetchRun(begin);
//   segment->Prefetch(piece, run.SegmentCallback());
//
// Evictions of prefetched objects (EvictionReporter) reach the classic
// detector at the next read: a cache evicts with its own lock held, and
// the detector's mutex is taken before the caches' locks (its prefetches
// reach the caches). At most kMaxQueuedEvictions wait; later ones are
// dropped.
//
// Thread-safety: every method may be called from any thread.
// - The classic detector's mutex is held while the detector proposes a
//   prefetch: PrefetchStarters::start_objects runs with it held, on the
//   thread inside RecordRead, RecordWrite or PrefetchAtPreopen. That
//   starter takes the file's segment lock, so the file calls none of the
//   recording and configuring methods (Configure, ApplyOpenSteps,
//   PrefetchAtPreopen, RecordRead, RecordWrite, RecordSync) while it holds
//   that lock: the detector's mutex comes first.
// - eviction_mutex_ guards evicted_offsets_ (and the writes of the atomic
//   evictions_queued_, which reads check without it); a leaf, nothing is
//   locked while it is held.
// - The prefetch-disabled flag is an atomic; the detectors guard
//   themselves.
// Lifetime: every prefetch run holds the classic detector through a
// shared_ptr: a segment may report a prefetch from a pool after the file
// and this object are gone, and the report then reaches a detector that
// still exists.

#ifndef VARNELO_FILE_FILE_ACCESS_PATTERNS_H_
#define VARNELO_FILE_FILE_ACCESS_PATTERNS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/common/prefetch_operation.h"
#include "threads/mutex.h"

namespace varnelo {

class CallOnDestruct;
class OpenFileInfo;
class PatternDetector;
class PatternDetectorNg;

class FileAccessPatterns {
 public:
  // How the file starts what a detector decides. Both must outlive the
  // object; neither may throw.
  struct PrefetchStarters {
    // The classic detector's proposal of a byte range; returns the bytes
    // for which prefetches started (0: none). Runs with the detector's
    // mutex held (see above).
    std::function<int64_t(const Range&)> start_objects;
    // The stream detector's decision (also the pre-open prefetch).
    std::function<void(PrefetchOperation::Range&)> start_range;
  };

  // What an open tells the detector.
  struct OpenFacts {
    std::shared_ptr<OpenFileInfo> open_file_info;
    // The IO policy turned prefetching off.
    bool prefetch_disabled = false;
    bool read_only = false;
    std::string file_name;
  };

  // What an open asks of the detector and of the file. Planned while the
  // file holds its segment lock, applied (ApplyOpenSteps) once it is let
  // go.
  struct OpenSteps {
    bool disable_prefetch = false;
    // A read-only open of an archive ("archive_file_extensions"): the
    // reader is expected to go through it from the start.
    bool expect_sequential_start = false;
    // Of those, the ones whose last bytes are read first
    // ("prefetch_end_of_file_extensions").
    bool prefetch_end_of_file = false;
  };

  // The completion reports of one run of the classic prefetch driver over
  // a range: ReportSkipped for a piece without segment, and the range's
  // begin once the run (at its destruction) and every copy of its
  // SegmentCallback let go. A report on the thread that runs inside the
  // detector's prefetch callback, while the run lasts, skips the
  // detector's mutex, which that thread holds already. Reports nothing
  // with the stream detector, whose operations report themselves.
  class PrefetchRun {
   public:
    PrefetchRun(std::shared_ptr<PatternDetector> detector, int64_t begin);
    ~PrefetchRun();
    PrefetchRun(PrefetchRun&&) = default;
    PrefetchRun(const PrefetchRun&) = delete;
    PrefetchRun& operator=(const PrefetchRun&) = delete;

    void ReportSkipped(int64_t offset) const;
    // The completion of one segment prefetch; holds the run's report.
    std::function<void(int64_t)> SegmentCallback() const;

   private:
    struct Reporter;
    std::shared_ptr<Reporter> reporter_;
    std::shared_ptr<CallOnDestruct> completion_;
  };

  static constexpr size_t kMaxQueuedEvictions = 1024;

  explicit FileAccessPatterns(PrefetchStarters starters);
  ~FileAccessPatterns();

  FileAccessPatterns(const FileAccessPatterns&) = delete;
  FileAccessPatterns& operator=(const FileAccessPatterns&) = delete;

  // The layout's object size and alignment shift (classic detector).
  void Configure(const std::string& name, int64_t object_size,
                 int64_t alignment_shift);
  OpenSteps PlanOpen(const OpenFacts& facts);
  void ApplyOpenSteps(const OpenSteps& steps);
  // A pre-opened file: the first objects ("prefetch_on_preopen") or bytes
  // ("prefetch_size_on_preopen") are prefetched. The caller holds the
  // file's I/O lock shared, as around a read.
  void PrefetchAtPreopen(const std::function<void()>& on_open_callback);
  bool IsPrefetchDisabled() const { return prefetch_disabled_.load(); }

  // A read through the cache: the queued evictions reach the classic
  // detector, a stream decision is started (unless prefetching is off).
  AccessPattern RecordRead(uint64_t reader_key, const Range& range,
                           std::future<int64_t> latency_ns)
      EXCLUDES(eviction_mutex_);
  // Whether RecordRead reads its latency future (the stream detector
  // does, the classic one does not): a read makes its promise only then,
  // since fulfilling one costs a system call.
  bool WantsReadLatency() const { return stream_ != nullptr; }
  AccessPattern RecordWrite(uint64_t reader_key, const Range& range,
                            bool direct);
  void RecordSync();
  // PatternDetector::kWriteSyncUndecided, kWriteSyncUnsynced or
  // kWriteSyncSynced (the stream detector's interleaving in these terms).
  int32_t GetWriteSyncPattern();
  bool WritesLookSynced();
  void SetFileSize(int64_t file_size);
  // A handle of the file closed: its streams go.
  void RemoveUser(uint64_t reader_key);

  // What the caches of the segment at `range_start` report when they
  // evict a prefetched object (by number): queued for the classic
  // detector; an empty function with the stream detector.
  std::function<void(int64_t)> EvictionReporter(int64_t range_start,
                                                int64_t object_size);
  PrefetchRun BeginPrefetchRun(int64_t begin) const;

 private:
  void QueueEviction(int64_t offset) EXCLUDES(eviction_mutex_);
  void TellDetectorOfEvictions() EXCLUDES(eviction_mutex_);

  const PrefetchStarters starters_;
  // Exactly one of the two, fixed at construction.
  std::shared_ptr<PatternDetector> classic_;
  std::shared_ptr<PatternDetectorNg> stream_;
  std::atomic<bool> prefetch_disabled_{false};

  Mutex eviction_mutex_;
  std::vector<int64_t> evicted_offsets_ GUARDED_BY(eviction_mutex_);
  // Whether evicted_offsets_ may hold an offset; written under
  // eviction_mutex_, read without it.
  std::atomic<bool> evictions_queued_{false};
};

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_ACCESS_PATTERNS_H_
