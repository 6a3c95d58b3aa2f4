// Copyright the libvarnelo authors.
//
// The maps of the open-file table: the five levels of the usage hierarchy
// (volumes, users, processes, directories, files) and the recently active
// pids, with the sources from which the table learns paths and callers.
// Registration and counting run here, on the callers' threads; the
// analysis (open_file_analysis.h) and the page (open_file_rendering.h)
// walk the same maps.
//
// Thread-safety: every method may be called from any thread. A map
// operation holds one stripe lock of that map at a time; a stripe lock may
// be held when a record's mutex is taken, never the other way round.
// resolver_mu_ is a leaf lock.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_MAPS_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_MAPS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "util/oft/open_file_info.h"
#include "util/oft/open_file_process_names.h"
#include "util/oft/usage_counter.h"

namespace varnelo {

class OpenFileTableStatusPage;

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

// Which part of a resolved path a directory text shows.
enum class PathPart {
  kParentDirectory,  // the directory that holds the last component
  kWholePath,        // every component, as the path of a directory
};

// "/a/b/" (or ".../a/b/" for an incomplete path); empty, "." and ".."
// components are left out.
std::string DirectoryText(const PathResolution& resolution, PathPart part);

class OpenFileMaps {
 public:
  using FilePointer = std::shared_ptr<OpenFileInfo>;
  using NodePointer = std::shared_ptr<HierarchicalCounter>;
  using UserKey = std::pair<std::string, int>;
  using ProcessKey = std::tuple<std::string, int, int>;
  // One level of the usage hierarchy: shared nodes by key. Callbacks run
  // under the key's stripe lock.
  template <typename K, typename V>
  using LevelMap = ConcurrentHashmap<K, std::shared_ptr<V>>;
  // Fills the caller of the current operation; false when there is none.
  using CallerSource = std::function<bool(OftCaller*)>;

  static constexpr int64_t kProcessNameCacheSize = 100;

  // `table` is what the file records report their closes to.
  explicit OpenFileMaps(OpenFileTableStatusPage* table);

  OpenFileMaps(const OpenFileMaps&) = delete;
  OpenFileMaps& operator=(const OpenFileMaps&) = delete;

  void SetPathResolver(PathResolver resolver) EXCLUDES(resolver_mu_);
  void SetCallerSource(CallerSource source) EXCLUDES(resolver_mu_);
  bool HasPathResolver() EXCLUDES(resolver_mu_);
  // The path of a file; empty without a resolver.
  PathResolution ResolvePath(const std::string& volume, int64_t file_id)
      EXCLUDES(resolver_mu_);
  // The names the analysis gives nodes that have none: the last path
  // component of a file key ("<volume>:<file id>"), the path of a
  // directory key; empty when nothing is known.
  std::string ResolveFileName(const std::string& key);
  std::string ResolveDirectoryName(const std::string& key);
  // The caller of the current operation: the installed source, else the
  // thread's OperationContext.
  bool CurrentCaller(OftCaller* caller) EXCLUDES(resolver_mu_);

  // The operations of the table of the same names.
  FilePointer RegisterOpenFile(const std::string& key, int64_t number,
                               const std::string* path, bool created,
                               const std::vector<std::string>& cluster);
  void Deregister(const std::string& key);
  bool RegisterNewFileId(const std::string& old_key,
                         const std::string& new_key);
  void RegisterUnderlay(const std::string& key,
                        const std::string& underlay_file_id);
  // Counts one metadata operation of `kind` for the current caller.
  void CountMetadata(const std::string& volume,
                     HierarchicalCounter::CounterKind kind);
  NodePointer EstablishHierarchy(const OftCaller& caller,
                                 const std::string& volume, int64_t now);

  // Records one close and feeds the close metrics.
  void RecordClose(int64_t kept_open_ms, bool had_io);
  int64_t closed_without_io() const { return closed_without_io_.load(); }
  int64_t closes() const { return closes_.load(); }

  // The recently active pids and their display names.
  LruCache<int, std::string>& process_names() { return process_names_; }
  std::string LookupProcessName(int pid);

  LevelMap<std::string, HierarchicalCounter>& volumes() { return volumes_; }
  LevelMap<UserKey, HierarchicalCounter>& users() { return users_; }
  LevelMap<ProcessKey, HierarchicalCounter>& processes() { return processes_; }
  LevelMap<std::string, HierarchicalCounter>& directories() {
    return directories_;
  }
  LevelMap<std::string, OpenFileInfo>& files() { return files_; }

 private:
  OpenFileTableStatusPage* const table_;
  Mutex resolver_mu_;
  PathResolver path_resolver_ GUARDED_BY(resolver_mu_);
  CallerSource caller_source_ GUARDED_BY(resolver_mu_);
  LevelMap<std::string, HierarchicalCounter> volumes_;
  LevelMap<UserKey, HierarchicalCounter> users_;
  LevelMap<ProcessKey, HierarchicalCounter> processes_;
  LevelMap<std::string, HierarchicalCounter> directories_;
  LevelMap<std::string, OpenFileInfo> files_;
  LruCache<int, std::string> process_names_;
  std::atomic<int64_t> closed_without_io_{0};
  std::atomic<int64_t> closes_{0};
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_MAPS_H_
