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
// order: the analysis lock, then one stripe lock of a map, then a record's
// mutex; a stripe lock is never taken while a record's mutex is held. mu_
// (starting and stopping) comes before the analysis's timer lock.

#ifndef VARNELO_UTIL_OFT_OPEN_FILE_TABLE_H_
#define VARNELO_UTIL_OFT_OPEN_FILE_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status_server_page.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/oft/open_file_analysis.h"
#include "util/oft/open_file_maps.h"
#include "util/oft/open_file_rendering.h"

namespace varnelo {

// The table itself: the maps (open_file_maps.h), their timed analysis
// (open_file_analysis.h) and the page's HTML and JSON
// (open_file_rendering.h) behind one object, which also decides which
// table is the started one.
class OpenFileTableStatusPage : public StatusServerPage {
 public:
  using FilePointer = OpenFileMaps::FilePointer;
  using NodePointer = OpenFileMaps::NodePointer;
  using CallerSource = OpenFileMaps::CallerSource;

  static constexpr int64_t kAnalyzeIntervalMs =
      OpenFileAnalysis::kAnalyzeIntervalMs;
  static constexpr int64_t kResolveNamesIntervalMs =
      OpenFileAnalysis::kResolveNamesIntervalMs;
  static constexpr int64_t kIdleCutoffMs = OpenFileAnalysis::kIdleCutoffMs;
  static constexpr int64_t kSampleIntervalMs =
      OpenFileAnalysis::kSampleIntervalMs;
  static constexpr int kTopConsumers = OpenFileAnalysis::kTopConsumers;
  static constexpr int64_t kProcessNameCacheSize =
      OpenFileMaps::kProcessNameCacheSize;

  OpenFileTableStatusPage();
  ~OpenFileTableStatusPage() override;

  // The started table, else the built-in one (made on first use).
  static OpenFileTableStatusPage* Get();

  void SetPathResolver(PathResolver resolver) {
    maps_.SetPathResolver(std::move(resolver));
  }
  // Where the table learns who calls; by default the thread's
  // OperationContext. Without a caller a registration builds no hierarchy
  // and counts nothing.
  void SetCallerSource(CallerSource source) {
    maps_.SetCallerSource(std::move(source));
  }

  // Registers one open of the file key ("<volume>:<file id>"). number names
  // the file's directory when no path is known (0 when not known); path is
  // the file's path inside its volume, or null.
  FilePointer RegisterOpenFile(const std::string& key, int64_t number,
                               const std::string* path, bool created,
                               const std::vector<std::string>& cluster) {
    return maps_.RegisterOpenFile(key, number, path, created, cluster);
  }
  // Ends one registration; OpenFileInfo::Close calls it.
  void Deregister(const std::string& key) { maps_.Deregister(key); }
  // Moves a record to a new key; when new_key is taken the record under it
  // stays and the moved one leaves the table. False, with a warning and no
  // change, when old_key is not registered (closed and pruned meanwhile).
  bool RegisterNewFileId(const std::string& old_key,
                         const std::string& new_key) {
    return maps_.RegisterNewFileId(old_key, new_key);
  }
  void RegisterUnderlay(const std::string& key,
                        const std::string& underlay_file_id) {
    maps_.RegisterUnderlay(key, underlay_file_id);
  }
  void CountUnlink(const std::string& volume) {
    maps_.CountMetadata(volume, HierarchicalCounter::kDeletes);
  }
  void CountGetattr(const std::string& volume) {
    maps_.CountMetadata(volume, HierarchicalCounter::kStats);
  }
  void CountReaddir(const std::string& volume) {
    maps_.CountMetadata(volume, HierarchicalCounter::kReaddirs);
  }
  // The process node of the caller, with its user and volume nodes.
  NodePointer EstablishHierarchy(const OftCaller& caller,
                                 const std::string& volume, int64_t now) {
    return maps_.EstablishHierarchy(caller, volume, now);
  }

  // Called by OpenFileInfo::Close.
  void RecordClose(int64_t kept_open_ms, bool had_io) {
    maps_.RecordClose(kept_open_ms, had_io);
  }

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

  void Analyze();
  void Analyze(int64_t now) { analysis_.Analyze(now); }
  void ResolveProcessNames() { analysis_.ResolveProcessNames(); }
  std::string LookupProcessName(int pid) {
    return maps_.LookupProcessName(pid);
  }

  // The top consumers of the last analysis, per counter kind.
  std::vector<TopConsumer> TopConsumers(int kind) {
    return analysis_.TopConsumers(kind);
  }
  int64_t access_by_updatedb() const { return analysis_.access_by_updatedb(); }
  int64_t closed_without_io() const { return maps_.closed_without_io(); }
  int64_t closes() const { return maps_.closes(); }

  // Page.
  std::string GetCss() override;
  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;

  // For checks.
  FilePointer FindFile(const std::string& key) {
    FilePointer file;
    maps_.files().Find(key, &file);
    return file;
  }
  NodePointer FindDirectory(const std::string& key) {
    NodePointer directory;
    maps_.directories().Find(key, &directory);
    return directory;
  }
  size_t FileCount() { return static_cast<size_t>(maps_.files().size()); }
  size_t VolumeCount() { return static_cast<size_t>(maps_.volumes().size()); }
  size_t UserCount() { return static_cast<size_t>(maps_.users().size()); }
  size_t ProcessCount() {
    return static_cast<size_t>(maps_.processes().size());
  }
  size_t DirectoryCount() {
    return static_cast<size_t>(maps_.directories().size());
  }

 private:
  // Declared first: the analysis and the renderer walk the maps.
  OpenFileMaps maps_;
  OpenFileAnalysis analysis_;
  OpenFileRendering rendering_;
  Mutex mu_;
  bool analysis_disabled_ GUARDED_BY(mu_) = false;
  bool analysis_running_ GUARDED_BY(mu_) = false;

  static std::atomic<OpenFileTableStatusPage*> instance_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_OFT_OPEN_FILE_TABLE_H_
