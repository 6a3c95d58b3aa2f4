// Copyright the libvarnelo authors.
//
// PatternDetectorNg: the stream-based access-pattern detector of one open
// plain file (feature flag "pattern_detector_ng"). It groups the accesses
// of each user id (by default the identity of the file handle) into at most
// max_streams_per_user SequentialStreams, reads and writes apart, evicts
// streams when a user has too many, hands every recorded read back as a
// prefetch decision and the read's pattern, classifies how the file's
// writes interleave with syncs, and reports its state as JSON.
//
//   auto detector =
//   std::make_shared<PatternDetectorNg>(GetPatternDetectorConfig());
//   detector->SetFileSize(size);
//   auto [prefetch, pattern] =
//       detector->RecordReadOperation(handle_id, offset, length,
//       std::move(latency));
//   if (prefetch.IsValid()) StartPrefetch(std::move(prefetch));
//
// Thread-safety: three mutexes, never held together. read_mutex_ guards the
// read streams and the pending pre-open prefetch, write_mutex_ the write
// streams, write_sync_mutex_ the write/sync history. RecordWriteOperation
// takes write_sync_mutex_ and releases it before write_mutex_;
// GetStatusJson takes write-sync, read and write in that order, one at a
// time; RemoveUser takes read, then write.

#ifndef VARNELO_FILE_PATTERN_DETECTOR_NG_H_
#define VARNELO_FILE_PATTERN_DETECTOR_NG_H_

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/common/prefetch_operation.h"
#include "file/moving_average.h"
#include "file/pattern_detector_ng_config.h"
#include "file/sequential_stream.h"
#include "threads/mutex.h"

namespace varnelo {

enum class WriteSyncInterleave : int32_t {
  kUndecided = 0,
  kUnsynced = 1,
  kInterleaved = 2,
};

// Higher is evicted first: Random 3, Undecided 2, ExpectingSequential 1,
// Sequential 0.
int AccessPatternToEvictScore(AccessPattern pattern);

class PatternDetectorNg {
 public:
  using StreamMap = std::unordered_map<uint64_t, std::vector<SequentialStream>>;

  // What a write or a sync adds to the write/sync history.
  static constexpr int32_t kWriteItem = 0;
  static constexpr int32_t kSyncItem = 200;

  // `config` must outlive the detector (the process-wide one does).
  explicit PatternDetectorNg(const PatternDetectorNgConfig& config);

  PatternDetectorNg(const PatternDetectorNg&) = delete;
  PatternDetectorNg& operator=(const PatternDetectorNg&) = delete;

  // A read through the cache: the prefetch to start (possibly empty) and
  // the read's pattern. Throws nothing; a stream that cannot be built
  // yields no prefetch and Random.
  std::pair<PrefetchOperation::Range, AccessPattern> RecordReadOperation(
      uint64_t user_id, int64_t offset, int64_t length,
      std::future<int64_t> latency_ns) EXCLUDES(read_mutex_);
  // Random for a direct write; throws nothing.
  AccessPattern RecordWriteOperation(uint64_t user_id, int64_t offset,
                                     int64_t length, bool direct)
      EXCLUDES(write_sync_mutex_, write_mutex_);
  void RecordSyncOperation() EXCLUDES(write_sync_mutex_);
  WriteSyncInterleave GetWriteSyncInterleave() EXCLUDES(write_sync_mutex_);
  WriteSyncInterleave GetWriteSyncInterleaveUnmutexed()
      REQUIRES(write_sync_mutex_);
  void RemoveUser(uint64_t user_id) EXCLUDES(read_mutex_, write_mutex_);
  void SetFileSize(int64_t file_size) { file_size_.store(file_size); }
  void SetPreopenPrefetch(std::shared_ptr<PrefetchOperation> operation)
      EXCLUDES(read_mutex_);
  nlohmann::json GetStatusJson()
      EXCLUDES(write_sync_mutex_, read_mutex_, write_mutex_);

  // The stream of an access in `streams` (the caller holds its mutex).
  SequentialStream& GetOrCreateStream(StreamMap* streams, uint64_t user_id,
                                      const Range& range);

  Mutex* write_sync_mutex() RETURN_CAPABILITY(write_sync_mutex_) {
    return &write_sync_mutex_;
  }

 private:
  static void AddStreamsJson(const StreamMap& streams, nlohmann::json* json);

  // Printed in the eviction check only.
  const std::string id_;
  const PatternDetectorNgConfig& config_;
  Mutex read_mutex_;
  StreamMap read_streams_ GUARDED_BY(read_mutex_);
  Mutex write_mutex_;
  StreamMap write_streams_ GUARDED_BY(write_mutex_);
  // -1 until the file layer sets it.
  std::atomic<int64_t> file_size_{-1};
  Mutex write_sync_mutex_;
  MovingAverage<int32_t> write_sync_history_ GUARDED_BY(write_sync_mutex_);
  std::shared_ptr<PrefetchOperation> preopen_prefetch_ GUARDED_BY(read_mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_PATTERN_DETECTOR_NG_H_
