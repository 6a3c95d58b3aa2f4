// Copyright the libvarnelo authors.

#include "net/message_sorter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Files parts and records which ones ran, in order.
class Recorder {
 public:
  void File(MessageSorter* sorter, int64_t sequence) {
    sorter->AddResponse(sequence,
                        [this, sequence] { ran_.push_back(sequence); });
  }
  const std::vector<int64_t>& ran() const { return ran_; }

 private:
  std::vector<int64_t> ran_;
};

std::vector<int64_t> OneTo(int64_t n) {
  std::vector<int64_t> numbers;
  for (int64_t i = 1; i <= n; ++i) numbers.push_back(i);
  return numbers;
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Whatever order, gaps and junk the peer sends, the parts 1..n that arrive
// run once each, in order, and nothing else runs.
TEST(MessageSorterTest, RunsEachPartOnceInOrderWhateverTheArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<int64_t> arrivals;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"reversed", {4, 3, 2, 1}, {1, 2, 3, 4}},
      {"interleaved", {2, 1, 4, 3, 6, 5}, OneTo(6)},
      {"gap never filled", {1, 2, 4, 5}, {1, 2}},
      {"nothing from the start", {2, 3, 4}, {}},
      {"duplicate after delivery", {1, 1, 2, 2, 1}, {1, 2}},
      {"duplicate while waiting", {3, 3, 2, 3, 1, 4}, OneTo(4)},
      {"duplicate of the first waiting part", {2, 2, 2, 1, 3}, OneTo(3)},
      {"zero and negatives", {0, -1, kInt64Min, 1, 0, 2}, {1, 2}},
      {"beyond the 32-bit range",
       {kInt32Max + 1, kInt64Max, 1, kInt64Max, 2},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSorter sorter;
    Recorder recorder;
    for (int64_t sequence : c.arrivals) recorder.File(&sorter, sequence);
    EXPECT_THAT(recorder.ran(), ElementsAreArray(c.expected));
  }
}

TEST(MessageSorterTest, TheCallFilingTheMissingPartRunsEverythingDue) {
  MessageSorter sorter;
  Recorder recorder;
  recorder.File(&sorter, 3);
  recorder.File(&sorter, 2);
  EXPECT_THAT(recorder.ran(), IsEmpty());
  recorder.File(&sorter, 1);
  EXPECT_THAT(recorder.ran(), ElementsAre(1, 2, 3));
  recorder.File(&sorter, 4);  // next in line: runs at once
  EXPECT_THAT(recorder.ran(), ElementsAre(1, 2, 3, 4));
}

TEST(MessageSorterTest, StaleAndOutOfRangePartsAreLoggedAsErrors) {
  struct Case {
    const char* name;
    std::vector<int64_t> before;
    int64_t part;
    const char* line;
  };
  const Case cases[] = {
      {"part 0 on a new sorter",
       {},
       0,
       "Received duplicate response. Got 0 was already complete up to 0"},
      {"part 1 twice",
       {1},
       1,
       "Received duplicate response. Got 1 was already complete up to 1"},
      {"negative",
       {1, 2},
       -5,
       "Received duplicate response. Got -5 was already complete up to 2"},
      {"copy of a waiting part, found when it comes due",
       {2, 2},
       1,
       "Received duplicate response. Got 2 was already complete up to 2"},
      {"beyond the 32-bit range",
       {},
       kInt32Max + 1,
       "Received out-of-range response. Got 2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSorter sorter;
    Recorder recorder;
    for (int64_t sequence : c.before) recorder.File(&sorter, sequence);
    const std::string logged =
        test_support::LoggedBy([&] { recorder.File(&sorter, c.part); });
    EXPECT_THAT(logged, HasSubstr(c.line));
  }
}

TEST(MessageSorterTest, ResetDropsWaitingPartsAndStartsAgainAtOne) {
  MessageSorter sorter;
  std::atomic<int> dropped_ran{0};
  sorter.AddResponse(5, [&] { ++dropped_ran; });
  Recorder recorder;
  recorder.File(&sorter, 1);
  recorder.File(&sorter, 2);
  sorter.Reset();
  recorder.File(&sorter, 3);  // waits for 1 and 2 of the new stream
  recorder.File(&sorter, 1);
  recorder.File(&sorter, 2);
  recorder.File(&sorter, 4);
  recorder.File(&sorter, 5);
  EXPECT_THAT(recorder.ran(), ElementsAre(1, 2, 1, 2, 3, 4, 5));
  EXPECT_EQ(dropped_ran.load(), 0);
}

TEST(MessageSorterTest, DropsTheCapturesOfPartsThatNeverRun) {
  auto watched = std::make_shared<int>(0);
  {
    MessageSorter sorter;
    sorter.AddResponse(2, [watched] {});
    sorter.AddResponse(kInt64Max, [watched] {});
    EXPECT_EQ(watched.use_count(), 2);  // only part 2 is kept
    sorter.Reset();
    EXPECT_EQ(watched.use_count(), 1);
    sorter.AddResponse(3, [watched] {});
  }
  EXPECT_EQ(watched.use_count(), 1);
}

TEST(MessageSorterTest, APartFiledFromAnActionRunsAfterIt) {
  MessageSorter sorter;
  std::vector<std::string> events;
  sorter.AddResponse(1, [&] {
    events.push_back("1 begins");
    sorter.AddResponse(2, [&] { events.push_back("2"); });
    events.push_back("1 ends");
  });
  EXPECT_THAT(events, ElementsAre("1 begins", "1 ends", "2"));
}

TEST(MessageSorterTest, AThrowingActionNeitherStallsNorLosesTheStream) {
  MessageSorter sorter;
  Recorder recorder;
  recorder.File(&sorter, 3);
  sorter.AddResponse(2, [] { throw std::runtime_error("part 2 failed"); });
  EXPECT_THROW(recorder.File(&sorter, 1), std::runtime_error);
  EXPECT_THAT(recorder.ran(), ElementsAre(1, 3));
  recorder.File(&sorter, 4);
  EXPECT_THAT(recorder.ran(), ElementsAre(1, 3, 4));
  sorter.Reset();  // idle again: would end the process otherwise
}

// Thread B files part 2 while thread A runs part 1: B returns at once and A
// runs part 2 after part 1.
TEST(MessageSorterConcurrentTest, APartFiledDuringDeliveryRunsOnTheDeliverer) {
  MessageSorter sorter;
  Mutex mutex;
  ConditionVariable changed;
  bool part1_running = false;
  bool b_returned = false;
  std::vector<std::thread::id> runners;
  const std::thread::id a_id = std::this_thread::get_id();

  std::thread b([&] {
    {
      MutexLock lock(&mutex);
      while (!part1_running) changed.Wait(&lock);
    }
    sorter.AddResponse(2, [&] {
      MutexLock lock(&mutex);
      runners.push_back(std::this_thread::get_id());
    });
    MutexLock lock(&mutex);
    b_returned = true;
    changed.NotifyAll();
  });
  sorter.AddResponse(1, [&] {
    MutexLock lock(&mutex);
    runners.push_back(std::this_thread::get_id());
    part1_running = true;
    changed.NotifyAll();
    // B must come back while part 1 is still running.
    while (!b_returned) changed.Wait(&lock);
  });
  b.join();
  MutexLock lock(&mutex);
  EXPECT_THAT(runners, ElementsAre(a_id, a_id));
}

// Many receivers file a shuffled stream with duplicates and junk: every
// real part runs exactly once, in order, and no two actions overlap.
TEST(MessageSorterConcurrentTest, ManyFilersOneOrderedStream) {
  constexpr int kThreads = 8;
  constexpr int64_t kParts = 20000;
  MessageSorter sorter;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int64_t> ran;  // written only by the one deliverer at a time
  ran.reserve(kParts);

  std::vector<std::vector<int64_t>> shares(kThreads);
  std::mt19937_64 random(20261214);
  std::vector<int64_t> all = OneTo(kParts);
  std::shuffle(all.begin(), all.end(), random);
  for (size_t i = 0; i < all.size(); ++i) {
    shares[i % kThreads].push_back(all[i]);
    if (i % 37 == 0) shares[(i + 3) % kThreads].push_back(all[i]);  // copy
    if (i % 53 == 0) shares[(i + 5) % kThreads].push_back(-all[i]);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t sequence : shares[t]) {
        sorter.AddResponse(sequence, [&, sequence] {
          if (running.fetch_add(1) != 0) overlapped = true;
          ran.push_back(sequence);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(ran, OneTo(kParts));
}

}  // namespace
}  // namespace varnelo
