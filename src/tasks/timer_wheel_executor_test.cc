// Copyright the libvarnelo authors.

#include "tasks/timer_wheel_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "threads/reference_count.h"

namespace varnelo {
namespace {

using std::chrono::milliseconds;

// Waits (polling) up to two seconds for `condition`.
template <typename F>
bool Eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class TimerWheelTest : public ::testing::Test {
 protected:
  std::shared_ptr<TimerWheelExecutor> wheel_ =
      std::make_shared<TimerWheelExecutor>("test_");
};

TEST_F(TimerWheelTest, FiresOnceAfterTheDelayWithMillisecondResolution) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> fired_at{0};
  auto timer = std::make_shared<RegisteredTimer>("Test::Once", [&] {
    fired_at = MonotonicMillis();
    ++runs;
  });
  EXPECT_FALSE(timer->is_scheduled());
  int64_t start = MonotonicMillis();
  wheel_->Schedule(timer, 30);
  EXPECT_GE(timer->due_ms(), start + 30);
  ASSERT_EQ(1u, wheel_->ListScheduledTimers().size());
  EXPECT_EQ("Test::Once", wheel_->ListScheduledTimers()[0].name);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  EXPECT_GE(fired_at - start, 30);
  EXPECT_LT(fired_at - start, 500);
  std::this_thread::sleep_for(milliseconds(40));
  EXPECT_EQ(1, runs);
  EXPECT_FALSE(timer->is_scheduled());
  EXPECT_TRUE(wheel_->ListScheduledTimers().empty());
}

TEST_F(TimerWheelTest, JitterStaysWithinItsBounds) {
  auto timer = std::make_shared<RegisteredTimer>("Test::Jitter", [] {});
  bool saw_low = false;
  bool saw_high = false;
  for (int i = 0; i < 2000; ++i) {
    int64_t draw = timer->DrawJitter(50);
    ASSERT_GE(draw, 0);
    ASSERT_LE(draw, 50);
    saw_low |= draw == 0;
    saw_high |= draw == 50;
  }
  EXPECT_TRUE(saw_low && saw_high);  // both bounds are included
  int64_t start = MonotonicMillis();
  wheel_->ScheduleWithDefaultJitter(timer, 1000);
  int64_t due = timer->due_ms();
  EXPECT_GE(due, start + 975);
  EXPECT_LE(due, MonotonicMillis() + 1025);
  wheel_->ScheduleWithJitter(timer, 200, 11);  // -5 .. +6
  due = timer->due_ms();
  EXPECT_GE(due, start + 195);
  EXPECT_LE(due, MonotonicMillis() + 206);
  timer->Cancel();
  EXPECT_FALSE(timer->is_scheduled());
  EXPECT_TRUE(wheel_->ListScheduledTimers().empty());
}

TEST_F(TimerWheelTest, DelayOfADayEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto timer = std::make_shared<RegisteredTimer>("Test::Far", [] {});
  EXPECT_DEATH(wheel_->Schedule(timer, 24 * 3600 * 1000),
               "call_after_ms < kSecondsInDay");
}

TEST_F(TimerWheelTest, EscapingExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto timer = std::make_shared<RegisteredTimer>(
            "Test::Throw", [] { throw std::runtime_error("bad"); });
        wheel_->Schedule(timer, 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
      },
      "Caught unhandled exception from timer: bad");
}

// A periodic timer reschedules itself from its callback and finally
// cancels itself there, all while holding its own mutex.
TEST_F(TimerWheelTest, ThreadedCallbackReschedulesAndCancelsItself) {
  std::atomic<int> runs{0};
  std::shared_ptr<RegisteredTimer> timer;
  std::weak_ptr<RegisteredTimer> weak;
  timer = std::make_shared<RegisteredTimer>("Test::Periodic", [&] {
    auto self = weak.lock();
    if (++runs < 5) {
      self->RescheduleWithDefaultJitter(30);  // -> 5 .. 55 ms
    } else {
      self->Reschedule(10);
      self->Cancel();
    }
  });
  weak = timer;
  wheel_->Schedule(timer, 1);
  ASSERT_TRUE(Eventually([&] { return runs == 5; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(5, runs);
  EXPECT_FALSE(timer->is_scheduled());
}

// Cancel races callbacks that are due right now: once Cancel returns, the
// callback is not running and does not start again.
TEST_F(TimerWheelTest, ConcurrentCancelWaitsForARunningCallback) {
  std::atomic<bool> in_callback{false};
  std::atomic<bool> cancelled{false};
  std::atomic<int> late_runs{0};
  auto timer = std::make_shared<RegisteredTimer>("Test::Race", [&] {
    in_callback = true;
    if (cancelled) ++late_runs;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    in_callback = false;
  });
  for (int round = 0; round < 200; ++round) {
    cancelled = false;
    wheel_->Schedule(timer, round % 3);
    if (round % 2 == 0) std::this_thread::sleep_for(milliseconds(1));
    timer->Cancel();
    cancelled = true;
    EXPECT_FALSE(in_callback);
  }
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(0, late_runs);
}

// The owner lets go of its timer while the callback runs; the wheel keeps
// it alive until the callback is done.
TEST_F(TimerWheelTest, ThreadedOwnerDropsTimerDuringItsCallback) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto timer = std::make_shared<RegisteredTimer>("Test::Dropped", [&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::weak_ptr<RegisteredTimer> weak = timer;
  wheel_->Schedule(timer, 0);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  timer.reset();
  EXPECT_FALSE(weak.expired());
  release = true;
  ASSERT_TRUE(Eventually([&] { return finished && weak.expired(); }));
}

// A wheel that goes away with timers pending and callbacks queued neither
// crashes nor fires the pending ones later.
TEST(TimerWheelStressTest, DestructionWithCallbacksPending) {
  std::atomic<int> runs{0};
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  for (int i = 0; i < 50; ++i) {
    timers.push_back(std::make_shared<RegisteredTimer>(
        "Test::Pending", [&runs] { ++runs; }, i % 2 == 0));
  }
  {
    auto wheel = std::make_shared<TimerWheelExecutor>("gone_");
    for (size_t i = 0; i < timers.size(); ++i) {
      wheel->Schedule(timers[i], i < 25 ? 0 : 60000);
    }
  }
  int after_destruction = runs;
  EXPECT_LE(after_destruction, 25);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(after_destruction, runs);
  // The timers are usable on another wheel.
  auto wheel = std::make_shared<TimerWheelExecutor>("next_");
  runs = 0;
  for (auto& timer : timers) wheel->Schedule(timer, 0);
  EXPECT_TRUE(Eventually([&] { return runs == 50; }));
}

TEST(DefaultTimerTest, IsOneProcessWideWheel) {
  TimerExecutor* timer = GetDefaultTimer();
  ASSERT_NE(nullptr, timer);
  EXPECT_EQ(timer, GetDefaultTimer());
  ReferenceCount pending;
  pending.Increase();
  auto registered = std::make_shared<RegisteredTimer>(
      "Test::Default", [&pending] { pending.Decrease(); });
  timer->Schedule(registered, 5);
  EXPECT_TRUE(pending.WaitForNoReferencesForMilliseconds(2000));
}

}  // namespace
}  // namespace varnelo
