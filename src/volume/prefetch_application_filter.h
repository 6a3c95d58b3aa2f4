// Copyright the libvarnelo authors.
//
// PrefetchApplicationFilter: whether a process may make the volume
// pre-open the numbered file names it predicts. Built by the client core
// from the tunable "ignore_for_file_prefetch" (lower-cased names); a
// process whose first command-line word, lower-cased, equals one of them
// may not. Decisions are cached per process id for cache_ttl_s_ seconds,
// so that a reused process id is judged anew at most that much later.
//
//   PrefetchApplicationFilter filter({"rsync", "updatedb"});
//   if (filter.IsPrefetchAllowed(pid)) ... hand the open a prefetch callback
//   ...
//
// The cache holds at most kMaxDecisions process ids; beyond that, stale
// decisions are dropped, and when none is stale the whole cache.
//
// Thread-safety: every method may be called from any thread.
// decisions_mutex_ guards decisions_; the command line is read without
// it, so two threads may compute one decision at once (the later wins).

#ifndef VARNELO_VOLUME_PREFETCH_APPLICATION_FILTER_H_
#define VARNELO_VOLUME_PREFETCH_APPLICATION_FILTER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/reader_writer_mutex.h"
#include "volume/inode_operations_volume.h"

namespace varnelo {

class PrefetchApplicationFilter : public FilePrefetchFilter {
 public:
  static constexpr int64_t kDefaultCacheTtlSeconds = 60;
  static constexpr size_t kMaxDecisions = 65536;

  explicit PrefetchApplicationFilter(
      std::vector<std::string> application_names);

  bool IsPrefetchAllowed(pid_t pid) EXCLUDES(decisions_mutex_);
  bool MayTriggerFilePrefetch(pid_t pid) const override;
  // True when a fresh decision is cached; `command` may be null.
  bool LookupCached(pid_t pid, std::string* command, bool* allowed)
      EXCLUDES(decisions_mutex_);
  bool ComputeAndCache(pid_t pid, const std::string& command)
      EXCLUDES(decisions_mutex_);
  void SetCacheTtl(int64_t seconds) { cache_ttl_s_.store(seconds); }

  const std::vector<std::string>& application_names() const {
    return application_names_;
  }

 private:
  struct Decision {
    std::string command;
    int64_t time_s = 0;
    bool allowed = true;
  };

  std::unordered_map<pid_t, Decision> decisions_ GUARDED_BY(decisions_mutex_);
  const std::vector<std::string> application_names_;
  mutable ReaderWriterMutex decisions_mutex_;
  std::atomic<int64_t> cache_ttl_s_{kDefaultCacheTtlSeconds};
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_PREFETCH_APPLICATION_FILTER_H_
