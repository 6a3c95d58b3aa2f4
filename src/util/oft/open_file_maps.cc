// Copyright the libvarnelo authors.

#include "util/oft/open_file_maps.h"

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "threads/operation_context.h"
#include "time/clock.h"

namespace varnelo {
namespace {

LatencyHistogramMetric& FileKeptOpenDuration() {
  static NoDestructor<LatencyHistogramMetric> metric(
      "/client/file_kept_open_duration",
      "The time for which files have been kept open", NoteFilters{});
  return *metric;
}

CounterMetric& ClosedFileWithoutIo() {
  static NoDestructor<CounterMetric> metric(
      "/client/closed_file_without_io",
      "Number of files that have been closed without having done IO",
      NoteFilters{});
  return *metric;
}

// Made while the library loads, so that the metrics page and the first
// push show them before any file is closed.
[[maybe_unused]] const bool kCloseMetricsRegisteredAtLoad =
    (FileKeptOpenDuration(), ClosedFileWithoutIo(), true);

// The caller recorded in the thread's operation context.
bool CallerFromOperationContext(OftCaller* caller) {
  OperationContext* ctx = OperationContext::Current();
  if (ctx == nullptr) return false;
  caller->uid =
      ctx->uid() == OperationContext::kNoId ? -1 : static_cast<int>(ctx->uid());
  caller->user_name = ctx->user_name();
  caller->pid = ctx->pid();
  caller->has_process_name = ctx->process_name() != nullptr;
  caller->process_name =
      caller->has_process_name ? ctx->process_name() : std::string();
  return true;
}

size_t StripeCount() {
  unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 1;
  return cpus < 52 ? 20 * cpus : 1024;
}

// "<volume>:<number>" -> volume and number; a key without ":" is both.
void SplitKey(const std::string& key, std::string* volume, int64_t* number) {
  size_t colon = key.find(':');
  *volume = key.substr(0, colon);
  std::string digits = colon == std::string::npos ? key : key.substr(colon + 1);
  *number = strtoll(digits.c_str(), nullptr, 10);
}

}  // namespace

std::string DirectoryText(const PathResolution& resolution, PathPart part) {
  std::string dir = resolution.complete ? "/" : ".../";
  size_t count = resolution.path.size();
  if (part == PathPart::kParentDirectory && count > 0) --count;
  for (size_t i = 0; i < count; ++i) {
    const std::string& c = resolution.path[i];
    if (c.empty() || c == "." || c == "..") continue;
    dir += c + "/";
  }
  return dir;
}

OpenFileMaps::OpenFileMaps(OpenFileTableStatusPage* table)
    : table_(table),
      volumes_(StripeCount()),
      users_(StripeCount()),
      processes_(StripeCount()),
      directories_(StripeCount()),
      files_(StripeCount()),
      process_names_(kProcessNameCacheSize) {}

void OpenFileMaps::SetPathResolver(PathResolver resolver) {
  MutexLock lock(&resolver_mu_);
  path_resolver_ = std::move(resolver);
}

void OpenFileMaps::SetCallerSource(CallerSource source) {
  MutexLock lock(&resolver_mu_);
  caller_source_ = std::move(source);
}

bool OpenFileMaps::HasPathResolver() {
  MutexLock lock(&resolver_mu_);
  return static_cast<bool>(path_resolver_);
}

bool OpenFileMaps::CurrentCaller(OftCaller* caller) {
  CallerSource source;
  {
    MutexLock lock(&resolver_mu_);
    source = caller_source_;
  }
  return source ? source(caller) : CallerFromOperationContext(caller);
}

PathResolution OpenFileMaps::ResolvePath(const std::string& volume,
                                         int64_t file_id) {
  PathResolver resolver;
  {
    MutexLock lock(&resolver_mu_);
    resolver = path_resolver_;
  }
  if (!resolver) return PathResolution();
  return resolver(volume, 0, file_id);
}

std::string OpenFileMaps::ResolveFileName(const std::string& key) {
  std::string volume;
  int64_t number;
  SplitKey(key, &volume, &number);
  PathResolution r = ResolvePath(volume, number);
  return r.path.empty() ? std::string() : r.path.back();
}

std::string OpenFileMaps::ResolveDirectoryName(const std::string& key) {
  if (!HasPathResolver()) return std::string();
  std::string volume;
  int64_t number;
  SplitKey(key, &volume, &number);
  return DirectoryText(ResolvePath(volume, number), PathPart::kWholePath);
}

OpenFileMaps::FilePointer OpenFileMaps::RegisterOpenFile(
    const std::string& key, int64_t number, const std::string* path,
    bool created, const std::vector<std::string>& cluster) {
  int64_t now = Clock::Get()->NowSteadyMillis();
  OftCaller caller;
  if (!CurrentCaller(&caller)) {
    FilePointer file;
    files_.CreateAndOrUpdateWithShared(
        key, [](FilePointer* entry, bool) { (*entry)->AddOpenFile(); }, &file,
        table_, "", key, nullptr, cluster, now);
    return file;
  }
  std::string volume = key.substr(0, key.find(':'));
  NodePointer leaf = EstablishHierarchy(caller, volume, now);
  leaf->Count(created ? HierarchicalCounter::kCreates
                      : HierarchicalCounter::kOpens);

  std::string dir_key;
  std::string dir_name;
  std::string file_name;
  if (path != nullptr) {
    size_t slash = path->rfind('/');
    if (slash == std::string::npos) {
      dir_name = "/";
      file_name = *path;
    } else {
      dir_name = path->substr(0, slash + 1);
      file_name = path->substr(slash + 1);
    }
    dir_key = dir_name;
  } else if (!HasPathResolver() || number != 0) {
    dir_key = volume + ":" + std::to_string(number);
  } else {
    std::string unused;
    int64_t file_id;
    SplitKey(key, &unused, &file_id);
    dir_key =
        DirectoryText(ResolvePath(volume, file_id), PathPart::kParentDirectory);
    dir_name = dir_key;
  }

  NodePointer dir;
  directories_.CreateAndOrUpdateWithShared(dir_key, nullptr, &dir,
                                           HierarchicalCounter::kDirectory,
                                           dir_name, 0, leaf, now);
  FilePointer file;
  files_.CreateAndOrUpdateWithShared(
      key,
      [&](FilePointer* entry, bool) {
        if ((*entry)->GetOpenCount() == 0) (*entry)->SetParent(dir);
        (*entry)->AddOpenFile();
      },
      &file, table_, file_name, key, dir, cluster, now);
  return file;
}

void OpenFileMaps::Deregister(const std::string& key) {
  FilePointer file;
  if (!files_.Find(key, &file)) {
    VN_LOG(kLogError) << "Deregistering unknown open file " << key;
    return;
  }
  file->RemoveOpenFile();
}

void OpenFileMaps::RecordClose(int64_t kept_open_ms, bool had_io) {
  closes_.fetch_add(1);
  FileKeptOpenDuration().Add(kept_open_ms * 1000000, 1);
  if (!had_io) {
    closed_without_io_.fetch_add(1);
    ClosedFileWithoutIo().Increment();
  }
}

bool OpenFileMaps::RegisterNewFileId(const std::string& old_key,
                                     const std::string& new_key) {
  FilePointer file;
  // The record may be gone: the analysis drops records whose last close
  // came before the move, so a missing key is no fault of the table.
  if (!files_.Erase(old_key, &file)) {
    VN_LOG(kLogWarning) << "Not moving unknown open file " << old_key << " to "
                        << new_key;
    return false;
  }
  file->SetFileId(new_key);
  files_.Insert(new_key, file);
  return true;
}

void OpenFileMaps::RegisterUnderlay(const std::string& key,
                                    const std::string& underlay_file_id) {
  files_.Update(key, [&](FilePointer* file) {
    (*file)->SetUnderlayFileId(underlay_file_id);
  });
}

void OpenFileMaps::CountMetadata(const std::string& volume,
                                 HierarchicalCounter::CounterKind kind) {
  OftCaller caller;
  if (!CurrentCaller(&caller)) return;
  NodePointer leaf =
      EstablishHierarchy(caller, volume, Clock::Get()->NowSteadyMillis());
  leaf->Count(kind);
}

OpenFileMaps::NodePointer OpenFileMaps::EstablishHierarchy(
    const OftCaller& caller, const std::string& volume, int64_t now) {
  auto set_parent_unless_open = [](NodePointer parent) {
    return [parent](NodePointer* node, bool) {
      if ((*node)->GetOpenCount() == 0) (*node)->SetParent(parent);
    };
  };
  NodePointer volume_node;
  volumes_.CreateAndOrUpdateWithShared(
      volume, set_parent_unless_open(nullptr), &volume_node,
      HierarchicalCounter::kVolume, volume, 0, nullptr, now);

  std::string user_name = caller.user_name;
  if (user_name.empty() && caller.uid < 0) user_name = "unknown";
  NodePointer user_node;
  users_.CreateAndOrUpdateWithShared(UserKey(volume, caller.uid),
                                     set_parent_unless_open(volume_node),
                                     &user_node, HierarchicalCounter::kUser,
                                     user_name, caller.uid, volume_node, now);

  std::string process_name;
  if (caller.has_process_name) {
    process_name = caller.process_name;
  } else if (caller.pid < 0) {
    process_name = "unknownX";
  }
  NodePointer process_node;
  processes_.CreateAndOrUpdateWithShared(
      ProcessKey(volume, caller.uid, caller.pid),
      set_parent_unless_open(user_node), &process_node,
      HierarchicalCounter::kProcess, process_name, caller.pid, user_node, now);

  process_names_.TouchOrInsert(caller.pid, std::to_string(caller.pid));
  return process_node;
}

std::string OpenFileMaps::LookupProcessName(int pid) {
  std::string name;
  process_names_.Lookup(pid, &name);
  return name;
}

}  // namespace varnelo
