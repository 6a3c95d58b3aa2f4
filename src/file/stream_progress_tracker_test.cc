// Copyright the libvarnelo authors.
//
// The access history of a stream over its rings: what is marked, what is
// forgotten, the rates, and the rings a tracker refuses.

#include "file/stream_progress_tracker.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace stream_progress_tracker_test {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kSecond = 1'000'000'000;

const std::vector<RingConfig> kDefaultRings = {RingConfig{10, 15}};

// Reads [0, size) in pieces of `piece` bytes, the i-th at time i ns + 1.
void ReadSequentially(StreamProgressTracker* tracker, int64_t size,
                      int64_t piece) {
  for (int64_t offset = 0; offset < size; offset += piece) {
    tracker->RecordAccess(Range(offset, piece), offset / piece + 1);
  }
}

TEST(StreamProgressTrackerTest, DefaultRingCoversItsWindowBehindTheReader) {
  StreamProgressTracker tracker(0, kDefaultRings);
  EXPECT_EQ(33521664, tracker.total_coverage());
  ReadSequentially(&tracker, 40 * kMiB, kMiB);
  const int64_t end = tracker.current_position() + 1;
  EXPECT_EQ(40 * kMiB, end);
  EXPECT_EQ(4 * kMiB, tracker.SumMarked(Range(end - 4 * kMiB, 4 * kMiB)));
  EXPECT_EQ(100, tracker.GetMarkedPercent(Range(end - 4 * kMiB, 4 * kMiB)));
  EXPECT_EQ(0, tracker.SumMarked(Range(0, 4 * kMiB)))
      << "older than the window";
  EXPECT_EQ(0, tracker.GetMarkedPercent(Range(end, 0)));
  // Just inside the window.
  const int64_t oldest = end - tracker.total_coverage();
  EXPECT_EQ(kMiB, tracker.SumMarked(Range(oldest, kMiB)));
}

TEST(StreamProgressTrackerTest, RepeatedBytesCountTwiceInTheirBlockOnly) {
  StreamProgressTracker tracker(0, kDefaultRings);
  tracker.RecordAccess(Range(0, 32 * kKiB), 1);
  tracker.RecordAccess(Range(0, 4 * kKiB), 2);
  tracker.RecordAccess(Range(0, 4 * kKiB), 3);
  EXPECT_EQ(4 * kKiB, tracker.SumMarked(Range(0, 4 * kKiB)));
  EXPECT_EQ(32 * kKiB, tracker.SumMarked(Range(0, 32 * kKiB)));
  // A read behind the current position leaves it but gets the next id.
  EXPECT_EQ(32 * kKiB - 1, tracker.current_position());
  auto highest = [](uint32_t a, uint32_t b) {
    return IsLaterAccessId(a, b) ? a : b;
  };
  EXPECT_EQ(3u, tracker.FoldAccessIds(Range(0, 32 * kKiB), highest, 0));
  EXPECT_EQ(0u, tracker.FoldAccessIds(Range(0, 0), highest, 0));
}

// Blocks leaving the fine ring are taken over by the coarse one.
TEST(StreamProgressTrackerTest, FineRingHandsOldBlocksToTheCoarseRing) {
  // 16 blocks of 1 MiB (15 MiB covered), then 16 of 64 KiB (960 KiB).
  StreamProgressTracker tracker(0, {RingConfig{4, 20}, RingConfig{4, 16}});
  EXPECT_EQ(15 * kMiB + 960 * kKiB, tracker.total_coverage());
  ReadSequentially(&tracker, 8 * kMiB, 64 * kKiB);
  // Far behind the fine ring's window: only the coarse ring holds it.
  EXPECT_EQ(2 * kMiB, tracker.SumMarked(Range(4 * kMiB, 2 * kMiB)));
  EXPECT_EQ(960 * kKiB,
            tracker.SumMarked(Range(8 * kMiB - 960 * kKiB, 960 * kKiB)));
}

TEST(StreamProgressTrackerTest, RestartForgetsTheStream) {
  StreamProgressTracker tracker(0, kDefaultRings);
  ReadSequentially(&tracker, 4 * kMiB, kMiB);
  tracker.Restart(2 * kMiB, kMiB);
  EXPECT_EQ(2 * kMiB, tracker.start_position());
  EXPECT_EQ(3 * kMiB - 1, tracker.current_position());
  EXPECT_EQ(0, tracker.SumMarked(Range(2 * kMiB, kMiB)));
}

TEST(StreamProgressTrackerTest, RefusedConstructions) {
  struct Case {
    int64_t start;
    std::vector<RingConfig> rings;
    const char* message;
  };
  for (const Case& c : {
           Case{-1, kDefaultRings,
                "starting_position >= 0 has failed: StreamProgressTracker "
                "start position may not be negative"},
           Case{0,
                {RingConfig{10, 15}, RingConfig{10, 15}},
                "StreamProgressTracker block sizes have to be ordered from "
                "biggest to smallest"},
           Case{0,
                {RingConfig{10, 12}, RingConfig{10, 15}},
                "StreamProgressTracker block sizes have to be ordered from "
                "biggest to smallest"},
           Case{0, {RingConfig{0, 15}}, "HistoryRing exponents out of range"},
           Case{0, {RingConfig{40, 15}}, "HistoryRing exponents out of range"},
           Case{0, {RingConfig{10, 60}}, "HistoryRing exponents out of range"},
       }) {
    try {
      StreamProgressTracker tracker(c.start, c.rings);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const VarneloException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message))
          << e.what();
    }
  }
}

TEST(StreamProgressTrackerTest, Rates) {
  // 16 MiB read in 1 MiB pieces whose times span 1 s: with negligible
  // latencies measured and estimated are 16 MiB/s.
  StreamProgressTracker tracker(0, kDefaultRings);
  for (int64_t i = 0; i < 16; ++i) {
    tracker.RecordAccess(Range(i * kMiB, kMiB), kSecond + i * kSecond / 15);
  }
  const Range range(0, 16 * kMiB);
  EXPECT_EQ(std::make_pair(int64_t{16 * kMiB}, int64_t{16 * kMiB}),
            tracker.GetRealAndEstimatedRatePerSecond(range, 0, 0));
  // Waiting for I/O lowers the time the consumer needed: a higher demand,
  // at most ten times the measured rate.
  const auto [estimated, measured] =
      tracker.GetRealAndEstimatedRatePerSecond(range, 40'000'000, 0);
  EXPECT_EQ(16 * kMiB, measured);
  // 15 accesses of 40 ms: share 0 counts 1, waiting 40 ms * 15 = 600 ms of
  // the 1 s, so the demand is 16 MiB per 400 ms.
  EXPECT_EQ(16 * kMiB * 5 / 2, estimated);
  const auto capped =
      tracker.GetRealAndEstimatedRatePerSecond(range, kSecond, 0);
  EXPECT_EQ(160 * kMiB, capped.first);
  // Latencies whose products exceed 64 bits saturate instead of wrapping.
  const auto huge = tracker.GetRealAndEstimatedRatePerSecond(
      range, int64_t{1} << 40, int64_t{1} << 41);
  EXPECT_EQ(33555804, huge.first);
  EXPECT_EQ(16 * kMiB, huge.second);

  // Every marked block at one time: no rate at all.
  StreamProgressTracker still(0, kDefaultRings);
  still.RecordAccess(Range(0, 4 * kMiB), kSecond);
  still.RecordAccess(Range(4 * kMiB, 4 * kMiB), kSecond);
  EXPECT_EQ(std::make_pair(int64_t{0}, int64_t{0}),
            still.GetRealAndEstimatedRatePerSecond(Range(0, 8 * kMiB), 5, 5));
}

TEST(StreamProgressTrackerTest, TextFormNamesPositionsAndRings) {
  StreamProgressTracker tracker(0, {RingConfig{2, 12}});
  tracker.RecordAccess(Range(0, 100), 1);
  std::ostringstream text;
  text << tracker;
  const std::string printed = text.str();
  EXPECT_EQ(0u, printed.find("StreamProgressTracker startposition: 0, "
                             "currentposition: 99, totalcoverage: "))
      << printed;
  EXPECT_NE(std::string::npos,
            printed.find("    Ring: nrblocks: 4, blocksize: 4096, covered: "
                         "12288, blocks(MARKED;ACCESSID;LAST_ACCESS):\n"
                         "        [  0]=   100;     1; "))
      << printed;
}

}  // namespace
}  // namespace stream_progress_tracker_test
}  // namespace varnelo
