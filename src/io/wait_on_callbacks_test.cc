// Copyright the libvarnelo authors.

#include "io/wait_on_callbacks.h"

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

// The final callback runs once, with every result, when the last holder
// lets go: early completions wait for the caller, late ones run it.
TEST(WaitOnCallbacksTest, FinalCallbackRunsOnceAfterTheLastReference) {
  int calls = 0;
  long sum = -1;
  auto collector =
      WaitOnCallbacks<long>::Create([&](std::vector<long> results) {
        ++calls;
        sum = std::accumulate(results.begin(), results.end(), 0L);
      });
  auto piece = collector;
  piece->Add(4);
  piece.reset();
  collector->Add(6);
  EXPECT_EQ(calls, 0) << "the caller still holds it";
  auto late = collector;
  collector.reset();
  EXPECT_EQ(calls, 0) << "a piece is still running";
  late->Add(-5);
  late.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sum, 5);
}

TEST(WaitOnCallbacksTest, NothingIssuedGivesAnEmptyResult) {
  std::vector<long> got{99};
  WaitOnCallbacks<long>::Create(
      [&](std::vector<long> results) { got = results; });
  EXPECT_TRUE(got.empty());
}

TEST(WaitOnCallbacksTest, ConcurrentCompletionsAllArrive) {
  std::atomic<int> calls{0};
  std::atomic<long> sum{0};
  auto collector =
      WaitOnCallbacks<long>::Create([&](std::vector<long> results) {
        ++calls;
        sum = std::accumulate(results.begin(), results.end(), 0L);
      });
  std::vector<std::thread> pieces;
  for (int i = 1; i <= 8; ++i) {
    pieces.emplace_back([collector, i] {
      for (int j = 0; j < 100; ++j) collector->Add(i);
    });
  }
  collector.reset();
  for (std::thread& t : pieces) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sum.load(), 100L * 36);
}

}  // namespace
}  // namespace varnelo
