// Copyright the libvarnelo authors.
//
// The access patterns of a plain file over both detectors: the write/sync
// classification, the open steps, the pre-open prefetch, and the reports
// of the classic prefetch runs (inside the detector's callback, from
// another thread, after the owner is gone).

#include "file/file_access_patterns.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "file/file_io_metrics.h"
#include "file/pattern_detector.h"

namespace varnelo {
namespace file_access_patterns_test {
namespace {

constexpr int64_t kObject = 65536;

// Chooses the detector of the objects made in its scope.
class ScopedStreamDetector {
 public:
  explicit ScopedStreamDetector(bool on)
      : was_on_(GetFileIOMetrics().pattern_detector_ng.IsEnabled()) {
    Set(on);
  }
  ~ScopedStreamDetector() { Set(was_on_); }

 private:
  static void Set(bool on) {
    EXPECT_TRUE(FeatureFlag::ApplyByName(on ? "pattern_detector_ng"
                                            : "nopattern_detector_ng"));
  }
  const bool was_on_;
};

std::future<int64_t> Latency() {
  std::promise<int64_t> promise;
  promise.set_value(1000);
  return promise.get_future();
}

// Records what the detectors start.
struct Starts {
  std::vector<Range> objects;
  std::vector<Range> ranges;
  // What start_objects does with a proposal besides noting it.
  std::function<int64_t(const Range&)> on_objects;

  FileAccessPatterns::PrefetchStarters Starters() {
    return {.start_objects =
                [this](const Range& range) {
                  objects.push_back(range);
                  return on_objects ? on_objects(range) : range.size();
                },
            .start_range =
                [this](PrefetchOperation::Range& handle) {
                  ranges.push_back(handle.GetAbsoluteRange());
                }};
  }
};

TEST(FileAccessPatternsTest,
     WriteSyncClassificationIsTheSameOverBothDetectors) {
  struct Case {
    const char* what;
    bool sync_after_each_write;
    int writes;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"no write yet", false, 0, PatternDetector::kWriteSyncUndecided},
      {"writes without sync", false, 60, PatternDetector::kWriteSyncUnsynced},
      {"a sync after every write", true, 60, PatternDetector::kWriteSyncSynced},
  };
  for (bool stream : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stream ? "stream: " : "classic: ") + c.what);
      ScopedStreamDetector detector(stream);
      Starts starts;
      FileAccessPatterns patterns(starts.Starters());
      patterns.Configure("uuid:1", kObject, 0);
      for (int i = 0; i < c.writes; ++i) {
        patterns.RecordWrite(1, Range(int64_t{i} * 4096, 4096), false);
        if (c.sync_after_each_write) patterns.RecordSync();
      }
      EXPECT_EQ(patterns.GetWriteSyncPattern(), c.expected);
      EXPECT_EQ(patterns.WritesLookSynced(),
                c.expected == PatternDetector::kWriteSyncSynced);
    }
  }
}

TEST(FileAccessPatternsTest,
     ReadOnlyArchivesAreExpectedSequentialByTheClassicDetector) {
  struct Case {
    const char* name;
    bool read_only;
    bool prefetch_disabled;
    bool stream;
    FileAccessPatterns::OpenSteps expected;
  };
  // The default extensions: archives ".zip,.npz,.lza,.tar,.tar.gz,.tgz",
  // of which ".zip,.npz" are read from their end first.
  const std::vector<Case> cases = {
      {"a.zip", true, false, false, {false, true, true}},
      {"a.tgz", true, false, false, {false, true, false}},
      {"a.txt", true, false, false, {false, false, false}},
      {"a.zip", false, false, false, {false, false, false}},
      {"a.zip", true, true, false, {true, false, false}},
      {"a.zip", true, false, true, {false, false, false}},
      {"a.zip", true, true, true, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) +
                 (c.read_only ? " read-only" : " writable") +
                 (c.prefetch_disabled ? " prefetch off" : "") +
                 (c.stream ? " stream" : " classic"));
    ScopedStreamDetector detector(c.stream);
    Starts starts;
    FileAccessPatterns patterns(starts.Starters());
    const FileAccessPatterns::OpenSteps steps =
        patterns.PlanOpen({.open_file_info = nullptr,
                           .prefetch_disabled = c.prefetch_disabled,
                           .read_only = c.read_only,
                           .file_name = c.name});
    EXPECT_EQ(steps.disable_prefetch, c.expected.disable_prefetch);
    EXPECT_EQ(steps.expect_sequential_start,
              c.expected.expect_sequential_start);
    EXPECT_EQ(steps.prefetch_end_of_file, c.expected.prefetch_end_of_file);
    EXPECT_EQ(patterns.IsPrefetchDisabled(), c.prefetch_disabled);
    patterns.ApplyOpenSteps(steps);
  }
}

TEST(FileAccessPatternsTest,
     PreopenPrefetchGoesToTheStarterOfTheDetectorInUse) {
  {
    ScopedStreamDetector detector(true);
    Starts starts;
    FileAccessPatterns patterns(starts.Starters());
    patterns.PrefetchAtPreopen({});
    ASSERT_EQ(starts.ranges.size(), 1u);
    EXPECT_EQ(starts.ranges[0],
              Range(0, GetFileIOMetrics().prefetch_size_on_preopen.Get()));
    EXPECT_TRUE(starts.objects.empty());
    // The stream detector hands no evictions to anyone.
    EXPECT_FALSE(patterns.EvictionReporter(0, kObject));
  }
  ScopedStreamDetector detector(false);
  Starts starts;
  FileAccessPatterns patterns(starts.Starters());
  patterns.Configure("uuid:1", kObject, 0);
  patterns.SetFileSize(100 * kObject);
  patterns.PrefetchAtPreopen({});
  ASSERT_FALSE(starts.objects.empty());
  EXPECT_EQ(starts.objects.front().Begin(), 0);
  EXPECT_TRUE(starts.ranges.empty());
  std::function<void(int64_t)> evicted =
      patterns.EvictionReporter(4 * kObject, kObject);
  ASSERT_TRUE(evicted);
  // More than the queue holds, from another thread; the next read takes
  // them.
  std::thread evictor([&evicted] {
    for (size_t i = 0; i < 2 * FileAccessPatterns::kMaxQueuedEvictions; ++i)
      evicted(i % 16);
  });
  evictor.join();
  patterns.RecordRead(1, Range(0, 4096), Latency());
}

// The classic detector proposes with its mutex held: a run that reports
// on that thread while inside must not take it again (the mutex would
// end the process), and reports that come later, from elsewhere or after
// the owner is gone, reach the detector and count for the pre-open
// prefetch.
TEST(FileAccessPatternsTest,
     PrefetchRunsReportInsideElsewhereAndAfterTheOwnerIsGone) {
  ScopedStreamDetector detector(false);
  struct Mode {
    const char* what;
    bool report_inside;
    bool owner_gone;
  };
  for (const Mode& mode : {Mode{"inside the callback", true, false},
                           Mode{"from another thread", false, false},
                           Mode{"after the owner is gone", false, true}}) {
    SCOPED_TRACE(mode.what);
    std::vector<std::function<void(int64_t)>> pending;
    std::atomic<int> open_prefetch_done{0};
    Starts starts;
    auto patterns = std::make_unique<FileAccessPatterns>(starts.Starters());
    starts.on_objects = [&](const Range& range) -> int64_t {
      FileAccessPatterns::PrefetchRun run =
          patterns->BeginPrefetchRun(range.Begin());
      if (mode.report_inside) {
        run.ReportSkipped(range.Begin());
        return 0;
      }
      pending.push_back(run.SegmentCallback());
      return range.size();
    };
    patterns->Configure("uuid:1", kObject, 0);
    patterns->SetFileSize(100 * kObject);
    patterns->PrefetchAtPreopen(
        [&open_prefetch_done] { ++open_prefetch_done; });
    ASSERT_FALSE(starts.objects.empty());
    if (mode.report_inside) {
      EXPECT_TRUE(pending.empty());
      continue;
    }
    ASSERT_EQ(pending.size(), starts.objects.size());
    if (mode.owner_gone) patterns.reset();
    std::thread reporter([&pending] { pending.clear(); });
    reporter.join();
    EXPECT_EQ(open_prefetch_done.load(), 1);
  }
}

}  // namespace
}  // namespace file_access_patterns_test
}  // namespace varnelo
