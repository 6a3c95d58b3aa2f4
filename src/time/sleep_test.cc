// Copyright the libvarnelo authors.

#include "time/sleep.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

using std::chrono::steady_clock;

int64_t MillisSince(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             steady_clock::now() - start)
      .count();
}

TEST(SleepTest, NothingToSleepReturnsAtOnce) {
  const auto start = steady_clock::now();
  for (int64_t n : {0, -1, -1000000}) {
    SleepForMicroseconds(n);
    SleepForMilliseconds(n);
    SleepForSeconds(n);
  }
  EXPECT_LT(MillisSince(start), 50);
}

TEST(SleepTest, SleepsAtLeastTheInterval) {
  auto start = steady_clock::now();
  SleepForMicroseconds(1020000 - 1000000);  // crosses no second boundary
  EXPECT_GE(MillisSince(start), 20);
  start = steady_clock::now();
  SleepForMilliseconds(30);
  EXPECT_GE(MillisSince(start), 30);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// A signal handler installed without SA_RESTART makes nanosleep return
// early with EINTR; the sleep must go on with the remaining time.
TEST(SleepTest, InterruptedSleepLastsTheWholeInterval) {
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = steady_clock::now();
  SleepForMilliseconds(150);
  const int64_t slept = MillisSince(start);
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(g_signals.load(), 1);
  EXPECT_GE(slept, 150);
}

}  // namespace
}  // namespace varnelo
