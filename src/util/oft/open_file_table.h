// Copyright the libvarnelo authors.
//
// The open-file table: the process-wide registry into which the data-path
// layers report the files the library opens and the metadata operations
// callers perform, and the status page "/oft" ("/oft/json") that shows it.
//
// Every operation is attributed to the volume, user, process, directory and
// file that caused it (a chain of HierarchicalCounter nodes). Counting runs
// on the callers' threads and touches only atomics and one stripe lock at a
// time; the periodic analysis (Analyze, every 15 s) carries counts up,
// computes rates, erases idle nodes and picks the top consumers; a second
// pass (ResolveProcessNames, every 7.5 s) names the recently active pids.
//
// Thread-safety: all public methods may be called from any thread. Lock
// order: analysis_mu_, then one stripe lock of a map, then a record's mutex.
// A stripe lock is never taken while a record's mutex is held.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_TABLE_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_TABLE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tasks/registered_timer.h"
#include "threads/mutex.h"
#include "util/oft/open_file_info.h"
#include "util/oft/open_file_process_names.h"
#include "threads/concurrent_hashmap.h"
#include "base/status_server_page.h"
#include "util/oft/usage_counter.h"

namespace varnelo {

// Who performs the current operation.
struct OftCaller {
  int uid = -1;
  std::string user_name;
  int pid = -1;
  bool has_process_name = false;
  std::string process_name;
};

// The path of a file: components from the root, the file's own name last;
// complete is false when only the tail could be found.
struct PathResolution {
  std::vector<std::string> path;
  bool complete = false;
};

// (volume UUID, always 0, file id) -> path.
using PathResolver =
    std::function<PathResolution(const std::string&, int64_t, int64_t)>;

// One published top consumer: the five labels and the rate.
struct TopConsumer {
  std::array<std::string, 5> labels;
  int64_t rate = 0;
};

class OpenFileTableStatusPage : public StatusServerPage {
 public:
  using FilePointer = std::shared_ptr<OpenFileInfo>;
  using NodePointer = std::shared_ptr<HierarchicalCounter>;
  // Fills the caller of the current operation; false when there is none.
  using CallerSource = std::function<bool(OftCaller*)>;

  static constexpr int64_t kAnalyzeIntervalMs = 15000;
  static constexpr int64_t kResolveNamesIntervalMs = 7500;
  static constexpr int64_t kIdleCutoffMs = 3000;
  static constexpr int64_t kSampleIntervalMs = 60000;
  static constexpr int kTopConsumers = 5;
  static constexpr int64_t kProcessNameCacheSize = 100;

  OpenFileTableStatusPage();
  ~OpenFileTableStatusPage() override;

  // The started table, else the built-in one (made on first use).
  static OpenFileTableStatusPage* Get();

  void SetPathResolver(PathResolver resolver);
  // Where the table learns who calls; by default the thread's
  // OperationContext. Without a caller a registration builds no hierarchy
  // and counts nothing.
  void SetCallerSource(CallerSource source);

  // Registers one open of the file key ("<volume>:<file id>"). number names
  // the file's directory when no path is known (0 when not known); path is
  // the file's path inside its volume, or null.
  FilePointer RegisterOpenFile(const std::string& key, int64_t number,
                               const std::string* path, bool created,
                               const std::vector<std::string>& cluster);
  // Ends one registration; OpenFileInfo::Close calls it.
  void Deregister(const std::string& key);
  // Moves a record to a new key; when new_key is taken the record under it
  // stays and the moved one leaves the table. False, with a warning and no
  // change, when old_key is not registered (closed and pruned meanwhile).
  bool RegisterNewFileId(const std::string& old_key,
                         const std::string& new_key);
  void RegisterUnderlay(const std::string& key,
                        const std::string& underlay_file_id);
  void CountUnlink(const std::string& volume);
  void CountGetattr(const std::string& volume);
  void CountReaddir(const std::string& volume);
  // The process node of the caller, with its user and volume nodes.
  NodePointer EstablishHierarchy(const OftCaller& caller,
                                 const std::string& volume, int64_t now);

  // Called by OpenFileInfo::Close.
  void RecordClose(int64_t kept_open_ms, bool had_io);

  // Makes this the started table and starts the timers of the global timer
  // wheel that run Analyze every kAnalyzeIntervalMs (with jitter) and
  // ResolveProcessNames every kResolveNamesIntervalMs; or switches the
  // analysis off for good when the table is started a second time (a
  // second adapter).
  void Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);
  void StopTimer() EXCLUDES(mu_);
  bool IsStarted() const { return instance_.load() == this; }
  bool analysis_disabled() EXCLUDES(mu_);

  void Analyze() EXCLUDES(analysis_mu_);
  void Analyze(int64_t now) EXCLUDES(analysis_mu_);
  void ResolveProcessNames();
  std::string LookupProcessName(int pid);

  // The top consumers of the last analysis, per counter kind.
  std::vector<TopConsumer> TopConsumers(int kind) EXCLUDES(analysis_mu_);
  int64_t access_by_updatedb() const { return access_by_updatedb_.load(); }
  int64_t closed_without_io() const { return closed_without_io_.load(); }
  int64_t closes() const { return closes_.load(); }

  // Page.
  std::string GetCss() override;
  int GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;

  // For checks.
  FilePointer FindFile(const std::string& key) {
    FilePointer file;
    files_.Find(key, &file);
    return file;
  }
  NodePointer FindDirectory(const std::string& key) {
    NodePointer directory;
    directories_.Find(key, &directory);
    return directory;
  }
  size_t FileCount() { return static_cast<size_t>(files_.size()); }
  size_t VolumeCount() { return static_cast<size_t>(volumes_.size()); }
  size_t UserCount() { return static_cast<size_t>(users_.size()); }
  size_t ProcessCount() { return static_cast<size_t>(processes_.size()); }
  size_t DirectoryCount() { return static_cast<size_t>(directories_.size()); }

 private:
  using UserKey = std::pair<std::string, int>;
  using ProcessKey = std::tuple<std::string, int, int>;
  using NameResolver = std::function<std::string(const std::string&)>;
  // One level of the usage hierarchy: shared nodes by key. Callbacks run
  // under the key's stripe lock.
  template <typename K, typename V>
  using LevelMap = ConcurrentHashmap<K, std::shared_ptr<V>>;

  bool CurrentCaller(OftCaller* caller);
  // A timer of the default wheel whose callback runs fn and then
  // reschedules the timer after period_ms.
  static std::shared_ptr<RegisteredTimer> MakeRepeatingTimer(
      const std::string& name, std::function<void()> fn, int64_t period_ms,
      bool jitter);
  void CountMetadata(const std::string& volume, HierarchicalCounter::CounterKind kind);
  PathResolution ResolvePath(const std::string& volume, int64_t file_id);
  std::string ResolveFileName(const std::string& key);
  std::string ResolveDirectoryName(const std::string& key);
  bool MaybeErase(HierarchicalCounter* node, const std::string& key,
                  int64_t now, int64_t cutoff, bool carry,
                  const NameResolver& resolver);
  template <typename K>
  void ExportMap(LevelMap<K, HierarchicalCounter>* map,
                 std::map<int64_t, NodePointer>* top, int kind, int64_t now,
                 bool any_age);
  template <typename K, typename V>
  std::string RenderLevel(const std::string& label, LevelMap<K, V>* map);

  Mutex resolver_mu_;
  PathResolver path_resolver_ GUARDED_BY(resolver_mu_);
  CallerSource caller_source_ GUARDED_BY(resolver_mu_);
  Mutex mu_ ACQUIRED_AFTER(analysis_mu_);
  bool analysis_disabled_ GUARDED_BY(mu_) = false;
  bool analysis_running_ GUARDED_BY(mu_) = false;
  std::shared_ptr<RegisteredTimer> analyze_timer_ GUARDED_BY(mu_);
  std::shared_ptr<RegisteredTimer> resolve_names_timer_ GUARDED_BY(mu_);
  Mutex analysis_mu_;
  int64_t last_sample_at_ GUARDED_BY(analysis_mu_) = 0;
  std::array<std::vector<TopConsumer>, HierarchicalCounter::kNumCounters> top_
      GUARDED_BY(analysis_mu_);
  LevelMap<std::string, HierarchicalCounter> volumes_;
  LevelMap<UserKey, HierarchicalCounter> users_;
  LevelMap<ProcessKey, HierarchicalCounter> processes_;
  LevelMap<std::string, HierarchicalCounter> directories_;
  LevelMap<std::string, OpenFileInfo> files_;
  LruCache<int, std::string> process_names_;
  std::atomic<int64_t> access_by_updatedb_{0};
  std::atomic<int64_t> closed_without_io_{0};
  std::atomic<int64_t> closes_{0};

  static std::atomic<OpenFileTableStatusPage*> instance_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_TABLE_H_
