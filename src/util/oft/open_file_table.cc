// Copyright the libvarnelo authors.

#include "util/oft/open_file_table.h"

#include <sstream>
#include <thread>

#include "base/feature_flag.h"
#include "base/string_utils.h"
#include "metrics/histogram_metric.h"
#include "metrics/map_metric.h"
#include "metrics/metric.h"
#include "metrics/scalar_metrics.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "base/log.h"

namespace varnelo {
namespace {

using TopMetric = GaugeMapMetric<std::string, 5>;
constexpr std::array<const char*, 5> kTopLabels = {
    "volume-uuid", "user", "process", "directory", "file"};

// Registered when the library is loaded; indexed by counter kind.
TopMetric top_iops("/client/top_iops", "Top resource consumer IOPS",
                   kUnitNone, kTopLabels);
TopMetric top_throughput("/client/top_throughput",
                         "Top resource consumer throughput", kUnitBytes,
                         kTopLabels);
TopMetric top_opens("/client/top_opens", "Top resource consumer file open",
                    kUnitNone, kTopLabels);
TopMetric top_creates("/client/top_creates",
                      "Top resource consumer file creates", kUnitNone,
                      kTopLabels);
TopMetric top_deletes("/client/top_deletes",
                      "Top resource consumer file deletes", kUnitNone,
                      kTopLabels);
TopMetric top_stats("/client/top_stats", "Top resource consumer file stat",
                    kUnitNone, kTopLabels);
TopMetric top_readdir("/client/top_readdir", "Top resource consumer readdir",
                      kUnitNone, kTopLabels);
TopMetric* const kTopMetrics[HierarchicalCounter::kNumCounters] = {
    &top_iops,    &top_throughput, &top_opens,  &top_creates,
    &top_deletes, &top_stats,      &top_readdir};

LatencyHistogramMetric file_kept_open_duration(
    "/client/file_kept_open_duration",
    "The time for which files have been kept open", {});
CounterMetric closed_file_without_io(
    "/client/closed_file_without_io",
    "Number of files that have been closed without having done IO", {});
CounterMetric access_by_updatedb_metric(
    "/client/access_by_updatedb",
    "Number of times access by updatedb was recognized", {});
FeatureFlag job_id_aggregation("oft-job-id-aggregation", true);

// The caller recorded in the thread's operation context.
bool CallerFromOperationContext(OftCaller* caller) {
  OperationContext* ctx = OperationContext::Current();
  if (ctx == nullptr) return false;
  caller->uid = ctx->uid() == OperationContext::kNoId
                    ? -1
                    : static_cast<int>(ctx->uid());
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

std::string KeyText(const std::string& key) { return key; }
std::string KeyText(const std::pair<std::string, int>& key) {
  return "{" + key.first + ", " + std::to_string(key.second) + "}";
}
std::string KeyText(const std::tuple<std::string, int, int>& key) {
  return "{" + std::get<0>(key) + ", " + std::to_string(std::get<1>(key)) +
         ", " + std::to_string(std::get<2>(key)) + "}";
}

// "<volume>:<number>" -> volume and number; a key without ":" is both.
void SplitKey(const std::string& key, std::string* volume, int64_t* number) {
  size_t colon = key.find(':');
  *volume = key.substr(0, colon);
  std::string digits = colon == std::string::npos ? key : key.substr(colon + 1);
  *number = strtoll(digits.c_str(), nullptr, 10);
}

std::string DirectoryText(const PathResolution& resolution,
                          bool include_last) {
  std::string dir = resolution.complete ? "/" : ".../";
  size_t count = resolution.path.size();
  if (!include_last && count > 0) --count;
  for (size_t i = 0; i < count; ++i) {
    const std::string& c = resolution.path[i];
    if (c.empty() || c == "." || c == "..") continue;
    dir += c + "/";
  }
  return dir;
}

const char* const kLevelColumns[] = {
    "Total",         "Throughput",     "IOPS",   "File open/s",
    "File create/s", "File delete/s", "stat/s", "readdir/s"};

}  // namespace

std::atomic<OpenFileTableStatusPage*> OpenFileTableStatusPage::instance_{
    nullptr};

OpenFileTableStatusPage::OpenFileTableStatusPage()
    : StatusServerPage("/oft", "Open File Table"),
      volumes_(StripeCount()),
      users_(StripeCount()),
      processes_(StripeCount()),
      directories_(StripeCount()),
      files_(StripeCount()),
      process_names_(kProcessNameCacheSize) {}

OpenFileTableStatusPage::~OpenFileTableStatusPage() {
  OpenFileTableStatusPage* self = this;
  instance_.compare_exchange_strong(self, nullptr);
  MutexLock lock(&mu_);
  // Callbacks refer to this table: none may run once it is gone.
  if (analyze_timer_) analyze_timer_->Cancel();
  if (resolve_names_timer_) resolve_names_timer_->Cancel();
}

std::shared_ptr<RegisteredTimer> OpenFileTableStatusPage::MakeRepeatingTimer(
    const std::string& name, std::function<void()> fn, int64_t period_ms,
    bool jitter) {
  auto self = std::make_shared<std::weak_ptr<RegisteredTimer>>();
  auto timer = std::make_shared<RegisteredTimer>(
      name, [self, fn = std::move(fn), period_ms, jitter] {
        fn();
        std::shared_ptr<RegisteredTimer> timer = self->lock();
        if (!timer) return;
        if (jitter) {
          timer->RescheduleWithDefaultJitter(period_ms);
        } else {
          timer->Reschedule(period_ms);
        }
      });
  *self = timer;
  return timer;
}

OpenFileTableStatusPage* OpenFileTableStatusPage::Get() {
  OpenFileTableStatusPage* started = instance_.load();
  if (started != nullptr) return started;
  static OpenFileTableStatusPage* const built_in = new OpenFileTableStatusPage;
  return built_in;
}

void OpenFileTableStatusPage::SetPathResolver(PathResolver resolver) {
  MutexLock lock(&resolver_mu_);
  path_resolver_ = std::move(resolver);
}

void OpenFileTableStatusPage::SetCallerSource(CallerSource source) {
  MutexLock lock(&resolver_mu_);
  caller_source_ = std::move(source);
}

bool OpenFileTableStatusPage::CurrentCaller(OftCaller* caller) {
  CallerSource source;
  {
    MutexLock lock(&resolver_mu_);
    source = caller_source_;
  }
  return source ? source(caller) : CallerFromOperationContext(caller);
}

PathResolution OpenFileTableStatusPage::ResolvePath(const std::string& volume,
                                                    int64_t file_id) {
  PathResolver resolver;
  {
    MutexLock lock(&resolver_mu_);
    resolver = path_resolver_;
  }
  if (!resolver) return PathResolution();
  return resolver(volume, 0, file_id);
}

OpenFileTableStatusPage::FilePointer OpenFileTableStatusPage::RegisterOpenFile(
    const std::string& key, int64_t number, const std::string* path,
    bool created, const std::vector<std::string>& cluster) {
  int64_t now = Clock::Get()->NowSteadyMillis();
  OftCaller caller;
  if (!CurrentCaller(&caller)) {
    FilePointer file;
    files_.CreateAndOrUpdateWithShared(
        key, [](FilePointer* entry, bool) { (*entry)->AddOpenFile(); }, &file,
        this, "", key, nullptr, cluster, now);
    return file;
  }
  std::string volume = key.substr(0, key.find(':'));
  NodePointer leaf = EstablishHierarchy(caller, volume, now);
  leaf->Count(created ? HierarchicalCounter::kCreates
                      : HierarchicalCounter::kOpens);

  std::string dir_key;
  std::string dir_name;
  std::string file_name;
  bool has_resolver;
  {
    MutexLock lock(&resolver_mu_);
    has_resolver = static_cast<bool>(path_resolver_);
  }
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
  } else if (!has_resolver || number != 0) {
    dir_key = volume + ":" + std::to_string(number);
  } else {
    std::string unused;
    int64_t file_id;
    SplitKey(key, &unused, &file_id);
    dir_key = DirectoryText(ResolvePath(volume, file_id), false);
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
      &file, this, file_name, key, dir, cluster, now);
  return file;
}

void OpenFileTableStatusPage::Deregister(const std::string& key) {
  FilePointer file;
  if (!files_.Find(key, &file)) {
    VN_LOG(kLogError) << "Deregistering unknown open file " << key;
    return;
  }
  file->RemoveOpenFile();
}

void OpenFileTableStatusPage::RecordClose(int64_t kept_open_ms, bool had_io) {
  closes_.fetch_add(1);
  file_kept_open_duration.Add(kept_open_ms * 1000000, 1);
  if (!had_io) {
    closed_without_io_.fetch_add(1);
    closed_file_without_io.Increment();
  }
}

bool OpenFileTableStatusPage::RegisterNewFileId(const std::string& old_key,
                                                const std::string& new_key) {
  FilePointer file;
  // The record may be gone: the analysis drops records whose last close
  // came before the move, so a missing key is no fault of the table.
  if (!files_.Erase(old_key, &file)) {
    VN_LOG(kLogWarning) << "Not moving unknown open file " << old_key
                        << " to " << new_key;
    return false;
  }
  file->SetFileId(new_key);
  files_.Insert(new_key, file);
  return true;
}

void OpenFileTableStatusPage::RegisterUnderlay(
    const std::string& key, const std::string& underlay_file_id) {
  files_.Update(key, [&](FilePointer* file) {
    (*file)->SetUnderlayFileId(underlay_file_id);
  });
}

void OpenFileTableStatusPage::CountMetadata(
    const std::string& volume, HierarchicalCounter::CounterKind kind) {
  OftCaller caller;
  if (!CurrentCaller(&caller)) return;
  NodePointer leaf =
      EstablishHierarchy(caller, volume, Clock::Get()->NowSteadyMillis());
  leaf->Count(kind);
}

void OpenFileTableStatusPage::CountUnlink(const std::string& volume) {
  CountMetadata(volume, HierarchicalCounter::kDeletes);
}

void OpenFileTableStatusPage::CountGetattr(const std::string& volume) {
  CountMetadata(volume, HierarchicalCounter::kStats);
}

void OpenFileTableStatusPage::CountReaddir(const std::string& volume) {
  CountMetadata(volume, HierarchicalCounter::kReaddirs);
}

OpenFileTableStatusPage::NodePointer
OpenFileTableStatusPage::EstablishHierarchy(const OftCaller& caller,
                                            const std::string& volume,
                                            int64_t now) {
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
  users_.CreateAndOrUpdateWithShared(
      UserKey(volume, caller.uid), set_parent_unless_open(volume_node),
      &user_node, HierarchicalCounter::kUser, user_name, caller.uid,
      volume_node, now);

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
      HierarchicalCounter::kProcess, process_name, caller.pid, user_node,
      now);

  process_names_.TouchOrInsert(caller.pid, std::to_string(caller.pid));
  return process_node;
}

void OpenFileTableStatusPage::Start() {
  MutexLock lock(&mu_);
  if (analysis_disabled_) return;
  OpenFileTableStatusPage* expected = nullptr;
  if (analysis_running_ || !instance_.compare_exchange_strong(expected, this)) {
    VN_LOG(kLogInfo) << "Disabling OFT analysis as multiple adapters are used";
    analysis_disabled_ = true;
    analysis_running_ = false;
    if (analyze_timer_) analyze_timer_->Cancel();
    analyze_timer_.reset();
    instance_.store(nullptr);
    return;
  }
  analysis_running_ = true;
  if (analyze_timer_) analyze_timer_->Cancel();
  if (resolve_names_timer_) resolve_names_timer_->Cancel();
  analyze_timer_ = MakeRepeatingTimer(
      "OpenFileTableStatusPage::AnalyzePeriodically", [this] { Analyze(); },
      kAnalyzeIntervalMs, true);
  resolve_names_timer_ = MakeRepeatingTimer(
      "OpenFileTableStatusPage::ResolveProcessNames",
      [this] { ResolveProcessNames(); }, kResolveNamesIntervalMs, false);
  GetDefaultTimer()->ScheduleWithDefaultJitter(analyze_timer_,
                                               kAnalyzeIntervalMs);
  GetDefaultTimer()->ScheduleWithDefaultJitter(resolve_names_timer_,
                                               kResolveNamesIntervalMs);
}

void OpenFileTableStatusPage::Stop() {
  MutexLock lock(&mu_);
  if (analysis_disabled_) return;
  // A second stop is a programming error.
  VN_CHECK(analysis_running_) << "instance_ != nullptr";
  OpenFileTableStatusPage* self = this;
  instance_.compare_exchange_strong(self, nullptr);
  analysis_running_ = false;
  if (analyze_timer_) analyze_timer_->Cancel();
  if (resolve_names_timer_) resolve_names_timer_->Cancel();
}

void OpenFileTableStatusPage::StopTimer() {
  MutexLock lock(&mu_);
  if (analysis_disabled_) return;
  VN_CHECK(analysis_running_) << "instance_ != nullptr";
  if (analyze_timer_) analyze_timer_->Cancel();
}

bool OpenFileTableStatusPage::analysis_disabled() {
  MutexLock lock(&mu_);
  return analysis_disabled_;
}

std::string OpenFileTableStatusPage::ResolveFileName(const std::string& key) {
  std::string volume;
  int64_t number;
  SplitKey(key, &volume, &number);
  PathResolution r = ResolvePath(volume, number);
  return r.path.empty() ? std::string() : r.path.back();
}

std::string OpenFileTableStatusPage::ResolveDirectoryName(
    const std::string& key) {
  std::string volume;
  int64_t number;
  SplitKey(key, &volume, &number);
  {
    MutexLock lock(&resolver_mu_);
    if (!path_resolver_) return std::string();
  }
  return DirectoryText(ResolvePath(volume, number), true);
}

bool OpenFileTableStatusPage::MaybeErase(HierarchicalCounter* node,
                                         const std::string& key, int64_t now,
                                         int64_t cutoff, bool carry,
                                         const NameResolver& resolver) {
  node->UpdateRates();
  int64_t last_update = node->last_update();
  if (node->GetOpenCount() == 0 && last_update > 0 && last_update < cutoff) {
    if (carry) node->CarryToAncestors(now);
    return true;
  }
  NodePointer parent = node->parent();
  if (node->IsMature(now) && node->IsBusy() && parent) parent->AddBusyChild();
  if (!node->name_resolved() && resolver) {
    node->SetResolvedName(resolver(key));
  }
  return false;
}

template <typename K>
void OpenFileTableStatusPage::ExportMap(
    LevelMap<K, HierarchicalCounter>* map,
    std::map<int64_t, NodePointer>* top, int kind, int64_t now, bool any_age) {
  map->Iterate([&](NodePointer* entry, const K&) {
    const NodePointer& node = *entry;
    VN_CHECK(node != nullptr);
    int64_t rate = node->GetRate(kind);
    if ((any_age || node->CanExport(now)) &&
        rate > HierarchicalCounter::kBusyThresholds[kind]) {
      top->emplace(rate, node);
    }
  });
}

void OpenFileTableStatusPage::Analyze() {
  Analyze(Clock::Get()->NowSteadyMillis());
}

void OpenFileTableStatusPage::Analyze(int64_t now) {
  MutexLock lock(&analysis_mu_);
  files_.Iterate([&](FilePointer* file, const std::string&) {
    VN_CHECK(*file != nullptr);
    (*file)->CarryToAncestors(now);
  });
  processes_.Iterate([&](NodePointer* entry, const ProcessKey&) {
    const NodePointer& node = *entry;
    VN_CHECK(node != nullptr);
    if (node->GetOpenCount() != 0) return;
    for (int k : {HierarchicalCounter::kOpens, HierarchicalCounter::kCreates,
                  HierarchicalCounter::kDeletes, HierarchicalCounter::kStats,
                  HierarchicalCounter::kReaddirs}) {
      node->CarryCounterToAncestors(now, k);
    }
  });

  int64_t cutoff = now - kIdleCutoffMs;
  files_.IterateAndMaybeErase([&](FilePointer* f, const std::string& k) {
    return MaybeErase(f->get(), k, now, cutoff, true,
                      [this](const std::string& key) {
                        return ResolveFileName(key);
                      });
  });
  directories_.IterateAndMaybeErase(
      [&](NodePointer* n, const std::string& k) {
        return MaybeErase(n->get(), k, now, cutoff, false,
                          [this](const std::string& key) {
                            return ResolveDirectoryName(key);
                          });
      });
  processes_.IterateAndMaybeErase([&](NodePointer* n, const ProcessKey& k) {
    int pid = std::get<2>(k);
    return MaybeErase(n->get(), std::string(), now, cutoff, false,
                      [this, pid](const std::string&) {
                        return LookupProcessName(pid);
                      });
  });
  users_.IterateAndMaybeErase([&](NodePointer* n, const UserKey&) {
    return MaybeErase(n->get(), std::string(), now, cutoff, false, nullptr);
  });
  volumes_.IterateAndMaybeErase([&](NodePointer* n, const std::string&) {
    return MaybeErase(n->get(), std::string(), now, cutoff, false, nullptr);
  });

  for (int k = 0; k < HierarchicalCounter::kNumCounters; ++k) {
    std::map<int64_t, NodePointer> top;
    ExportMap(&volumes_, &top, k, now, false);
    ExportMap(&users_, &top, k, now, false);
    ExportMap(&processes_, &top, k, now, true);
    std::vector<TopConsumer>& out = top_[k];
    out.clear();
    bool metrics = MetricsEnabled();
    if (metrics) kTopMetrics[k]->Clear();
    for (auto it = top.rbegin();
         it != top.rend() && static_cast<int>(out.size()) < kTopConsumers;
         ++it) {
      out.push_back(TopConsumer{it->second->GetLabels(), it->first});
      if (metrics) kTopMetrics[k]->Set(out.back().labels, it->first);
    }
  }

  auto reset = [](auto* node, const auto&) { (*node)->ResetBusyChildren(); };
  files_.Iterate(reset);
  directories_.Iterate(reset);
  processes_.Iterate(reset);
  users_.Iterate(reset);
  volumes_.Iterate(reset);

  if (last_sample_at_ < now - kSampleIntervalMs) {
    auto sample = [now](auto* node, const auto&) { (*node)->Sample(now); };
    files_.Iterate(sample);
    directories_.Iterate(sample);
    processes_.Iterate(sample);
    users_.Iterate(sample);
    volumes_.Iterate(sample);
    last_sample_at_ = now;
  }
}

std::vector<TopConsumer> OpenFileTableStatusPage::TopConsumers(int kind) {
  MutexLock lock(&analysis_mu_);
  return top_[kind];
}

std::string OpenFileTableStatusPage::LookupProcessName(int pid) {
  std::string name;
  process_names_.Lookup(pid, &name);
  return name;
}

void OpenFileTableStatusPage::ResolveProcessNames() {
  bool jobs = job_id_aggregation.IsEnabled();
  for (int pid : process_names_.Keys()) {
    std::string name = ResolveProcessDisplayName(pid, jobs);
    if (name.empty()) {
      process_names_.Erase(pid);
      continue;
    }
    if (name.find("updatedb") != std::string::npos) {
      access_by_updatedb_.fetch_add(1);
      access_by_updatedb_metric.Increment();
    }
    process_names_.Store(pid, name);
  }
}

std::string OpenFileTableStatusPage::GetCss() {
  return StatusServerPage::GetCss() +
         "table.pattern_detector_table td {\n  padding-top: 0px;\n"
         "  padding-bottom: 0px;\n}";
}

int OpenFileTableStatusPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

template <typename K, typename V>
std::string OpenFileTableStatusPage::RenderLevel(const std::string& label,
                                                 LevelMap<K, V>* map) {
  std::string rows;
  int count = 0;
  map->Iterate([&](std::shared_ptr<V>* entry, const K& key) {
    const std::shared_ptr<V>& node = *entry;
    VN_CHECK(node != nullptr);
    ++count;
    std::string key_text = KeyText(key);
    std::string name = node->name();
    rows += "<tr class=\"mainTable\"><td>" + HtmlEscape(key_text);
    if (name != key_text) rows += " (" + HtmlEscape(name) + ")";
    rows += "</td>";
    rows += "<td>" + FormatBytes(node->GetTotal(HierarchicalCounter::kBytes)) +
            "</td>";
    rows += "<td>" + FormatBytes(node->GetRate(HierarchicalCounter::kBytes)) +
            "</td>";
    for (int k : {HierarchicalCounter::kIoOperations,
                  HierarchicalCounter::kOpens, HierarchicalCounter::kCreates,
                  HierarchicalCounter::kDeletes, HierarchicalCounter::kStats,
                  HierarchicalCounter::kReaddirs}) {
      rows += "<td>" + std::to_string(node->GetRate(k)) + "</td>";
    }
    rows += "<td>" + std::to_string(node->GetOpenCount()) + "</td></tr>\n";
  });
  if (count == 0) return std::string();
  std::string table = "<table class=\"mainTable\"><tr>";
  table += "<td style='font-weight: bold'>" + label + " (" +
           std::to_string(count) + ")</td>";
  for (const char* column : kLevelColumns) {
    table += "<td style='font-weight: bold'>" + std::string(column) + "</td>";
  }
  table += "<td style='font-weight: bold'>Open files</td></tr>\n";
  return table + rows + "</table>";
}

std::string OpenFileTableStatusPage::GenerateStatusPage(
    const std::string& sub_path) {
  MutexLock lock(&analysis_mu_);
  int64_t now_realtime = Clock::Get()->NowRealtimeMillis();
  int64_t now_steady = Clock::Get()->NowSteadyMillis();
  std::string body;
  if (instance_.load() != nullptr) {
    body += "<h2>Volumes</h2>\n" + RenderLevel("Volume", &volumes_) + "<p>\n";
    body += "<h2>Users</h2>\n" + RenderLevel("User", &users_) + "<p>\n";
    body += "<h2>Processes</h2>\n" + RenderLevel("Process", &processes_) +
            "<p>\n";
    body += "<h2>Directories</h2>\n" +
            RenderLevel("Name/inode", &directories_) + "<p>\n";
  }
  std::string table = "<table class=\"mainTable\"><tr>";
  for (const char* column : {"File ID", "Application Mode",
                             "Effective IO settings", "IO",
                             "Access Capability"}) {
    table += "<td style='font-weight: bold'>" + std::string(column) + "</td>";
  }
  table +=
      "<td style='font-weight: bold' title=\"fh=FileHandle s#=stream\">"
      "Workload Pattern</td></tr>\n";
  int rows = 0;
  files_.Iterate([&](FilePointer* entry, const std::string&) {
    const FilePointer& file = *entry;
    VN_CHECK(file != nullptr);
    MutexLock file_lock(file->mutex());
    if (file->GetOpenCount() == 0) return;
    ++rows;
    table += file->RenderRowUnmutexed(now_realtime, now_steady);
  });
  table += "</table>";
  body += "<h2>Files</h2>\n<b>Open files</b>: " + std::to_string(rows) + table;
  return body;
}

std::string OpenFileTableStatusPage::GenerateJson(const std::string& sub_path) {
  std::string out = "{\"files\": [";
  bool first = true;
  files_.Iterate([&](FilePointer* entry, const std::string&) {
    const FilePointer& file = *entry;
    VN_CHECK(file != nullptr);
    MutexLock file_lock(file->mutex());
    if (file->GetOpenCount() == 0) return;
    if (!first) out += ",";
    first = false;
    out += file->ToJsonUnmutexed();
  });
  out += "]}";
  return out;
}

}  // namespace varnelo
