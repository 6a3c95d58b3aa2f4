// Copyright the libvarnelo authors.

#include "write_out_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo::cluster {
namespace {

// Every job runs exactly once, whatever the count against the threads.
TEST(WriteOutPoolTest, RunsEveryJobOnce) {
  WriteOutPool pool(3);
  for (const size_t n :
       {size_t{0}, size_t{1}, size_t{2}, size_t{4}, size_t{50}}) {
    std::vector<std::atomic<int>> runs(n);
    pool.RunAll(n, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(1, runs[i].load()) << "job " << i << " of " << n;
    }
  }
}

// The jobs run side by side: four jobs that each wait until all four have
// started end only if the three threads and the caller run one each.
TEST(WriteOutPoolTest, JobsRunSideBySide) {
  WriteOutPool pool(3);
  std::mutex mu;
  std::condition_variable all_started;
  int started = 0;
  bool timed_out = false;
  pool.RunAll(4, [&](size_t) {
    std::unique_lock<std::mutex> lock(mu);
    if (++started == 4) all_started.notify_all();
    if (!all_started.wait_for(lock, std::chrono::seconds(30),
                              [&] { return started == 4; })) {
      timed_out = true;
    }
  });
  EXPECT_FALSE(timed_out);
}

// A job's exception reaches the caller only after every other job ended;
// the pool serves the next call as before.
TEST(WriteOutPoolTest, RethrowsAfterEveryJobEnded) {
  WriteOutPool pool(2);
  std::atomic<int> ended{0};
  EXPECT_THROW(
      pool.RunAll(8,
                  [&](size_t i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    ended.fetch_add(1);
                    if (i == 3) throw std::runtime_error("disk full");
                  }),
      std::runtime_error);
  EXPECT_EQ(8, ended.load());
  std::atomic<int> runs{0};
  pool.RunAll(5, [&](size_t) { runs.fetch_add(1); });
  EXPECT_EQ(5, runs.load());
}

// Calls from several threads at once share the pool.
TEST(WriteOutPoolTest, ConcurrentCallersEachGetTheirJobsRun) {
  WriteOutPool pool(3);
  std::atomic<int> runs{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        pool.RunAll(6, [&](size_t) { runs.fetch_add(1); });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(4 * 20 * 6, runs.load());
}

}  // namespace
}  // namespace varnelo::cluster
