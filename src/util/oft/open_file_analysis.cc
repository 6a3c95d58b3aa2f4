// Copyright the libvarnelo authors.

#include "util/oft/open_file_analysis.h"

#include <tuple>
#include <utility>

#include "base/feature_flag.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/map_metric.h"
#include "metrics/metric.h"
#include "metrics/scalar_metrics.h"
#include "time/clock.h"

namespace varnelo {
namespace {

using TopMetric = GaugeMapMetric<std::string, 5>;
constexpr std::array<const char*, 5> kTopLabels = {
    "volume-uuid", "user", "process", "directory", "file"};

// The top consumers of one counter kind.
TopMetric& TopMetricOf(int kind) {
  constexpr auto kNone = metrics::MetricDescription::NO_UNIT;
  static NoDestructor<TopMetric> iops(
      "/client/top_iops", "Top resource consumer IOPS", kNone, kTopLabels);
  static NoDestructor<TopMetric> throughput(
      "/client/top_throughput", "Top resource consumer throughput",
      metrics::MetricDescription::BYTES, kTopLabels);
  static NoDestructor<TopMetric> opens("/client/top_opens",
                                       "Top resource consumer file open", kNone,
                                       kTopLabels);
  static NoDestructor<TopMetric> creates("/client/top_creates",
                                         "Top resource consumer file creates",
                                         kNone, kTopLabels);
  static NoDestructor<TopMetric> deletes("/client/top_deletes",
                                         "Top resource consumer file deletes",
                                         kNone, kTopLabels);
  static NoDestructor<TopMetric> stats("/client/top_stats",
                                       "Top resource consumer file stat", kNone,
                                       kTopLabels);
  static NoDestructor<TopMetric> readdir("/client/top_readdir",
                                         "Top resource consumer readdir", kNone,
                                         kTopLabels);
  static TopMetric* const kByKind[HierarchicalCounter::kNumCounters] = {
      iops.get(),    throughput.get(), opens.get(),  creates.get(),
      deletes.get(), stats.get(),      readdir.get()};
  return *kByKind[kind];
}

CounterMetric& AccessByUpdatedb() {
  static NoDestructor<CounterMetric> metric(
      "/client/access_by_updatedb",
      "Number of times access by updatedb was recognized", NoteFilters{});
  return *metric;
}

FeatureFlag& JobIdAggregation() {
  static NoDestructor<FeatureFlag> flag("oft-job-id-aggregation", true);
  return *flag;
}

// Made while the library loads, so that the metrics page, the first push
// and the feature list show them before the first analysis.
[[maybe_unused]] const bool kOpenFileAnalysisRegisteredAtLoad =
    (TopMetricOf(0), AccessByUpdatedb(), JobIdAggregation(), true);

// A timer of the default wheel whose callback runs fn and then reschedules
// the timer after period_ms, with the default jitter or without.
enum class Jitter { kNone, kDefault };
std::shared_ptr<RegisteredTimer> MakeRepeatingTimer(const std::string& name,
                                                    std::function<void()> fn,
                                                    int64_t period_ms,
                                                    Jitter jitter) {
  auto self = std::make_shared<std::weak_ptr<RegisteredTimer>>();
  auto timer = std::make_shared<RegisteredTimer>(
      name, [self, fn = std::move(fn), period_ms, jitter] {
        fn();
        std::shared_ptr<RegisteredTimer> timer = self->lock();
        if (!timer) return;
        if (jitter == Jitter::kDefault) {
          timer->RescheduleWithDefaultJitter(period_ms);
        } else {
          timer->Reschedule(period_ms);
        }
      });
  *self = timer;
  return timer;
}

}  // namespace

OpenFileAnalysis::OpenFileAnalysis(OpenFileMaps* maps) : maps_(maps) {}

OpenFileAnalysis::~OpenFileAnalysis() { CancelTimers(); }

void OpenFileAnalysis::StartTimers(const std::string& analyze_name,
                                   const std::string& resolve_names_name) {
  MutexLock lock(&timers_mu_);
  if (analyze_timer_) analyze_timer_->Cancel();
  if (resolve_names_timer_) resolve_names_timer_->Cancel();
  analyze_timer_ = MakeRepeatingTimer(
      analyze_name, [this] { Analyze(Clock::Get()->NowSteadyMillis()); },
      kAnalyzeIntervalMs, Jitter::kDefault);
  resolve_names_timer_ = MakeRepeatingTimer(
      resolve_names_name, [this] { ResolveProcessNames(); },
      kResolveNamesIntervalMs, Jitter::kNone);
  GetDefaultTimer()->ScheduleWithDefaultJitter(analyze_timer_,
                                               kAnalyzeIntervalMs);
  GetDefaultTimer()->ScheduleWithDefaultJitter(resolve_names_timer_,
                                               kResolveNamesIntervalMs);
}

void OpenFileAnalysis::CancelTimers() {
  MutexLock lock(&timers_mu_);
  if (analyze_timer_) analyze_timer_->Cancel();
  if (resolve_names_timer_) resolve_names_timer_->Cancel();
}

void OpenFileAnalysis::CancelAnalyzeTimer() {
  MutexLock lock(&timers_mu_);
  if (analyze_timer_) analyze_timer_->Cancel();
}

void OpenFileAnalysis::DropAnalyzeTimer() {
  MutexLock lock(&timers_mu_);
  if (analyze_timer_) analyze_timer_->Cancel();
  analyze_timer_.reset();
}

void OpenFileAnalysis::Analyze(int64_t now) {
  MutexLock lock(&mu_);
  CarryCounts(now);
  EraseIdleLevels(now);
  ExportTopConsumers(now);
  ResetBusyChildren();
  SampleIfDue(now);
}

void OpenFileAnalysis::CarryCounts(int64_t now) {
  maps_->files().Iterate(
      [&](OpenFileMaps::FilePointer* file, const std::string&) {
        VN_CHECK(*file != nullptr);
        (*file)->CarryToAncestors(now);
      });
  // A process with open files carries its metadata counts with theirs.
  maps_->processes().Iterate([&](NodePointer* entry,
                                 const OpenFileMaps::ProcessKey&) {
    const NodePointer& node = *entry;
    VN_CHECK(node != nullptr);
    if (node->GetOpenCount() != 0) return;
    for (int k : {HierarchicalCounter::kOpens, HierarchicalCounter::kCreates,
                  HierarchicalCounter::kDeletes, HierarchicalCounter::kStats,
                  HierarchicalCounter::kReaddirs}) {
      node->CarryCounterToAncestors(now, k);
    }
  });
}

bool OpenFileAnalysis::MaybeErase(HierarchicalCounter* node, int64_t now,
                                  OnErase on_erase,
                                  const NameResolver& resolver) {
  node->UpdateRates();
  const int64_t cutoff = now - kIdleCutoffMs;
  const int64_t last_update = node->last_update();
  if (node->GetOpenCount() == 0 && last_update > 0 && last_update < cutoff) {
    if (on_erase == OnErase::kCarryToAncestors) node->CarryToAncestors(now);
    return true;
  }
  NodePointer parent = node->parent();
  if (node->IsMature(now) && node->IsBusy() && parent) parent->AddBusyChild();
  if (!node->name_resolved() && resolver) node->SetResolvedName(resolver());
  return false;
}

template <typename K, typename V>
void OpenFileAnalysis::EraseIdle(
    OpenFileMaps::LevelMap<K, V>* map, int64_t now, OnErase on_erase,
    const std::function<std::string(const K&)>& name_of) {
  map->IterateAndMaybeErase([&](std::shared_ptr<V>* node, const K& key) {
    NameResolver resolver;
    if (name_of) resolver = [&name_of, &key] { return name_of(key); };
    return MaybeErase(node->get(), now, on_erase, resolver);
  });
}

void OpenFileAnalysis::EraseIdleLevels(int64_t now) {
  // Files first, so that the counts of erased files reach their parents
  // before those are judged.
  EraseIdle<std::string, OpenFileInfo>(
      &maps_->files(), now, OnErase::kCarryToAncestors,
      [this](const std::string& key) { return maps_->ResolveFileName(key); });
  EraseIdle<std::string, HierarchicalCounter>(
      &maps_->directories(), now, OnErase::kDrop,
      [this](const std::string& key) {
        return maps_->ResolveDirectoryName(key);
      });
  EraseIdle<OpenFileMaps::ProcessKey, HierarchicalCounter>(
      &maps_->processes(), now, OnErase::kDrop,
      [this](const OpenFileMaps::ProcessKey& key) {
        return maps_->LookupProcessName(std::get<2>(key));
      });
  EraseIdle<OpenFileMaps::UserKey, HierarchicalCounter>(
      &maps_->users(), now, OnErase::kDrop, nullptr);
  EraseIdle<std::string, HierarchicalCounter>(&maps_->volumes(), now,
                                              OnErase::kDrop, nullptr);
}

template <typename K>
void OpenFileAnalysis::ExportMap(
    OpenFileMaps::LevelMap<K, HierarchicalCounter>* map, int kind, int64_t now,
    ExportAge age, std::map<int64_t, NodePointer>* top) {
  map->Iterate([&](NodePointer* entry, const K&) {
    const NodePointer& node = *entry;
    VN_CHECK(node != nullptr);
    const int64_t rate = node->GetRate(kind);
    const bool eligible = age == ExportAge::kAnyAge || node->CanExport(now);
    if (eligible && rate > HierarchicalCounter::kBusyThresholds[kind]) {
      top->emplace(rate, node);
    }
  });
}

void OpenFileAnalysis::ExportTopConsumers(int64_t now) {
  const bool metrics = MetricsEnabled();
  for (int k = 0; k < HierarchicalCounter::kNumCounters; ++k) {
    std::map<int64_t, NodePointer> top;
    ExportMap(&maps_->volumes(), k, now, ExportAge::kMatureWithoutBusyChildren,
              &top);
    ExportMap(&maps_->users(), k, now, ExportAge::kMatureWithoutBusyChildren,
              &top);
    // Processes are the bottom of the exported levels: a young one counts.
    ExportMap(&maps_->processes(), k, now, ExportAge::kAnyAge, &top);
    std::vector<TopConsumer>& out = top_[k];
    out.clear();
    if (metrics) TopMetricOf(k).Clear();
    for (auto it = top.rbegin();
         it != top.rend() && static_cast<int>(out.size()) < kTopConsumers;
         ++it) {
      out.push_back(TopConsumer{it->second->GetLabels(), it->first});
      if (metrics) TopMetricOf(k).Set(out.back().labels, it->first);
    }
  }
}

void OpenFileAnalysis::ResetBusyChildren() {
  auto reset = [](auto* node, const auto&) { (*node)->ResetBusyChildren(); };
  maps_->files().Iterate(reset);
  maps_->directories().Iterate(reset);
  maps_->processes().Iterate(reset);
  maps_->users().Iterate(reset);
  maps_->volumes().Iterate(reset);
}

void OpenFileAnalysis::SampleIfDue(int64_t now) {
  if (last_sample_at_ >= now - kSampleIntervalMs) return;
  auto sample = [now](auto* node, const auto&) { (*node)->Sample(now); };
  maps_->files().Iterate(sample);
  maps_->directories().Iterate(sample);
  maps_->processes().Iterate(sample);
  maps_->users().Iterate(sample);
  maps_->volumes().Iterate(sample);
  last_sample_at_ = now;
}

std::vector<TopConsumer> OpenFileAnalysis::TopConsumers(int kind) {
  MutexLock lock(&mu_);
  return top_[kind];
}

void OpenFileAnalysis::ResolveProcessNames() {
  const bool jobs = JobIdAggregation().IsEnabled();
  LruCache<int, std::string>& names = maps_->process_names();
  for (int pid : names.Keys()) {
    std::string name = ResolveProcessDisplayName(pid, jobs);
    if (name.empty()) {
      names.Erase(pid);
      continue;
    }
    if (name.find("updatedb") != std::string::npos) {
      access_by_updatedb_.fetch_add(1);
      AccessByUpdatedb().Increment();
    }
    names.Store(pid, name);
  }
}

}  // namespace varnelo
