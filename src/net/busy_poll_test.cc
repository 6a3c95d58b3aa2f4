// Copyright the libvarnelo authors.

#include "net/busy_poll.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "base/scoped_tunable_for_testing.h"
#include "base/system_info.h"
#include "net/peer_test_support.h"
#include "threads/semaphore.h"

namespace varnelo::rpc {
namespace {

using test_support::ScopedTunable;

constexpr const char* kTunable = "rpc_client_busy_poll_us";

// Windows: off; short, so that later work finds the loop parked; and longer
// than the whole test, so that all work finds it polling.
class RunEventLoopTest : public testing::TestWithParam<const char*> {
 protected:
  ScopedTunable window_{kTunable, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Windows, RunEventLoopTest,
                         testing::Values("0", "20", "600000000"));

// Whether `done` became ready within the tests' deadline.
bool Ends(std::future<void>& done) {
  return done.wait_for(testing_peer::kDeadline) == std::future_status::ready;
}

TEST_P(RunEventLoopTest, RunsWorkPostedWhilePollingAndParkedThenEndsOutOfWork) {
  asio::io_context io(1);
  auto guard = std::make_unique<
      asio::executor_work_guard<asio::io_context::executor_type>>(
      io.get_executor());
  std::future<void> done =
      std::async(std::launch::async, [&io] { RunEventLoop(io); });
  constexpr int kPosts = 20;
  std::atomic<int> ran{0};
  for (int i = 0; i < kPosts; ++i) {
    asio::post(io, [&ran] { ran.fetch_add(1); });
    // Every other post after a pause longer than the short window.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Work posted from a handler, as a connection's completion posts more.
  Semaphore nested(0);
  asio::post(io, [&] { asio::post(io, [&] { nested.Post(); }); });
  nested.Wait();
  EXPECT_EQ(kPosts, ran.load());
  guard.reset();
  ASSERT_TRUE(Ends(done)) << "the loop kept running without work";
  done.get();
}

TEST_P(RunEventLoopTest, StopEndsALoopThatStillHasWork) {
  asio::io_context io(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard(
      io.get_executor());
  Semaphore started(0);
  asio::post(io, [&] { started.Post(); });
  std::future<void> done =
      std::async(std::launch::async, [&io] { RunEventLoop(io); });
  started.Wait();
  io.stop();
  ASSERT_TRUE(Ends(done)) << "a stopped loop kept running";
  done.get();
}

// The first handler runs from the parked wait, the second from the polling
// that follows it; either exception leaves the loop as it leaves io.run(),
// and the thread gives its polling place back, so that later waits still
// poll.
TEST_P(RunEventLoopTest, ThrowingHandlerLeavesTheLoopAndFreesItsPlace) {
  for (int round = 0; round < 2 * GetNumberOfUsableCpus() + 2; ++round) {
    asio::io_context io(1);
    asio::post(io, [] {});
    asio::post(io, [] { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(RunEventLoop(io), std::runtime_error);
    // The loop goes on where it stopped, as after io.run().
    asio::post(io, [] {});
    RunEventLoop(io);
    EXPECT_TRUE(io.stopped());
  }
  if (BusyPollNanos() == 0) return;
  int calls = 0;
  EXPECT_TRUE(BusyPoll([&] { return ++calls == 1; }));
  EXPECT_EQ(1, calls);
}

TEST(BusyPollTest, OffOrEveryPlaceTakenParksWithoutLooking) {
  if (GetNumberOfUsableCpus() < 2) GTEST_SKIP() << "polling is off on one CPU";
  struct Case {
    const char* window;
    int places_taken;  // by other waiters; -1: all of them
    bool polls;
  };
  for (const Case& c : {Case{"0", 0, false}, Case{"-5", 0, false},
                        Case{"50", 0, true}, Case{"50", -1, false}}) {
    SCOPED_TRACE(std::string("window ") + c.window + ", places taken " +
                 std::to_string(c.places_taken));
    ScopedTunable window(kTunable, c.window);
    const int taken =
        c.places_taken < 0 ? GetNumberOfUsableCpus() / 2 : c.places_taken;
    std::vector<std::unique_ptr<busy_poll_internal::Place>> others;
    for (int i = 0; i < taken; ++i) {
      others.push_back(std::make_unique<busy_poll_internal::Place>());
      ASSERT_GT(others.back()->window_ns(), 0);
    }
    int calls = 0;
    EXPECT_EQ(c.polls, BusyPoll([&] { return ++calls == 3; }));
    EXPECT_EQ(c.polls ? 3 : 0, calls);
  }
}

// The window is timed on the cycle counter, whose rate is measured once:
// a poll that finds nothing gives up after its window, lengthened by the
// extra time asked for, and not much later, whether the window is a few
// microseconds or long enough to see on the steady clock.
TEST(BusyPollTest, GivesUpAfterItsWindowOnTheCycleCounter) {
  if (GetNumberOfUsableCpus() < 2) GTEST_SKIP() << "polling is off on one CPU";
  struct Case {
    const char* window_us;
    int64_t extra_ns;
    std::chrono::microseconds at_least;
  };
  const Case kCases[] = {
      {"4", 0, std::chrono::microseconds(4)},
      {"5000", 0, std::chrono::microseconds(5000)},
      {"4", 20'000'000, std::chrono::microseconds(20'004)},
  };
  // How long the poller spun is its thread's CPU time: a poller preempted
  // on a busy machine comes back late on the steady clock, but spends no
  // CPU while it is off, and a poll that missed its deadline would spin on.
  constexpr auto kSlack = std::chrono::milliseconds(5);
  // The cycle counter's rate is measured, to within a fraction of a
  // percent: a window on it may end that much short on the steady clock.
  auto measured = [](std::chrono::microseconds window) {
    return window - window / 100;
  };
  auto spun = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("window ") + c.window_us + " us, extra " +
                 std::to_string(c.extra_ns) + " ns");
    ScopedTunable window(kTunable, c.window_us);
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = spun();
    EXPECT_FALSE(BusyPoll([&] { return ++calls < 0; }, c.extra_ns));
    const auto cpu = spun() - cpu_start;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, measured(c.at_least));
    EXPECT_LT(cpu, c.at_least + c.at_least / 2 + kSlack);
    EXPECT_GE(calls, 1);
  }
}

TEST(BusyPollTest, TakesAPostThatArrivesWithinTheWindow) {
  if (GetNumberOfUsableCpus() < 2) GTEST_SKIP() << "polling is off on one CPU";
  // Long enough that the post always comes while the waiter polls.
  ScopedTunable window(kTunable, "600000000");
  Semaphore answer(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    answer.Post();
  });
  EXPECT_TRUE(BusyPoll([&] { return answer.TryWait(); }));
  poster.join();
  EXPECT_FALSE(answer.TryWait()) << "the post was seen but not taken";
}

// A waiter of a client that was never stopped may still be polling while
// the process exits and its static objects go: the window must still be
// readable then.
TEST(BusyPollDeathTest, WindowIsReadWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> asking{false};
        std::thread([&asking] {
          for (;;) {
            BusyPollNanos();
            asking.store(true, std::memory_order_relaxed);
          }
        }).detach();
        while (!asking.load(std::memory_order_relaxed)) {
          std::this_thread::yield();
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnelo::rpc
