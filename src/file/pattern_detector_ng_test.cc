// Copyright the libvarnelo authors.
//
// The stream detector: which stream an access goes to, which stream is
// evicted, the write/sync classification, users, the pre-open prefetch
// and the status. Times come from the fake clock.

#include "file/pattern_detector_ng.h"

#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "time/fake_clock.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace pattern_detector_ng_test {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr int64_t kStartMs = 1'000'000;
constexpr uint64_t kUser = 7;

std::future<int64_t> Latency() {
  std::promise<int64_t> promise;
  promise.set_value(1000);
  return promise.get_future();
}

class PatternDetectorNgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    At(0);
    config_ = GetDefaultPatternDetectorConfig();
  }
  void TearDown() override {
    detector_.reset();
    FakeClock::Shutdown();
  }

  static void At(int64_t ms) { FakeClock::SetNowMillis(kStartMs + ms); }

  PatternDetectorNg& Detector() {
    if (detector_ == nullptr) {
      detector_ = std::make_unique<PatternDetectorNg>(config_);
      detector_->SetFileSize(4 * kGiB);
    }
    return *detector_;
  }

  AccessPattern Read(int64_t offset, int64_t length, uint64_t user = kUser) {
    return Detector()
        .RecordReadOperation(user, offset, length, Latency())
        .second;
  }

  // The start offsets of the user's read streams, in list order.
  std::vector<int64_t> Starts(uint64_t user = kUser) {
    std::vector<int64_t> starts;
    const nlohmann::json status = Detector().GetStatusJson();
    for (const nlohmann::json& stream :
         status["streams"]["read"][std::to_string(user)]) {
      starts.push_back(stream["start_offset"]);
    }
    return starts;
  }

  PatternDetectorNgConfig config_;
  std::unique_ptr<PatternDetectorNg> detector_;
};

TEST_F(PatternDetectorNgTest, AccessesNearAStreamStayInIt) {
  const int64_t window = config_.read_stream.window_size;
  Read(0, kMiB);  // current position kMiB - 1
  Read(kMiB - 1 + window, 1);
  EXPECT_EQ((std::vector<int64_t>{0}), Starts()) << "exactly window_size ahead";
  // The stream is now at kMiB - 1 + window.
  Read(kMiB + 2 * window, 1);
  EXPECT_EQ((std::vector<int64_t>{0, kMiB + 2 * window}), Starts());
}

TEST_F(PatternDetectorNgTest, OneStreamPerUserIsReset) {
  config_.max_streams_per_user = 1;
  Read(0, kMiB);
  Read(kGiB, kMiB);
  EXPECT_EQ((std::vector<int64_t>{kGiB}), Starts());
  Read(0, 4096);
  EXPECT_EQ((std::vector<int64_t>{0}), Starts());
}

// Live streams: a higher eviction score takes over the candidate, an older
// access takes over in any case.
TEST_F(PatternDetectorNgTest, EvictionPicksByScoreAndAge) {
  // The first 1 GiB starts Sequential, the rest Random.
  config_.read_stream.range_to_initial_pattern = {
      {Range(0, kGiB), AccessPattern::kSequential}};
  Read(0, 4096);  // Sequential, list position 0
  At(1000);
  Read(2 * kGiB, 4096);  // Random, position 1
  At(2000);
  Read(100 * kMiB, 4096);  // Sequential, position 2
  At(6000);
  Read(4096, 4096);  // stream 0 accessed 5 s before 11 s
  At(10000);
  Read(2 * kGiB + 4096, 4096);  // stream 1 accessed 1 s before
  At(11000);
  // Stream 2 (accessed 9 s ago) goes, though Sequential.
  Read(3 * kGiB, 4096);
  EXPECT_EQ((std::vector<int64_t>{0, 2 * kGiB, 3 * kGiB}), Starts());

  // All Sequential: the one accessed longest ago.
  detector_.reset();
  At(20000);
  Read(0, 4096);
  At(21000);
  Read(100 * kMiB, 4096);
  At(22000);
  Read(200 * kMiB, 4096);
  At(23000);
  Read(4096, 4096);
  Read(300 * kMiB, 4096);
  EXPECT_EQ((std::vector<int64_t>{0, 300 * kMiB, 200 * kMiB}), Starts());
}

// An expired stream (accessed more than drop_stream_after ago) is evicted
// before any live one, the oldest expired first.
TEST_F(PatternDetectorNgTest, ExpiredStreamsGoFirst) {
  Read(0, 4096);
  At(1000);
  Read(kGiB, 4096);
  At(2000);
  Read(2 * kGiB, 4096);
  At(11500);
  Read(4096, 4096);  // stream 0 is live again; stream 1 expired
  Read(3 * kGiB, 4096);
  EXPECT_EQ((std::vector<int64_t>{0, 3 * kGiB, 2 * kGiB}), Starts());
}

TEST_F(PatternDetectorNgTest, WriteSyncInterleave) {
  struct Case {
    const char* ops;
    WriteSyncInterleave expected;
    const char* shown;
  };
  for (const Case& c : {
           Case{"wwww", WriteSyncInterleave::kUndecided, "undecided"},
           Case{"wwwww", WriteSyncInterleave::kUnsynced, "unsynced"},
           Case{"wswsw", WriteSyncInterleave::kInterleaved, "interleaved"},
           Case{"wwswwsww", WriteSyncInterleave::kUnsynced, "unsynced"},
           Case{"D", WriteSyncInterleave::kUndecided, "undecided"},
       }) {
    detector_.reset();
    for (const char* op = c.ops; *op != '\0'; ++op) {
      if (*op == 'w') Detector().RecordWriteOperation(kUser, 0, 4096, false);
      if (*op == 'D') {
        EXPECT_EQ(AccessPattern::kRandom,
                  Detector().RecordWriteOperation(kUser, 0, 4096, true));
      }
      if (*op == 's') Detector().RecordSyncOperation();
    }
    EXPECT_EQ(c.expected, Detector().GetWriteSyncInterleave()) << c.ops;
    const nlohmann::json status = Detector().GetStatusJson();
    EXPECT_EQ(c.shown, status["write_sync_interleaved"]) << c.ops;
  }
  // Strictly alternating: an average of 100. A direct write leaves the
  // write streams alone.
  EXPECT_EQ(0, Detector().GetStatusJson()["write_sync_percent"]);
  EXPECT_TRUE(Detector().GetStatusJson()["streams"]["write"].is_null());
  detector_.reset();
  EXPECT_FALSE(Detector().GetStatusJson().contains("write_sync_percent"));
  for (int i = 0; i < 10; ++i) {
    Detector().RecordWriteOperation(kUser, i * kMiB, kMiB, false);
    Detector().RecordSyncOperation();
  }
  EXPECT_EQ(100, Detector().GetStatusJson()["write_sync_percent"]);
  EXPECT_EQ(1u, Detector().GetStatusJson()["streams"]["write"]["7"].size());
}

TEST_F(PatternDetectorNgTest, UsersHaveTheirOwnStreamsUnlessIgnored) {
  Read(0, 4096, 1);
  Read(0, 4096, 2);
  EXPECT_EQ((std::vector<int64_t>{0}), Starts(1));
  EXPECT_EQ((std::vector<int64_t>{0}), Starts(2));
  Detector().RemoveUser(1);
  EXPECT_FALSE(Detector().GetStatusJson()["streams"]["read"].contains("1"));

  detector_.reset();
  config_.ignore_artificial_user_id = true;
  Read(0, 4096, 1);
  Read(kGiB, 4096, 2);
  EXPECT_EQ((std::vector<int64_t>{0, kGiB}), Starts(0));
  Detector().RemoveUser(0);
  EXPECT_EQ((std::vector<int64_t>{0, kGiB}), Starts(0)) << "shared, kept";
}

// The pending pre-open prefetch joins the stream of the next read and
// counts as prefetched once it finished.
TEST_F(PatternDetectorNgTest, PreopenPrefetchJoinsTheNextRead) {
  auto preopen = std::make_shared<PrefetchOperation>(0, 80 * kMiB);
  Detector().SetPreopenPrefetch(preopen);
  Read(0, kMiB);
  EXPECT_EQ(2, preopen.use_count()) << "held by the stream";
  Read(kMiB, kMiB);
  EXPECT_EQ(2, preopen.use_count()) << "handed over once";
  Detector().RemoveUser(kUser);
  EXPECT_EQ(1, preopen.use_count());
}

TEST_F(PatternDetectorNgTest, UnusableStreamConfigurationLeavesReadsRandom) {
  config_.read_stream.rings = {RingConfig{4, 12}, RingConfig{4, 20}};
  const auto [prefetch, pattern] =
      Detector().RecordReadOperation(kUser, 0, kMiB, Latency());
  EXPECT_FALSE(prefetch.IsValid());
  EXPECT_EQ(AccessPattern::kRandom, pattern);
  EXPECT_EQ(AccessPattern::kRandom,
            Detector().RecordWriteOperation(kUser, 0, kMiB, false));
}

// Ranges that are no file ranges (their end beyond the largest offset, or
// negative) are recorded nowhere.
TEST_F(PatternDetectorNgTest, ImpossibleRangesAreRandom) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(AccessPattern::kRandom, Read(max - 10, 11));
  EXPECT_EQ(AccessPattern::kRandom, Read(-1, 10));
  EXPECT_EQ(AccessPattern::kRandom,
            Detector().RecordWriteOperation(kUser, max, 1, false));
  EXPECT_TRUE(Detector().GetStatusJson()["streams"]["read"].is_null());
  EXPECT_TRUE(Detector().GetStatusJson()["streams"]["write"].is_null());
}

TEST_F(PatternDetectorNgTest, EvictScores) {
  EXPECT_EQ(2, AccessPatternToEvictScore(AccessPattern::kUndecided));
  EXPECT_EQ(3, AccessPatternToEvictScore(AccessPattern::kRandom));
  EXPECT_EQ(1, AccessPatternToEvictScore(AccessPattern::kExpectingSequential));
  EXPECT_EQ(0, AccessPatternToEvictScore(AccessPattern::kSequential));
}

// Reads, writes, syncs, status pages and closing handles from several
// threads at once (a run for TSan).
TEST_F(PatternDetectorNgTest, ConcurrentUse) {
  PatternDetectorNg& detector = Detector();
  std::vector<std::thread> threads;
  for (uint64_t user = 1; user <= 3; ++user) {
    threads.emplace_back([&detector, user] {
      for (int64_t i = 0; i < 200; ++i) {
        detector.RecordReadOperation(user, i * kMiB, kMiB, Latency());
        detector.RecordWriteOperation(user, i * 4096, 4096, i % 5 == 0);
        if (i % 50 == 49) detector.RemoveUser(user);
      }
    });
  }
  threads.emplace_back([&detector] {
    for (int i = 0; i < 200; ++i) {
      detector.RecordSyncOperation();
      detector.GetWriteSyncInterleave();
      detector.GetStatusJson();
      detector.SetFileSize(4 * kGiB + i);
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(detector.GetStatusJson().contains("write_sync_percent"));
}

}  // namespace
}  // namespace pattern_detector_ng_test
}  // namespace varnelo
