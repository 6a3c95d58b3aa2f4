// Copyright the libvarnelo authors.
//
// The classic detector's decisions: which window takes an access, the
// pattern each access gets, the objects proposed for prefetch, the
// write/sync classification, the forced start and the prefetch on open.
// Times come from the fake clock.

#include "file/pattern_detector.h"

#include <atomic>
#include <limits>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "file/pattern_detection_metrics.h"
#include "time/fake_clock.h"
#include "util/oft/open_file_info.h"

namespace varnelo {
namespace {

using test_support::ScopedTunable;

constexpr int64_t kObject = 1 << 20;

class PatternDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowSeconds(1000);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  // A detector whose prefetches cover one object each, recorded as object
  // numbers.
  std::unique_ptr<PatternDetector> MakeDetector(int64_t object_size = kObject) {
    auto detector =
        std::make_unique<PatternDetector>(3, [this](Range range) -> long {
          proposed_.push_back(range.Begin() / kObject);
          return covered_ * kObject;
        });
    detector->SetName("file");
    if (object_size != 0) detector->SetObjectSize(object_size);
    return detector;
  }

  std::vector<int64_t> proposed_;
  long covered_ = 1;
};

// Whole objects read in order: Undecided while the fresh window has seen
// fewer than three objects, then Sequential with proposals up to the
// initial horizon of 2 beyond the accessed object.
TEST_F(PatternDetectorTest, SequentialReadsTurnSequentialAndPropose) {
  HistogramMetric& ahead =
      GetPatternDetectionMetrics().prefetch_no_objects_ahead;
  std::map<size_t, int64_t> expected_ahead;
  for (size_t i = 0; i < ahead.bounds().size(); ++i) {
    expected_ahead[i] = ahead.BucketCount(i);
  }
  // Distances of the proposals below: 1 and 2, then 2, 2.
  expected_ahead[ahead.BucketOf(1)] += 1;
  expected_ahead[ahead.BucketOf(2)] += 3;
  auto detector = MakeDetector();
  struct Step {
    int64_t object;
    AccessPattern pattern;
    std::vector<int64_t> proposed;
  };
  const Step steps[] = {
      {0, AccessPattern::kUndecided, {}},
      {1, AccessPattern::kUndecided, {}},
      {2, AccessPattern::kSequential, {3, 4}},
      {3, AccessPattern::kSequential, {5}},
      {4, AccessPattern::kSequential, {6}},
  };
  for (const Step& step : steps) {
    proposed_.clear();
    EXPECT_EQ(step.pattern,
              detector->RecordRead(step.object * kObject, kObject))
        << "object " << step.object;
    EXPECT_EQ(step.proposed, proposed_) << "object " << step.object;
  }
  EXPECT_TRUE(detector->window(0).IsActive());
  EXPECT_FALSE(detector->window(1).IsActive());
  for (const auto& [bucket, count] : expected_ahead) {
    EXPECT_EQ(count, ahead.BucketCount(bucket)) << bucket;
  }
}

// The usage decision: more than 40 % of each object on average.
TEST_F(PatternDetectorTest, ObjectUsageDecidesBetweenSequentialAndRandom) {
  struct Case {
    int64_t bytes_per_object;
    AccessPattern third;
  };
  for (const Case& c : {Case{kObject, AccessPattern::kSequential},
                        Case{429917, AccessPattern::kSequential},  // 41 %
                        Case{429916, AccessPattern::kRandom},      // 40 %
                        Case{4096, AccessPattern::kRandom}}) {
    auto detector = MakeDetector();
    AccessPattern last = AccessPattern::kUndecided;
    for (int64_t object = 0; object < 3; ++object) {
      last = detector->RecordRead(object * kObject, c.bytes_per_object);
    }
    EXPECT_EQ(c.third, last) << c.bytes_per_object;
  }
}

// A, B, A counts three object changes; repeats on one object count none.
TEST_F(PatternDetectorTest, ObjectChangesCountReturns) {
  auto detector = MakeDetector();
  detector->RecordRead(0, 100);
  detector->RecordRead(100, 100);
  EXPECT_EQ(1, detector->window(0).GetObjectChanges());
  detector->RecordRead(kObject, kObject);
  detector->RecordRead(0, kObject);
  EXPECT_EQ(3, detector->window(0).GetObjectChanges());
}

// A read of length 0 records nothing; without an object size nothing is
// counted at all and nothing divides by zero.
TEST_F(PatternDetectorTest, EmptyReadsAndMissingObjectSizeRecordNothing) {
  auto detector = MakeDetector();
  EXPECT_EQ(AccessPattern::kUndecided, detector->RecordRead(5 * kObject, 0));
  EXPECT_EQ(AccessPattern::kUndecided,
            detector->RecordRead(std::numeric_limits<int64_t>::max() - 10, 11));
  EXPECT_FALSE(detector->window(0).IsActive());

  auto sizeless = MakeDetector(/*object_size=*/0);
  EXPECT_EQ(AccessPattern::kUndecided, sizeless->RecordRead(0, 4096));
  EXPECT_EQ(AccessPattern::kRandom, sizeless->RecordWrite(0, 4096, false));
  for (int i = 0; i < 3; ++i) sizeless->RecordRead(i * kObject, kObject);
  sizeless->PrefetchFinished(0);
  sizeless->NotifyEviction(0);
  for (int i = 0; i < sizeless->number_of_windows(); ++i) {
    EXPECT_FALSE(sizeless->window(i).IsActive()) << i;
  }
  sizeless->PrefetchOnOpen(4, nullptr);
  EXPECT_TRUE(proposed_.empty());
  EXPECT_EQ((std::pair<int64_t, int64_t>(0, 0)),
            sizeless->ObjectRangeOf(0, 4096));
}

// Ranges that end at the largest offset, for object sizes that divide
// 2^63 and ones that do not, with and without a shift: every object is
// counted with its bytes (the last objects end past INT64_MAX), and no
// proposal reaches past the largest offset.
TEST_F(PatternDetectorTest, RangesUpToTheLargestOffsetCountEveryObject) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t object_size;
    int64_t shift;
    bool write;
  };
  for (const Case& c : {
           Case{"128 KiB read", 128 << 10, 0, false},
           Case{"128 KiB write", 128 << 10, 0, true},
           Case{"192 KiB read", 192 << 10, 0, false},
           Case{"192 KiB write, shifted", 192 << 10, 4096, true},
           Case{"1 MiB read, shifted by all but a byte", kObject, kObject - 1,
                false},
           Case{"256 MiB read", int64_t{256} << 20, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Range> asked;
    PatternDetector detector(3, [&asked, &c](Range range) -> long {
      asked.push_back(range);
      return c.object_size;
    });
    detector.SetName("file");
    detector.SetObjectSize(c.object_size);
    detector.SetAlignmentShift(c.shift);
    // Three objects' worth of bytes, ending at the largest offset once
    // shifted.
    const int64_t length = 3 * c.object_size;
    const int64_t offset = kMax - c.shift - length;
    const int64_t first = (kMax - length) / c.object_size;
    const int64_t last = (kMax - 1) / c.object_size;
    const AccessPattern pattern =
        c.write ? detector.RecordWrite(offset, length, false)
                : detector.RecordRead(offset, length);
    // Three of four objects or more used whole: sequential use.
    EXPECT_EQ(AccessPattern::kSequential, pattern);
    // One window took them all, moving with the stream.
    EXPECT_LE(detector.window(0).start(), last);
    EXPECT_GE(detector.window(0).end(), last);
    EXPECT_EQ(last - first + 1, detector.window(0).GetObjectChanges());
    EXPECT_FALSE(detector.window(1).IsActive());
    for (const Range& range : asked) {
      EXPECT_GE(range.Begin(), 0) << range;
      EXPECT_LE(range.size(), kMax - range.Begin()) << range;
    }
  }
}

// The shift comes from a layout: refused with an exception, never the end
// of the process.
TEST_F(PatternDetectorTest, AlignmentShiftOutsideTheObjectIsRefused) {
  auto detector = MakeDetector();
  EXPECT_THROW(detector->SetAlignmentShift(-1), VarneloException);
  EXPECT_THROW(detector->SetAlignmentShift(kObject), VarneloException);
  detector->SetAlignmentShift(kObject - 1);
  EXPECT_EQ(Range(kObject - 1 + 10, 5), detector->AlignRange(Range(10, 5)));
  auto sizeless = MakeDetector(0);
  EXPECT_THROW(sizeless->SetAlignmentShift(0), VarneloException);
}

// Proposals need a read direction; a known file size bounds them (an
// offset equal to the size is still proposed).
TEST_F(PatternDetectorTest, ProposalsFollowDirectionAndFileSize) {
  auto detector = MakeDetector();
  for (int64_t object = 0; object < 4; ++object) {
    detector->RecordWrite(object * kObject, kObject, false);
  }
  EXPECT_EQ(PatternDetector::kDirectionWrite, detector->GetIoDirection());
  EXPECT_TRUE(proposed_.empty());

  detector->SetFileSize(6 * kObject);
  detector->RecordRead(4 * kObject, kObject);
  EXPECT_EQ(PatternDetector::kDirectionSwitched, detector->GetIoDirection());
  // Object 5 was proposed in vain while the file was only written.
  EXPECT_EQ((std::vector<int64_t>{6}), proposed_);
  proposed_.clear();
  detector->RecordRead(5 * kObject, kObject);
  detector->RecordRead(6 * kObject, kObject);
  EXPECT_TRUE(proposed_.empty()) << "objects 7 and 8 lie beyond the size";
  EXPECT_EQ(PatternDetector::kDirectionRead, detector->GetIoDirection());
}

// Where proposals stop: an object is proposed while it starts at or below
// a known file size, so the object that starts exactly at the end of the
// file still is, as on open; the one after it is not. An unknown size (0)
// bounds nothing. The range handed on is the object's.
TEST_F(PatternDetectorTest, ConsiderPrefetchStopsAfterTheObjectAtTheEnd) {
  struct Case {
    const char* name;
    int64_t file_size;
    int64_t object;
    bool proposed;
  };
  const Case cases[] = {
      {"end inside object 2: object 2", 2 * kObject + 1, 2, true},
      {"end inside object 2: object 3", 2 * kObject + 1, 3, false},
      {"end inside object 2: object 4", 2 * kObject + 1, 4, false},
      {"end on the border of object 3: object 2", 3 * kObject, 2, true},
      {"end on the border of object 3: object 3", 3 * kObject, 3, true},
      {"end on the border of object 3: object 4", 3 * kObject, 4, false},
      {"end one byte before the border: object 3", 3 * kObject - 1, 3, false},
      {"one byte: object 0", 1, 0, true},
      {"one byte: object 1", 1, 1, false},
      {"size unknown: object 0", 0, 0, true},
      {"size unknown: object 1000", 0, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto detector = MakeDetector();
    detector->RecordRead(0, 1);  // a read direction
    detector->SetFileSize(c.file_size);
    std::vector<Range> asked;
    int32_t covered;
    {
      MutexLock lock(detector->mutex());
      covered = detector->ConsiderPrefetch(c.object, [&](Range range) -> long {
        asked.push_back(range);
        return 2 * kObject;
      });
    }
    EXPECT_EQ(c.proposed ? 2 : 0, covered);
    EXPECT_EQ(c.proposed
                  ? std::vector<Range>{Range(c.object * kObject, kObject)}
                  : std::vector<Range>{},
              asked);
  }
}

TEST_F(PatternDetectorTest, DirectionMoves) {
  struct Case {
    const char* ops;
    int32_t direction;
  };
  for (const Case& c :
       {Case{"", 0}, Case{"r", 2}, Case{"w", 3}, Case{"wr", 1}, Case{"rw", 1},
        Case{"wrr", 2}, Case{"rww", 3}, Case{"rwr", 2}}) {
    auto detector = MakeDetector();
    for (const char* op = c.ops; *op != '\0'; ++op) {
      if (*op == 'r') detector->RecordRead(0, 10);
      if (*op == 'w') detector->RecordWrite(0, 10, true);
    }
    EXPECT_EQ(c.direction, detector->GetIoDirection()) << c.ops;
  }
}

TEST_F(PatternDetectorTest, WriteSyncClassification) {
  struct Case {
    const char* ops;
    int32_t pattern;
  };
  for (const Case& c : {
           Case{"www", PatternDetector::kWriteSyncUndecided},
           Case{"wwww", PatternDetector::kWriteSyncUnsynced},
           Case{"wswswsws", PatternDetector::kWriteSyncSynced},
           Case{"wwwwwwwws", PatternDetector::kWriteSyncUnsynced},
           Case{"wwwswwws", PatternDetector::kWriteSyncSynced},
       }) {
    auto detector = MakeDetector();
    for (const char* op = c.ops; *op != '\0'; ++op) {
      if (*op == 'w') detector->RecordWrite(0, 10, *op == 'w');
      if (*op == 's') detector->RecordSync();
    }
    EXPECT_EQ(c.pattern, detector->GetWriteSyncPattern()) << c.ops;
  }
  // Only the ring's 20 newest entries count: old syncs drop out.
  auto detector = MakeDetector();
  for (int i = 0; i < 10; ++i) detector->RecordSync();
  for (int i = 0; i < 20; ++i) detector->RecordWrite(0, 10, true);
  EXPECT_EQ(PatternDetector::kWriteSyncUnsynced,
            detector->GetWriteSyncPattern());
  EXPECT_EQ(20, detector->GetUnsyncedPerSync());
}

// A bypassing write records no object but counts as a write.
TEST_F(PatternDetectorTest, BypassingWriteRecordsNoObject) {
  auto detector = MakeDetector();
  EXPECT_EQ(AccessPattern::kRandom, detector->RecordWrite(0, kObject, true));
  EXPECT_FALSE(detector->window(0).IsActive());
  EXPECT_EQ(AccessPattern::kUndecided,
            detector->RecordWrite(0, kObject, false));
  EXPECT_TRUE(detector->window(0).IsActive());
}

// Three far-apart streams take the three windows; a fourth replaces the
// window of lowest quality (Sequential counting 1.5 times, the lower index
// on ties); windows after an inactive one are never offered an access.
TEST_F(PatternDetectorTest, WindowSelection) {
  auto detector = MakeDetector();
  // Window 0: sequential from object 0 (three whole objects).
  for (int64_t object = 0; object < 3; ++object) {
    detector->RecordRead(object * kObject, kObject);
  }
  // Windows 1 and 2: one small access each, far away.
  detector->RecordRead(1000 * kObject, 100);
  detector->RecordRead(2000 * kObject, 100);
  EXPECT_EQ(1000, detector->window(1).start());
  EXPECT_EQ(2000, detector->window(2).start());
  EXPECT_EQ(AccessPattern::kUndecided, detector->window(1).pattern());
  // A new stream replaces window 1 (quality 100 / 200 below window 2's
  // 100 / 100 and window 0's 1.5 * 3 MiB / (3 MiB + 200)); taken over,
  // its first pattern is Random.
  EXPECT_EQ(AccessPattern::kRandom, detector->RecordRead(3000 * kObject, 10));
  EXPECT_EQ(3000, detector->window(1).start());
  EXPECT_EQ(0, detector->window(0).start());

  // Windows 1 and 2 take 20 MiB each: window 0, with its proposals still
  // in flight, is now the lowest and is dropped for the next stream.
  CounterMetric& dropped = GetPatternDetectionMetrics().dropped_active_windows;
  const int64_t dropped_before = dropped.Get();
  for (int i = 0; i < 20; ++i) {
    detector->RecordRead(3000 * kObject, kObject);
    detector->RecordRead(2000 * kObject, kObject);
  }
  detector->RecordRead(4000 * kObject, 10);
  EXPECT_EQ(4000, detector->window(0).start());
  EXPECT_EQ(dropped_before + 1, dropped.Get());
}

// A window idle for more than 10 s refuses the next access and becomes
// inactive; the next walk that reaches it resets it, fresh (Undecided).
TEST_F(PatternDetectorTest, IdleWindowBecomesInactiveAndFresh) {
  auto detector = MakeDetector();
  detector->RecordRead(0, kObject);
  detector->RecordRead(kObject, kObject);
  FakeClock::SetNowSeconds(1000 + 10);
  detector->RecordRead(kObject, 10);
  EXPECT_TRUE(detector->window(0).IsActive()) << "exactly 10 s is not idle";
  FakeClock::SetNowMillis(1000 * 1000 + 20 * 1000 + 1);
  // Refused by window 0 (now inactive); window 1 takes it.
  EXPECT_EQ(AccessPattern::kUndecided, detector->RecordRead(2 * kObject, 10));
  EXPECT_FALSE(detector->window(0).IsActive());
  EXPECT_EQ(2, detector->window(1).start());
  // The next far access reaches window 0 first: reset there, fresh.
  EXPECT_EQ(AccessPattern::kUndecided, detector->RecordRead(500 * kObject, 10));
  EXPECT_EQ(500, detector->window(0).start());
}

// Movement: forward only, ending half a window after the accessed object.
TEST_F(PatternDetectorTest, WindowMovesForwardWithItsStream) {
  auto detector = MakeDetector();
  detector->RecordRead(10 * kObject, 10);
  EXPECT_EQ(10, detector->window(0).start());
  EXPECT_EQ(14, detector->window(0).end());
  detector->RecordRead(13 * kObject, 10);
  EXPECT_EQ(11, detector->window(0).start());
  EXPECT_EQ(15, detector->window(0).end());
  // Behind the start: another window.
  detector->RecordRead(10 * kObject, 10);
  EXPECT_EQ(10, detector->window(1).start());
  // Beyond the end: another window too.
  detector->RecordRead(16 * kObject, 10);
  EXPECT_EQ(16, detector->window(2).start());
}

TEST_F(PatternDetectorTest, ForcedStartAndPrefetchOnOpen) {
  auto detector = MakeDetector();
  detector->SetFileSize(3 * kObject);
  int done = 0;
  detector->PrefetchOnOpen(10, [&done] { ++done; });
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3}), proposed_);
  EXPECT_EQ(AccessPattern::kSequential, detector->window(0).pattern());
  EXPECT_EQ(PatternDetector::kDirectionRead, detector->GetIoDirection());
  for (int64_t object = 0; object < 3; ++object) {
    detector->PrefetchFinished(object * kObject);
  }
  EXPECT_EQ(0, done);
  detector->PrefetchFinished(3 * kObject);
  EXPECT_EQ(1, done);
  detector->PrefetchFinished(3 * kObject);
  EXPECT_EQ(1, done);

  // With every window active the last one is forced.
  auto full = MakeDetector();
  for (int i = 0; i < 3; ++i) full->RecordRead(i * 100 * kObject + kObject, 1);
  EXPECT_EQ(2, full->ForceSequentialAtStart());
  EXPECT_EQ(0, full->window(2).start());
  EXPECT_EQ(AccessPattern::kSequential, full->window(2).pattern());
}

TEST_F(PatternDetectorTest, ForcedPatternOverridesEveryDecision) {
  ScopedTunable forced("seqiential_window_force_pattern", "3");
  auto detector = MakeDetector();
  EXPECT_EQ(AccessPattern::kSequential, detector->window(2).pattern());
  EXPECT_EQ(AccessPattern::kSequential, detector->RecordRead(0, 1));
  ScopedTunable unusable("seqiential_window_force_pattern", "2");
  auto unforced = MakeDetector();
  EXPECT_EQ(AccessPattern::kRandom, unforced->window(0).pattern());
}

TEST_F(PatternDetectorTest, WindowsFeedTheGaugesAndTheStatusCallback) {
  PatternDetectionMetrics& metrics = GetPatternDetectionMetrics();
  const int64_t random = metrics.current_random.Get();
  const int64_t sequential = metrics.current_sequential.Get();
  std::vector<std::string> statuses;
  {
    PatternDetector detector(
        2, 1000, 150, [](Range) -> long { return 0; },
        [&statuses](int window, AccessPattern pattern, int horizon) {
          statuses.push_back(std::to_string(window) + ":" +
                             AccessPatternName(pattern) + ":" +
                             std::to_string(horizon));
        });
    detector.SetObjectSize(1);
    EXPECT_EQ(random + 3, metrics.current_random.Get());
    detector.RecordRead(0, 1);
    detector.RecordRead(1, 1);
    EXPECT_EQ(sequential + 1, metrics.current_sequential.Get());
    EXPECT_EQ(random + 2, metrics.current_random.Get());
  }
  EXPECT_EQ(random, metrics.current_random.Get());
  EXPECT_EQ(sequential, metrics.current_sequential.Get());
  EXPECT_EQ((std::vector<std::string>{"0:Random:2", "1:Random:2", "2:Random:2",
                                      "0:Undecided:2", "0:Sequential:2"}),
            statuses);
}

// Window states reach the open-file table's record of the file.
TEST_F(PatternDetectorTest, WindowStatesReachTheOpenFileRecord) {
  auto info = std::make_shared<OpenFileInfo>(nullptr, "f", "vol:1", nullptr,
                                             std::vector<std::string>{}, 0);
  auto detector = MakeDetector();
  detector->SetOpenFileInfo(info);
  detector->RecordRead(0, kObject);
  detector->RecordRead(500 * kObject, kObject);
  detector->RecordRead(kObject, kObject);
  detector->RecordRead(2 * kObject, kObject);
  ASSERT_EQ(2u, info->access_patterns().size());
  EXPECT_EQ(static_cast<int32_t>(AccessPattern::kSequential),
            info->access_patterns()[0]);
  EXPECT_EQ(static_cast<int32_t>(AccessPattern::kUndecided),
            info->access_patterns()[1]);
  EXPECT_EQ(2, info->prefetch_horizons()[0]);
}

TEST_F(PatternDetectorTest, TunablesOutOfRangeAreBroughtBack) {
  ScopedTunable windows("number_of_sequential_windows", "0");
  ScopedTunable size("sequential_window_size", "-4");
  ScopedTunable initial("sequential_window_initial_prefetch_horizon", "-1");
  auto detector = MakeDetector();
  EXPECT_EQ(1, detector->number_of_windows());
  detector->RecordRead(0, kObject);
  EXPECT_EQ(0, detector->window(0).end());
  EXPECT_EQ(1, detector->window(0).prefetch_horizon());
}

// Readers, writers, syncs, completions and evictions from several threads
// at once (a run for TSan): each takes the detector's mutex or its atomics.
TEST_F(PatternDetectorTest, ConcurrentUse) {
  std::atomic<long> started{0};
  PatternDetector detector(3, [&started](Range range) -> long {
    started.fetch_add(1);
    return range.size();
  });
  detector.SetObjectSize(kObject);
  detector.SetFileSize(1000 * kObject);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&detector, t] {
      for (int64_t object = 0; object < 300; ++object) {
        detector.RecordRead((t * 500 + object) * kObject, kObject);
      }
    });
  }
  threads.emplace_back([&detector] {
    for (int i = 0; i < 300; ++i) {
      detector.RecordWrite(i * 4096, 4096, i % 2 == 0);
      if (i % 3 == 0) detector.RecordSync();
      detector.GetWriteSyncPattern();
    }
  });
  threads.emplace_back([&detector] {
    for (int64_t i = 0; i < 300; ++i) {
      detector.PrefetchFinished(i * kObject);
      detector.NotifyEviction((i + 2) * kObject);
      detector.GetIoDirection();
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(started.load(), 0);
}

}  // namespace
}  // namespace varnelo
