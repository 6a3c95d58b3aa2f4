// Copyright the libvarnelo authors.
//
// The horizon adaption of a Sequential window: lateness samples from the
// times of proposals, completions and accesses (fake clock), too-late
// increases, too-early decreases, congestion, evictions, the static
// horizon, and tunables set out of range.

#include "file/sequential_window.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_tunable_for_testing.h"
#include "file/pattern_detection_metrics.h"
#include "time/fake_clock.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace sequential_window_test {
namespace {

using test_support::ScopedTunable;

constexpr int64_t kStartMs = 1'000'000;

// A window made Sequential at object 0 (early 1000 ms, late 150 ms) whose
// proposals each cover one object; the test drives the clock.
class SequentialWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    Rebuild();
  }
  void TearDown() override {
    window_.reset();
    FakeClock::Shutdown();
  }

  // A new window, Sequential at object 0 at time 0.
  void Rebuild() {
    At(0);
    window_ = std::make_unique<SequentialWindow>(1000, 150);
    window_->Initialize(
        [this](AccessPattern, int horizon) { statuses_.push_back(horizon); },
        3);
    window_->SetObjectSize(4096);
    window_->ForceSequential(0);
  }

  static void At(int64_t ms) { FakeClock::SetNowMillis(kStartMs + ms); }

  // Reads `object` through the window; returns the objects proposed.
  std::vector<int64_t> Read(int64_t object) {
    std::vector<int64_t> proposed;
    AccessPattern pattern;
    EXPECT_TRUE(
        window_->RecordOperation(object, 4096, &pattern, [&proposed](long o) {
          proposed.push_back(o);
          return 1;
        }));
    return proposed;
  }

  // Three complete samples: objects 10 to 12 proposed at t, finished at
  // t + latency_ms, accessed at t + latency_ms + lead_ms (the third access
  // may decide).
  void Round(int64_t t, int64_t latency_ms, int64_t lead_ms, int samples = 3) {
    At(t);
    for (int64_t o = 10; o < 13; ++o) {
      window_->ConsiderPrefetch(o, [](long) { return 1; });
    }
    At(t + latency_ms);
    for (int64_t o = 10; o < 13; ++o) EXPECT_TRUE(window_->PrefetchFinished(o));
    At(t + latency_ms + lead_ms);
    for (int64_t o = 10; o < 10 + samples; ++o) {
      window_->MaybeAdaptPrefetchHorizon(o);
    }
  }

  std::unique_ptr<SequentialWindow> window_;
  std::vector<int> statuses_;
};

// The worked example: data 50 ms before its access (samples of 150 - 50 =
// 100 ms), mean latency 50 ms, horizon 2: L = 200 ms, wished =
// ceil(200 / (200 - 100) * 2) = 4, one history entry (2, 50 ms).
TEST_F(SequentialWindowTest, TooLateRaisesTheHorizon) {
  Round(400, 50, 50);
  EXPECT_EQ(4, window_->prefetch_horizon());
  ASSERT_EQ(1u, window_->horizon_history().size());
  EXPECT_EQ(2, window_->horizon_history()[0].first);
  EXPECT_EQ(50'000'000, window_->horizon_history()[0].second);
  EXPECT_EQ(4, statuses_.back());
  EXPECT_FALSE(window_->HasProposalFor(12)) << "a change starts a new period";
}

TEST_F(SequentialWindowTest, DecisionsNeedThreeSamplesAndThreeHundredMs) {
  Round(400, 50, 50, /*samples=*/2);
  EXPECT_EQ(2, window_->prefetch_horizon()) << "two samples";
  Rebuild();
  Round(0, 50, 50);
  EXPECT_EQ(2, window_->prefetch_horizon()) << "100 ms into the period";
}

// From horizon 8: L = 50 ms + 150 ms, samples 150 ms - lead.
TEST_F(SequentialWindowTest, LatenessDecisionsFromHorizonEight) {
  struct Case {
    const char* name;
    int64_t lead_ms;
    int expected;
  };
  for (const Case& c : {
           Case{"on time, average 0", 150, 8},
           Case{"exactly 1 s early", 1150, 8},
           Case{"1 ms more than 1 s early: floor(200 / 201 * 8) = 7", 1151, 7},
           Case{"far too early: down to the initial horizon", 3000, 2},
           Case{"late by 50 ms: ceil(200 / 150 * 8) = 11", 100, 11},
           Case{"late by 100 ms: 16, capped at the maximum 15", 50, 15},
       }) {
    Rebuild();
    window_->IncreasePrefetchHorizon(6);
    ASSERT_EQ(8, window_->prefetch_horizon());
    Round(400, 50, c.lead_ms);
    EXPECT_EQ(c.expected, window_->prefetch_horizon()) << c.name;
  }
}

// A too-early decision at the initial horizon decreases by 0 but still
// starts a new period and empties the history.
TEST_F(SequentialWindowTest, TooEarlyAtTheInitialHorizonRestartsThePeriod) {
  const size_t statuses = statuses_.size();
  At(400);
  window_->ConsiderPrefetch(20, [](long) { return 1; });
  Round(400, 50, 3000);
  EXPECT_EQ(2, window_->prefetch_horizon());
  EXPECT_EQ(statuses + 1, statuses_.size()) << "the change is reported";
  EXPECT_FALSE(window_->HasProposalFor(20)) << "a new period began";
}

// Three increases whose mean latencies grow with their horizons (a flat
// rate of objects per second): the next late decision finds a trend of 0
// and cuts the horizon to 0.75 of it; while congested an increase is 1.
TEST_F(SequentialWindowTest, CongestionCutsTheHorizon) {
  ScopedTunable increase("sequential_window_max_increase", "2");
  const int64_t congestions =
      GetPatternDetectionMetrics().prefetch_congestion_detected.Get();
  int64_t t = 400;
  for (int horizon = 2; horizon <= 6; horizon += 2) {
    Round(t, 10 * horizon, 0);
    EXPECT_EQ(horizon + 2, window_->prefetch_horizon());
    t += 1000;
  }
  ASSERT_EQ(3u, window_->horizon_history().size());
  EXPECT_DOUBLE_EQ(0.0, window_->ObjectsPerSecondTrend());
  Round(t, 80, 0);
  EXPECT_EQ(6, window_->prefetch_horizon());
  EXPECT_TRUE(window_->congested());
  EXPECT_TRUE(window_->horizon_history().empty());
  EXPECT_EQ(congestions + 1,
            GetPatternDetectionMetrics().prefetch_congestion_detected.Get());
  Round(t + 1000, 60, 0);
  EXPECT_EQ(7, window_->prefetch_horizon());
}

// A growing rate (latency constant while the horizon grows) is no
// congestion.
TEST_F(SequentialWindowTest, GrowingRateKeepsIncreasing) {
  ScopedTunable increase("sequential_window_max_increase", "2");
  int64_t t = 400;
  for (int horizon = 2; horizon <= 8; horizon += 2) {
    Round(t, 20, 0);
    EXPECT_EQ(horizon + 2, window_->prefetch_horizon());
    t += 1000;
  }
  EXPECT_FALSE(window_->congested());
}

TEST_F(SequentialWindowTest,
       EvictionsInTheWindowCutTheHorizonOnlyAfterACompletion) {
  CounterMetric& evicted =
      GetPatternDetectionMetrics().prefetched_objects_evicted;
  const int64_t before = evicted.Get();
  window_->IncreasePrefetchHorizon(6);  // window 0..4, horizon 8
  EXPECT_FALSE(window_->NotifyEvicted(13));
  EXPECT_TRUE(window_->NotifyEvicted(12));
  EXPECT_EQ(8, window_->prefetch_horizon()) << "nothing completed yet";
  window_->ConsiderPrefetch(5, [](long) { return 1; });
  EXPECT_TRUE(window_->PrefetchFinished(5));
  EXPECT_TRUE(window_->NotifyEvicted(3));
  EXPECT_EQ(6, window_->prefetch_horizon());
  EXPECT_TRUE(window_->congested());
  EXPECT_EQ(before + 2, evicted.Get());
}

TEST_F(SequentialWindowTest, StaticHorizonFixesTheHorizon) {
  {
    ScopedTunable fixed("sequential_window_static_prefetch_horizon", "8");
    EXPECT_EQ((std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}), Read(1));
    EXPECT_EQ(8, window_->prefetch_horizon());
  }
  {
    ScopedTunable above("sequential_window_static_prefetch_horizon", "40");
    Read(2);
    EXPECT_EQ(15, window_->prefetch_horizon()) << "at most the maximum";
  }
  {
    ScopedTunable below("sequential_window_static_prefetch_horizon", "3");
    Read(3);
    EXPECT_EQ(3, window_->prefetch_horizon()) << "below the current one";
  }
}

// Values the registry may set that the adaption cannot use are brought
// back into range instead of failing an internal check.
TEST_F(SequentialWindowTest, TunablesOutOfRangeNeverEndTheProcess) {
  window_->IncreasePrefetchHorizon(6);
  {
    ScopedTunable lowered("sequential_window_max_prefetch_horizon", "4");
    Round(400, 50, 50);
    EXPECT_EQ(8, window_->prefetch_horizon()) << "no increase beyond it";
  }
  {
    ScopedTunable raised("sequential_window_initial_prefetch_horizon", "10");
    Round(1000, 50, 3000);
    EXPECT_EQ(10, window_->prefetch_horizon());
  }
  {
    ScopedTunable negative("sequential_window_max_increase", "-3");
    ScopedTunable none("sequential_window_min_adaption_samples", "0");
    ScopedTunable latencies("sequential_window_min_nr_prefetch_latencies",
                            "-1");
    At(5000);
    window_->ConsiderPrefetch(20, [](long) { return 1; });
    window_->MaybeAdaptPrefetchHorizon(20);  // no complete sample: no decision
    Round(6000, 50, 50);
    EXPECT_EQ(10, window_->prefetch_horizon()) << "increases of at most 0";
  }
}

}  // namespace
}  // namespace sequential_window_test
}  // namespace varnelo
