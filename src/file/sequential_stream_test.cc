// Copyright the libvarnelo authors.
//
// A read stream over the default configuration: its pattern from the
// initial ranges and the history rules, its prefetch decisions from rates
// and latencies (fake clock), and its status.

#include "file/sequential_stream.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "time/fake_clock.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace sequential_stream_test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr int64_t kStartMs = 1'000'000;

std::future<int64_t> Latency(int64_t ns) {
  std::promise<int64_t> promise;
  promise.set_value(ns);
  return promise.get_future();
}

class SequentialStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowMillis(kStartMs);
  }
  void TearDown() override { FakeClock::Shutdown(); }

  const StreamConfig& config_ = GetDefaultPatternDetectorConfig().read_stream;
};

TEST_F(SequentialStreamTest, FirstAccessTakesTheInitialPattern) {
  struct Case {
    Range range;
    AccessPattern pattern;
  };
  for (const Case& c : {
           Case{Range(0, 4096), AccessPattern::kRandom},
           Case{Range(0, 5120), AccessPattern::kRandom},
           Case{Range(0, 5121), AccessPattern::kExpectingSequential},
           Case{Range(0, kMiB), AccessPattern::kExpectingSequential},
           Case{Range(5 * kMiB - 10, 10), AccessPattern::kExpectingSequential},
           Case{Range(5 * kMiB - 10, 11), AccessPattern::kRandom},
           Case{Range(100 * kMiB, 4096), AccessPattern::kRandom},
       }) {
    SequentialStream stream(config_);
    stream.Reset(c.range);
    stream.RecordAccess(c.range);
    EXPECT_EQ(c.pattern, stream.GetAccessPattern()) << c.range;
  }
}

// 1 MiB reads from 0: the initial lookup until the first analysis 2 MiB
// past the first read's end ("last_1M_probably_sequential"), Sequential at
// the analysis 2 MiB later ("last_4M_sequential").
TEST_F(SequentialStreamTest, HistoryRulesDecideASequentialRead) {
  struct Step {
    AccessPattern pattern;
    const char* rule;  // matched rule in the status, "" for none
  };
  const Step steps[] = {
      {AccessPattern::kExpectingSequential, ""},
      {AccessPattern::kExpectingSequential, ""},
      {AccessPattern::kExpectingSequential, "last_1M_probably_sequential"},
      {AccessPattern::kExpectingSequential, "last_1M_probably_sequential"},
      {AccessPattern::kSequential, "last_4M_sequential"},
  };
  SequentialStream stream(config_);
  stream.Reset(Range(0, kMiB));
  for (int i = 0; i < 5; ++i) {
    stream.RecordAccess(Range(i * kMiB, kMiB));
    EXPECT_EQ(steps[i].pattern, stream.GetAccessPattern()) << i;
    const nlohmann::json status = stream.GetStatusJson();
    const std::string rule =
        status.contains("analysis") &&
                status["analysis"].contains("matched_rule")
            ? status["analysis"]["matched_rule"]["name"].get<std::string>()
            : "";
    EXPECT_EQ(steps[i].rule, rule) << i << ": " << status;
  }
  const nlohmann::json status = stream.GetStatusJson();
  EXPECT_EQ("Sequential", status["access_pattern"]);
  EXPECT_EQ(0, status["start_offset"]);
  EXPECT_EQ(5 * kMiB, status["tracked_bytes"]);
  EXPECT_EQ(5 * kMiB - 1, status["current_offset"]);
  EXPECT_EQ((nlohmann::json{{{"range_start", kMiB},
                             {"range_bytes", 4 * kMiB},
                             {"percent", 100}}}),
            status["analysis"]["access_percent"]);
}

// Reads of 1 MiB every 100 ms with 1 ms latencies. At the fifth the
// stream is Sequential: measured 16 MiB per 400 ms, the demand above half
// the bytes advanced, so the horizon is that half.
class PrefetchingStreamTest : public SequentialStreamTest {
 protected:
  void ReadMiB(int i, int64_t file_size = kGiB) {
    FakeClock::SetNowMillis(kStartMs + i * 100);
    if (i == 0) stream_.Reset(Range(0, kMiB));
    stream_.RecordRead(Range(i * kMiB, kMiB), Latency(1'000'000));
    prefetch_ = stream_.GetPrefetch(file_size);
  }

  SequentialStream stream_{config_};
  PrefetchOperation::Range prefetch_;
};

TEST_F(PrefetchingStreamTest, HorizonFromRatesAndProgress) {
  for (int i = 0; i < 4; ++i) {
    ReadMiB(i);
    EXPECT_FALSE(prefetch_.IsValid()) << "not Sequential yet at " << i;
  }
  ReadMiB(4);
  ASSERT_TRUE(prefetch_.IsValid());
  EXPECT_EQ(Range(5 * kMiB - 1, 5 * kMiB / 2), prefetch_.GetAbsoluteRange());
  const nlohmann::json status = stream_.GetStatusJson();
  EXPECT_EQ(5 * kMiB / 2, status["prefetch_horizon"]);
  EXPECT_EQ(41943040, status["bytes_per_second"]);
  EXPECT_EQ(42366707, status["estimated_consumer_demand_bytes_per_second"]);
  EXPECT_EQ(1'000'000, status["average_io_latency_ns"]);
  EXPECT_EQ(0, status["average_prefetch_latency_ns"]);

  // The newest prefetch is not dispatched yet (its handle is held): no
  // second one.
  PrefetchOperation::Range held = std::move(prefetch_);
  ReadMiB(5);
  EXPECT_FALSE(prefetch_.IsValid());
  // Dropped undispatched, it finished as a noop: the next one starts where
  // it ended and reaches half the 7 MiB advanced beyond the position.
  held = PrefetchOperation::Range();
  ReadMiB(6);
  ASSERT_TRUE(prefetch_.IsValid());
  EXPECT_EQ(Range(5 * kMiB - 1 + 5 * kMiB / 2, 3145728),
            prefetch_.GetAbsoluteRange());
  EXPECT_EQ(7864319, stream_.prefetcher().prefetched_up_to());
}

TEST_F(PrefetchingStreamTest, IntervalAndFileSizeBoundPrefetches) {
  for (int i = 0; i < 4; ++i) ReadMiB(i);
  ReadMiB(4, 6 * kMiB);
  ASSERT_TRUE(prefetch_.IsValid());
  EXPECT_EQ(Range(5 * kMiB - 1, kMiB + 1), prefetch_.GetAbsoluteRange());
  prefetch_ = PrefetchOperation::Range();
  // A second decision within the 10 ms interval gives nothing.
  stream_.RecordRead(Range(5 * kMiB, 1), Latency(1));
  EXPECT_FALSE(stream_.GetPrefetch(kGiB).IsValid());
  // At the end of the file there is nothing left to fetch.
  FakeClock::SetNowMillis(kStartMs + 1000);
  EXPECT_FALSE(stream_.GetPrefetch(6 * kMiB).IsValid());
}

// 40 MiB read, 1 MiB every 100 ms: the demand (16 MiB per 1.6 s, lead time
// 500 ms + the prefetch latency of 1 s capped at 300 ms) is below half the
// bytes advanced, so it is the horizon, and decisions slow to every 100 ms.
TEST_F(PrefetchingStreamTest, DemandBelowTheRatioLimitSlowsTheInterval) {
  FakeClock::SetNowMillis(kStartMs);
  auto earlier = std::make_shared<PrefetchOperation>(0, kMiB);
  {
    PrefetchOperation::Range piece = earlier->CreateRange();
    piece.MarkSent();
    FakeClock::SetNowMillis(kStartMs + 1000);
    piece.MarkDone();
  }
  for (int i = 0; i < 40; ++i) {
    FakeClock::SetNowMillis(kStartMs + i * 100);
    if (i == 0) {
      stream_.Reset(Range(0, kMiB));
      stream_.AddInFlightPrefetch(earlier);
    }
    stream_.RecordRead(Range(i * kMiB, kMiB), Latency(1'000'000));
  }
  prefetch_ = stream_.GetPrefetch(kGiB);
  ASSERT_TRUE(prefetch_.IsValid());
  EXPECT_EQ(Range(40 * kMiB - 1, 8388691), prefetch_.GetAbsoluteRange());
  EXPECT_EQ(100, stream_.prefetch_interval_ms());
  const nlohmann::json status = stream_.GetStatusJson();
  EXPECT_EQ(1'000'000'000, status["average_prefetch_latency_ns"]);
  EXPECT_EQ(10485760, status["bytes_per_second"]);
  EXPECT_EQ(10485864, status["estimated_consumer_demand_bytes_per_second"]);
  prefetch_ = PrefetchOperation::Range();
  FakeClock::SetNowMillis(kStartMs + 3999);
  EXPECT_FALSE(stream_.GetPrefetch(kGiB).IsValid()) << "within 100 ms";
  FakeClock::SetNowMillis(kStartMs + 4000);
  EXPECT_TRUE(stream_.GetPrefetch(kGiB).IsValid());
  // A reset returns to the high-frequency interval.
  stream_.Reset(Range(0, kMiB));
  EXPECT_EQ(10, stream_.prefetch_interval_ms());
}

// Without a collected latency the horizon is 0; a read that failed leaves
// no latency but does not stop the collection.
TEST_F(SequentialStreamTest, LatenciesMustArriveBeforePrefetching) {
  SequentialStream stream(config_);
  std::vector<std::promise<int64_t>> pending(6);
  for (int i = 0; i < 5; ++i) {
    FakeClock::SetNowMillis(kStartMs + i * 100);
    if (i == 0) stream.Reset(Range(0, kMiB));
    stream.RecordRead(Range(i * kMiB, kMiB), pending[i].get_future());
    EXPECT_FALSE(stream.GetPrefetch(kGiB).IsValid()) << i;
  }
  EXPECT_EQ(AccessPattern::kSequential, stream.GetAccessPattern());
  EXPECT_FALSE(stream.GetStatusJson().contains("average_io_latency_ns"));
  pending[0].set_exception(std::make_exception_ptr(std::runtime_error("EIO")));
  pending[1].set_value(2'000'000);
  FakeClock::SetNowMillis(kStartMs + 500);
  stream.RecordRead(Range(5 * kMiB, kMiB), std::future<int64_t>());
  EXPECT_TRUE(stream.GetPrefetch(kGiB).IsValid());
  EXPECT_EQ(2'000'000, stream.GetStatusJson()["average_io_latency_ns"]);
}

TEST_F(SequentialStreamTest, MatchingWindow) {
  SequentialStream stream(config_);
  stream.Reset(Range(100 * kMiB, kMiB));
  stream.RecordAccess(Range(100 * kMiB, kMiB));
  const int64_t current = 101 * kMiB - 1;
  const int64_t window = config_.window_size;
  struct Case {
    Range range;
    bool matches;
  };
  for (const Case& c : {
           Case{Range(current + window, 1), true},
           Case{Range(current + window + 1, 1), false},
           Case{Range(current - window, 1), true},
           Case{Range(current - window - 1, 1), false},
           Case{Range(current - window - 10, 11), true},
           Case{Range(0, 1), false},
       }) {
    EXPECT_EQ(c.matches, stream.Matches(c.range)) << c.range;
  }
  EXPECT_FALSE(stream.IsExpired());
  FakeClock::SetNowMillis(kStartMs + 10000);
  EXPECT_FALSE(stream.IsExpired());
  FakeClock::SetNowMillis(kStartMs + 10001);
  EXPECT_TRUE(stream.IsExpired());
}

// Configurations made in code may hold what the loader refuses: the
// analysis skips what it cannot evaluate.
TEST_F(SequentialStreamTest, UnusableRulesAreSkipped) {
  StreamConfig config = config_;
  config.region_sizes.assign(12, kMiB);
  config.rules[0].region = 11;  // beyond the 8 regions used
  config.rules[1].percent_comparator = nullptr;
  config.rules[2].region = -1;
  SequentialStream stream(config);
  stream.Reset(Range(0, kMiB));
  for (int i = 0; i < 12; ++i) stream.RecordAccess(Range(i * kMiB, kMiB));
  EXPECT_EQ(AccessPattern::kExpectingSequential, stream.GetAccessPattern());
  EXPECT_EQ("last_8M_probably_sequential",
            stream.GetStatusJson()["analysis"]["matched_rule"]["name"]);

  StreamConfig no_regions = config_;
  no_regions.region_sizes.clear();
  SequentialStream bare(no_regions);
  bare.Reset(Range(0, kMiB));
  for (int i = 0; i < 4; ++i) bare.RecordAccess(Range(i * kMiB, kMiB));
  EXPECT_EQ(AccessPattern::kExpectingSequential, bare.GetAccessPattern());
  EXPECT_FALSE(bare.GetStatusJson().contains("analysis"));
}

}  // namespace
}  // namespace sequential_stream_test
}  // namespace varnelo
