// Copyright the libvarnelo authors.

#include "file/file_access_patterns.h"

#include <utility>

#include "base/string_utils.h"
#include "file/file_io_metrics.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/pattern_detector_ng_config.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

namespace {

// Set while the classic detector's prefetch callback runs on this thread
// (the detector's mutex is then held by it).
thread_local bool tls_inside_classic_detector = false;

bool NameEndsWithAnyOf(const std::string& name, const std::string& endings) {
  for (const std::string& ending : SplitString(endings, ",")) {
    if (!ending.empty() && name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ===== PrefetchRun
// =============================================================

struct FileAccessPatterns::PrefetchRun::Reporter {
  // Null with the stream detector.
  std::shared_ptr<PatternDetector> detector;
  bool in_detector = false;
  std::thread::id caller;
  std::atomic<bool> running{true};

  void Report(int64_t offset) const NO_THREAD_SAFETY_ANALYSIS {
    if (detector == nullptr) return;
    if (in_detector && running.load() && std::this_thread::get_id() == caller) {
      detector->PrefetchFinishedUnmutexed(offset);
    } else {
      detector->PrefetchFinished(offset);
    }
  }
};

FileAccessPatterns::PrefetchRun::PrefetchRun(
    std::shared_ptr<PatternDetector> detector, int64_t begin)
    : reporter_(std::make_shared<Reporter>()) {
  reporter_->detector = std::move(detector);
  reporter_->in_detector = tls_inside_classic_detector;
  reporter_->caller = std::this_thread::get_id();
  std::shared_ptr<const Reporter> reporter = reporter_;
  completion_ = std::make_shared<CallOnDestruct>(
      [reporter, begin] { reporter->Report(begin); });
}

FileAccessPatterns::PrefetchRun::~PrefetchRun() {
  completion_.reset();
  if (reporter_) reporter_->running.store(false);
}

void FileAccessPatterns::PrefetchRun::ReportSkipped(int64_t offset) const {
  reporter_->Report(offset);
}

std::function<void(int64_t)> FileAccessPatterns::PrefetchRun::SegmentCallback()
    const {
  return [completion = completion_](int64_t) {};
}

// ===== FileAccessPatterns
// ======================================================

FileAccessPatterns::FileAccessPatterns(PrefetchStarters starters)
    : starters_(std::move(starters)) {
  if (GetFileIOMetrics().pattern_detector_ng.IsEnabled()) {
    stream_ = std::make_shared<PatternDetectorNg>(GetPatternDetectorConfig());
    return;
  }
  classic_ = std::make_shared<PatternDetector>(3, [this](Range range) -> long {
    tls_inside_classic_detector = true;
    const int64_t started = starters_.start_objects(range);
    tls_inside_classic_detector = false;
    return started;
  });
}

FileAccessPatterns::~FileAccessPatterns() = default;

void FileAccessPatterns::Configure(const std::string& name, int64_t object_size,
                                   int64_t alignment_shift) {
  if (!classic_) return;
  classic_->SetName(name);
  classic_->SetObjectSize(object_size);
  classic_->SetAlignmentShift(alignment_shift);
}

FileAccessPatterns::OpenSteps FileAccessPatterns::PlanOpen(
    const OpenFacts& facts) {
  OpenSteps steps;
  prefetch_disabled_.store(facts.prefetch_disabled);
  if (!classic_) return steps;
  classic_->SetOpenFileInfo(facts.open_file_info);
  steps.disable_prefetch = facts.prefetch_disabled;
  const FileIOMetrics& metrics = GetFileIOMetrics();
  if (facts.read_only && !facts.prefetch_disabled &&
      NameEndsWithAnyOf(facts.file_name,
                        metrics.archive_file_extensions.Get())) {
    steps.expect_sequential_start = true;
    steps.prefetch_end_of_file = NameEndsWithAnyOf(
        facts.file_name, metrics.prefetch_end_of_file_extensions.Get());
  }
  return steps;
}

void FileAccessPatterns::ApplyOpenSteps(const OpenSteps& steps) {
  if (!classic_) return;
  if (steps.disable_prefetch) classic_->DisablePrefetch();
  if (steps.expect_sequential_start) classic_->ForceSequentialAtStart();
}

void FileAccessPatterns::PrefetchAtPreopen(
    const std::function<void()>& on_open_callback) {
  const FileIOMetrics& metrics = GetFileIOMetrics();
  if (stream_) {
    const int64_t bytes = metrics.prefetch_size_on_preopen.Get();
    if (bytes <= 0) return;
    auto operation = std::make_shared<PrefetchOperation>(0, bytes);
    stream_->SetPreopenPrefetch(operation);
    PrefetchOperation::Range handle = operation->CreateRange();
    starters_.start_range(handle);
    return;
  }
  const int objects = metrics.prefetch_on_preopen.Get();
  if (objects <= 0) {
    classic_->ForceSequentialAtStart();
  } else {
    classic_->PrefetchOnOpen(objects, on_open_callback);
  }
}

AccessPattern FileAccessPatterns::RecordRead(uint64_t reader_key,
                                             const Range& range,
                                             std::future<int64_t> latency_ns) {
  if (classic_) {
    TellDetectorOfEvictions();
    return classic_->RecordRead(range.Begin(), range.size());
  }
  auto [prefetch, pattern] = stream_->RecordReadOperation(
      reader_key, range.Begin(), range.size(), std::move(latency_ns));
  if (prefetch.IsValid() && !prefetch_disabled_.load())
    starters_.start_range(prefetch);
  return pattern;
}

AccessPattern FileAccessPatterns::RecordWrite(uint64_t reader_key,
                                              const Range& range, bool direct) {
  if (classic_)
    return classic_->RecordWrite(range.Begin(), range.size(), direct);
  return stream_->RecordWriteOperation(reader_key, range.Begin(), range.size(),
                                       direct);
}

void FileAccessPatterns::RecordSync() {
  if (classic_) {
    classic_->RecordSync();
  } else {
    stream_->RecordSyncOperation();
  }
}

int32_t FileAccessPatterns::GetWriteSyncPattern() {
  if (classic_) return classic_->GetWriteSyncPattern();
  return static_cast<int32_t>(stream_->GetWriteSyncInterleave());
}

bool FileAccessPatterns::WritesLookSynced() {
  return GetWriteSyncPattern() == PatternDetector::kWriteSyncSynced;
}

void FileAccessPatterns::SetFileSize(int64_t file_size) {
  if (classic_) classic_->SetFileSize(file_size);
  if (stream_) stream_->SetFileSize(file_size);
}

void FileAccessPatterns::RemoveUser(uint64_t reader_key) {
  if (stream_) stream_->RemoveUser(reader_key);
}

std::function<void(int64_t)> FileAccessPatterns::EvictionReporter(
    int64_t range_start, int64_t object_size) {
  if (!classic_) return {};
  return [this, range_start, object_size](int64_t object_no) {
    QueueEviction(range_start + object_no * object_size);
  };
}

FileAccessPatterns::PrefetchRun FileAccessPatterns::BeginPrefetchRun(
    int64_t begin) const {
  return PrefetchRun(classic_, begin);
}

void FileAccessPatterns::QueueEviction(int64_t offset) {
  MutexLock lock(&eviction_mutex_);
  if (evicted_offsets_.size() < kMaxQueuedEvictions)
    evicted_offsets_.push_back(offset);
  evictions_queued_.store(true);
}

void FileAccessPatterns::TellDetectorOfEvictions() {
  // Every read comes here and mostly finds nothing queued: the flag keeps
  // it off the mutex then.
  if (!evictions_queued_.load()) return;
  std::vector<int64_t> offsets;
  {
    MutexLock lock(&eviction_mutex_);
    offsets.swap(evicted_offsets_);
    evictions_queued_.store(false);
  }
  for (int64_t offset : offsets) classic_->NotifyEviction(offset);
}

}  // namespace varnelo
