// Copyright the libvarnelo authors.

#include "volume/filename_prefetch_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "file/pattern_detector.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"

namespace varnelo {
namespace {

// A detector of this kind decides after two numbers of a series.
constexpr int32_t kFilenameDetectorKind = 2;

struct FilenamePrefetchSettings {
  const GlobalConstant<int>& gc_interval_s;
  const GlobalConstant<int>& gc_threshold_s;
  const GlobalConstant<int>& too_early_ms;
  const GlobalConstant<int>& too_late_ms;
  HistogramMetric& horizons;
  CounterMetric& triggered;
  CounterMetric& successful;
};

const GlobalConstant<int>& FilenamePrefetchTunable(const char* name, int value,
                                                   const char* help) {
  return *new GlobalConstant<int>(name, value, help);
}

const FilenamePrefetchSettings& GetFilenamePrefetchSettings() {
  static const NoDestructor<FilenamePrefetchSettings> settings(
      FilenamePrefetchSettings{
          FilenamePrefetchTunable("filename_prefetch_gc_interval_s", 10,
                                  "Interval in seconds the garbage collector "
                                  "checks for old filename prefetch data"),
          FilenamePrefetchTunable("filename_prefetch_gc_threshold_s", 120,
                                  "Threshold in seconds after which the "
                                  "filename prefetch data is dropped"),
          FilenamePrefetchTunable(
              "filename_prefetch_too_early_ms", 1500,
              "Threshold in millis at which the prefetching is considered too "
              "early and the prefetch window is getting smaller."),
          FilenamePrefetchTunable(
              "filename_prefetch_too_late_ms", 500,
              "Threshold in millis at which the prefetching is considered too "
              "late and the prefetch window is growing."),
          *new HistogramMetric(
              "/file/file_prefetch_horizons",
              "Number of sequential windows for file prefetching with this "
              "prefetch horizon.",
              metrics::MetricDescription::NO_UNIT,
              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 75, 100},
              NoteFilters{}),
          *new CounterMetric("/file/prefetches_triggered",
                             "Number of file prefetches triggered",
                             NoteFilters{}),
          *new CounterMetric("/file/prefetches_successful",
                             "Number of file prefetches that were successful",
                             NoteFilters{}),
      });
  return *settings;
}

[[maybe_unused]] const bool kFilenamePrefetchRegisteredAtLoad =
    (GetFilenamePrefetchSettings(), true);

int64_t NowSteadySecondsForPrefetch() {
  return Clock::Get()->NowSteadySeconds();
}

// The system's string-to-integer conversion: leading white space and a
// sign, digits up to the first non-digit, no digits give 0; saturates.
int64_t ParseSequenceNumber(const std::string& text) {
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace

bool WantsFilenamePrefetch(
    const pbrpc::VolumePrefetchConfiguration& configuration) {
  return configuration.has_file_name_regex() &&
         configuration.has_regex_match_index() &&
         !configuration.file_name_regex().empty();
}

bool IsFilenamePrefetchServiceType(int32_t service_type) {
  constexpr int32_t kClient = 20;    // dir::CLIENT
  constexpr int32_t kNfsProxy = 22;  // dir::NFS_PROXY
  constexpr int32_t kS3Proxy = 24;   // dir::S3_PROXY
  return service_type == kClient || service_type == kNfsProxy ||
         service_type == kS3Proxy;
}

// --- DirectoryPrefetchEngine
// ----------------------------------------------------

DirectoryPrefetchEngine::DirectoryPrefetchEngine(file_id_t directory,
                                                 std::string prefix,
                                                 std::string suffix)
    : directory_(directory),
      prefix_(std::move(prefix)),
      suffix_(std::move(suffix)),
      last_access_s_(NowSteadySecondsForPrefetch()),
      horizons_(
          static_cast<size_t>(PatternDetector::GetNumberOfSequentialWindows()),
          0) {}

DirectoryPrefetchEngine::~DirectoryPrefetchEngine() {
  for (int32_t horizon : horizons_) {
    if (horizon > 0) GetFilenamePrefetchSettings().horizons.Remove(horizon, 1);
  }
  detector_.reset();
}

void DirectoryPrefetchEngine::RecordOpen(
    int64_t number, bool zero_padded, int32_t width,
    const FileNamePrefetchCallback& callback) {
  last_access_s_ = NowSteadySecondsForPrefetch();
  zero_padded_ = zero_padded;
  width_ = width;
  if (detector_ == nullptr) {
    const FilenamePrefetchSettings& settings = GetFilenamePrefetchSettings();
    detector_ = std::make_unique<PatternDetector>(
        kFilenameDetectorKind, settings.too_early_ms.Get(),
        settings.too_late_ms.Get(), nullptr,
        [this](int window, AccessPattern pattern, int horizon) {
          UpdateHorizon(window, pattern, horizon);
        });
    detector_->SetName(
        std::to_string(static_cast<int64_t>(directory_.value())) + ":" +
        prefix_ + "*" + suffix_);
    detector_->SetFileSize(-1);
    detector_->SetObjectSize(1);
  }
  detector_->RecordRead(number, 1, [this, &callback](Range range) -> long {
    return static_cast<long>(PrefetchSequenceNumber(range, callback));
  });
}

void DirectoryPrefetchEngine::RecordPrefetchDone(int64_t number) {
  last_access_s_ = NowSteadySecondsForPrefetch();
  GetFilenamePrefetchSettings().successful.Increment();
  if (detector_ != nullptr) detector_->PrefetchFinished(number);
}

std::string DirectoryPrefetchEngine::MakeName(int64_t number) const {
  std::string digits = std::to_string(number);
  if (zero_padded_ && static_cast<int32_t>(digits.size()) < width_) {
    digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  }
  return prefix_ + digits + suffix_;
}

int64_t DirectoryPrefetchEngine::PrefetchSequenceNumber(
    Range range, const FileNamePrefetchCallback& callback) {
  if (range.size() < 1) return 0;
  // Numbers past what a series follows are never predicted.
  const int64_t end =
      std::min(range.End(), FilenamePrefetchEngine::kMaxSequenceNumber + 1);
  if (range.Begin() < 0 || end <= range.Begin()) return 0;
  PredictedFileNames names;
  names.reserve(static_cast<size_t>(end - range.Begin()));
  for (int64_t number = range.Begin(); number < end; ++number) {
    names.emplace_back(static_cast<int>(number), MakeName(number));
  }
  GetFilenamePrefetchSettings().triggered.IncrementBy(
      static_cast<int64_t>(names.size()));
  VN_CHECK(callback) << "prefetch_cb";
  callback(names, directory_);
  return range.size();
}

void DirectoryPrefetchEngine::UpdateHorizon(int window, AccessPattern pattern,
                                            int horizon) {
  if (window < 0 || static_cast<size_t>(window) >= horizons_.size()) return;
  HistogramMetric& histogram = GetFilenamePrefetchSettings().horizons;
  if (horizons_[window] != 0) histogram.Remove(horizons_[window], 1);
  const int32_t current = pattern == AccessPattern::kSequential ? horizon : 0;
  if (current > 0) histogram.Add(current, 1);
  horizons_[window] = current;
}

// --- FilenamePrefetchEngine
// --------------------------------------------------------

FilenamePrefetchEngine::FilenamePrefetchEngine(
    const pbrpc::VolumePrefetchConfiguration& configuration)
    : expression_(Compile(configuration)),
      series_(DefaultStripeLockCount(), 1024, 819) {
  gc_timer_ = std::make_shared<RegisteredTimer>(kGcTimerName,
                                                [this] { GarbageCollect(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      gc_timer_,
      int64_t{GetFilenamePrefetchSettings().gc_interval_s.Get()} * 1000);
}

FilenamePrefetchEngine::~FilenamePrefetchEngine() {
  gc_timer_->Cancel();
  gc_timer_.reset();
  series_.Clear();
}

std::shared_ptr<const FilenamePrefetchEngine::CompiledExpression>
FilenamePrefetchEngine::Compile(
    const pbrpc::VolumePrefetchConfiguration& configuration) {
  auto compiled = std::make_shared<CompiledExpression>();
  compiled->expression =
      boost::regex(configuration.file_name_regex(), boost::regex::perl);
  compiled->group = configuration.regex_match_index();
  if (compiled->group < 0 || static_cast<size_t>(compiled->group) >
                                 compiled->expression.mark_count()) {
    throw VarneloException("regex_match_index " +
                           std::to_string(compiled->group) +
                           " names no group of the expression '" +
                           configuration.file_name_regex() + "'");
  }
  compiled->configuration = configuration;
  return compiled;
}

void FilenamePrefetchEngine::SetConfiguration(
    const pbrpc::VolumePrefetchConfiguration& configuration) {
  std::shared_ptr<const CompiledExpression> compiled = Compile(configuration);
  MutexLock lock(&expression_mutex_);
  expression_.swap(compiled);
}

std::shared_ptr<const FilenamePrefetchEngine::CompiledExpression>
FilenamePrefetchEngine::CurrentExpression() {
  MutexLock lock(&expression_mutex_);
  return expression_;
}

pbrpc::VolumePrefetchConfiguration FilenamePrefetchEngine::configuration() {
  return CurrentExpression()->configuration;
}

void FilenamePrefetchEngine::OnOpen(file_id_t directory,
                                    const std::string& name, bool pre_open,
                                    const FileNamePrefetchCallback& callback) {
  if (!pre_open && !callback) return;
  const std::shared_ptr<const CompiledExpression> compiled =
      CurrentExpression();
  boost::smatch match;
  try {
    if (!boost::regex_match(name, match, compiled->expression)) return;
  } catch (const std::runtime_error& e) {
    // The expression engine gave up on this name (too complex a match).
    VN_LOG(kLogWarning) << "File name prefetch skips a name: " << e.what();
    return;
  }
  const auto& group = match[compiled->group];
  if (!group.matched) return;
  const std::string text = group.str();
  const int64_t number = ParseSequenceNumber(text);
  if (number < 0 || number > kMaxSequenceNumber) return;
  const size_t begin = static_cast<size_t>(match.position(compiled->group));
  SeriesKey key(directory.value(), name.substr(0, begin),
                name.substr(begin + text.size()));
  auto make_if_new = [&](std::unique_ptr<DirectoryPrefetchEngine>* engine,
                         bool created) {
    if (created || *engine == nullptr) {
      *engine = std::make_unique<DirectoryPrefetchEngine>(
          directory, std::get<1>(key), std::get<2>(key));
    }
  };
  if (pre_open) {
    series_.CreateAndOrUpdate(
        key,
        [&](std::unique_ptr<DirectoryPrefetchEngine>* engine, bool created) {
          make_if_new(engine, created);
          (*engine)->RecordPrefetchDone(number);
        });
    return;
  }
  const bool zero_padded = !text.empty() && text[0] == '0';
  const int32_t width = static_cast<int32_t>(text.size());
  series_.CreateAndOrUpdate(
      key, [&](std::unique_ptr<DirectoryPrefetchEngine>* engine, bool created) {
        make_if_new(engine, created);
        (*engine)->RecordOpen(number, zero_padded, width, callback);
      });
}

void FilenamePrefetchEngine::GarbageCollect() {
  const int64_t now = NowSteadySecondsForPrefetch();
  const int64_t threshold = GetFilenamePrefetchSettings().gc_threshold_s.Get();
  series_.IterateAndMaybeErase(
      [now, threshold](std::unique_ptr<DirectoryPrefetchEngine>* engine,
                       const SeriesKey&) {
        return *engine == nullptr ||
               (*engine)->last_access_s() + threshold < now;
      });
  gc_timer_->RescheduleWithDefaultJitter(
      int64_t{GetFilenamePrefetchSettings().gc_interval_s.Get()} * 1000);
}

}  // namespace varnelo
