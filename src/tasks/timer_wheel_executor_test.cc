// Copyright the libvarnelo authors.
//
// The wheel runs on a FakeClock: tests move the time and wait for what is
// due, so no test depends on how fast the machine is.

#include "tasks/timer_wheel_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

constexpr int64_t kStartMs = 1000000;
constexpr int64_t kHourMs = 3600 * 1000;
// How long a test waits for what must happen; only a hang uses it up.
constexpr std::chrono::seconds kPatience(60);

// Installs a FakeClock at `now_ms` for the scope.
class FakeClockScope {
 public:
  explicit FakeClockScope(int64_t now_ms) {
    FakeClock::Install();
    FakeClock::SetNowMillis(now_ms);
  }
  ~FakeClockScope() { FakeClock::Shutdown(); }
};

// Counts callback runs; a test waits until the count reaches a value.
class RunCounter {
 public:
  void Add() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    ++runs_;
    changed_.NotifyAll();
  }
  int runs() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return runs_;
  }
  // Whether the count reached `count` in time.
  bool WaitFor(int count) EXCLUDES(mutex_) {
    const auto deadline = ConditionVariable::MonotonicClock::now() + kPatience;
    MutexLock lock(&mutex_);
    while (runs_ < count) {
      if (!changed_.WaitUntil(&lock, deadline)) return runs_ >= count;
    }
    return true;
  }

 private:
  mutable Mutex mutex_;
  ConditionVariable changed_;
  int runs_ GUARDED_BY(mutex_) = 0;
};

// A wheel on a FakeClock set to kStartMs. The timers made by Timer() run
// on one serial executor, so that once a marker timer has run, every
// timer due before it has run too (RunUntil).
class TimerWheelTest : public ::testing::Test {
 protected:
  std::shared_ptr<RegisteredTimer> Timer(const std::string& name,
                                         std::function<void()> callback) {
    return std::make_shared<RegisteredTimer>(name, std::move(callback),
                                             &serial_);
  }

  // Sets the time to `now_ms` and returns once every timer then due has
  // run: a marker due now goes after them and is waited for.
  void RunUntil(int64_t now_ms) {
    FakeClock::SetNowMillis(now_ms);
    auto marker = Timer("Test::Marker", [this] { markers_.Add(); });
    wheel_->Schedule(marker, 0);
    ASSERT_TRUE(markers_.WaitFor(++markers_scheduled_));
  }

  FakeClockScope clock_{kStartMs};
  RunCounter counter_;
  RunCounter markers_;
  int markers_scheduled_ = 0;
  std::atomic<int64_t> fired_at_{0};
  ThreadPoolExecutor serial_{"test_serial", 1};
  std::shared_ptr<TimerWheelExecutor> wheel_ =
      std::make_shared<TimerWheelExecutor>("test_");
};

TEST_F(TimerWheelTest, FiresOnceAtItsDueTimeAndNotBefore) {
  auto timer = Timer("Test::Once", [this] {
    fired_at_ = Clock::Get()->NowSteadyMillis();
    counter_.Add();
  });
  EXPECT_FALSE(timer->is_scheduled());
  wheel_->Schedule(timer, kHourMs);
  EXPECT_EQ(kStartMs + kHourMs, timer->due_ms());
  std::vector<TimerWheelExecutor::TimerStatus> listed =
      wheel_->ListScheduledTimers();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ("Test::Once", listed[0].name);
  EXPECT_EQ(kStartMs + kHourMs, listed[0].due_ms);

  RunUntil(kStartMs + kHourMs - 1);
  EXPECT_EQ(0, counter_.runs());
  EXPECT_TRUE(timer->is_scheduled());

  // The wheel sleeps until the kernel's clock reaches the due time unless
  // the jump of the fake time wakes it.
  FakeClock::SetNowMillis(kStartMs + kHourMs);
  ASSERT_TRUE(counter_.WaitFor(1));
  EXPECT_EQ(kStartMs + kHourMs, fired_at_);

  RunUntil(kStartMs + 2 * kHourMs);
  EXPECT_EQ(1, counter_.runs());
  EXPECT_FALSE(timer->is_scheduled());
  EXPECT_TRUE(wheel_->ListScheduledTimers().empty());
}

TEST_F(TimerWheelTest, TimersDueTogetherRunInTheOrderTheyWereScheduled) {
  std::vector<int> order;  // written by the serial executor only
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  for (int i = 0; i < 5; ++i) {
    timers.push_back(Timer("Test::Order", [&order, i] { order.push_back(i); }));
  }
  wheel_->Schedule(timers[3], 20);
  wheel_->Schedule(timers[0], 10);
  wheel_->Schedule(timers[4], 20);
  wheel_->Schedule(timers[1], 10);
  wheel_->Schedule(timers[2], 10);
  RunUntil(kStartMs + 20);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

// 0 is the due time of an unscheduled timer, whose run is skipped: a
// timer due at the clock's time 0 must still run.
TEST_F(TimerWheelTest, AScheduleAtTimeZeroRuns) {
  FakeClock::SetNowMillis(0);
  auto timer = Timer("Test::AtZero", [this] { counter_.Add(); });
  wheel_->Schedule(timer, 0);
  EXPECT_TRUE(counter_.WaitFor(1));
}

TEST_F(TimerWheelTest, JitterStaysWithinItsBounds) {
  auto timer = Timer("Test::Jitter", [this] { counter_.Add(); });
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
  struct Case {
    int64_t delay_ms;
    int64_t jitter_ms;
    int64_t earliest_ms;
    int64_t latest_ms;
  };
  const Case cases[] = {
      {1000, kDefaultTimerJitterMs, 975, 1025},
      {200, 11, 195, 206},  // odd: -5 .. +6
      {30, 60, 0, 60},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 100; ++i) {
      wheel_->ScheduleWithJitter(timer, c.delay_ms, c.jitter_ms);
      const int64_t due_ms = timer->due_ms();
      if (due_ms == 0) continue;  // due now, and already run
      const int64_t due = due_ms - kStartMs;
      ASSERT_GE(due, c.earliest_ms) << c.delay_ms << " " << c.jitter_ms;
      ASSERT_LE(due, c.latest_ms) << c.delay_ms << " " << c.jitter_ms;
    }
  }
  wheel_->ScheduleWithDefaultJitter(timer, 1000);
  EXPECT_GE(timer->due_ms(), kStartMs + 975);
  EXPECT_LE(timer->due_ms(), kStartMs + 1025);
  timer->Cancel();
  EXPECT_FALSE(timer->is_scheduled());
  EXPECT_TRUE(wheel_->ListScheduledTimers().empty());
}

// Delays and jitters may come from options and peers: a bad one is an
// error for the caller, and the timer keeps the schedule it had.
TEST_F(TimerWheelTest, BadDelaysAndJittersThrowAndLeaveTheTimerAsItWas) {
  constexpr int64_t kDayMs = 24 * 3600 * 1000;
  auto timer = Timer("Test::Bad", [this] { counter_.Add(); });
  wheel_->Schedule(timer, 100);
  const int64_t due = timer->due_ms();
  ASSERT_EQ(kStartMs + 100, due);

  using Call = std::function<void(int64_t)>;
  const struct {
    const char* how;
    Call call;
  } delay_calls[] = {
      {"Schedule", [&](int64_t ms) { wheel_->Schedule(timer, ms); }},
      {"ScheduleAsync", [&](int64_t ms) { wheel_->ScheduleAsync(timer, ms); }},
      {"ScheduleWithDefaultJitter",
       [&](int64_t ms) { wheel_->ScheduleWithDefaultJitter(timer, ms); }},
      {"ScheduleWithJitter",
       [&](int64_t ms) { wheel_->ScheduleWithJitter(timer, ms, 10); }},
      {"Reschedule", [&](int64_t ms) { timer->Reschedule(ms); }},
      {"RescheduleWithDefaultJitter",
       [&](int64_t ms) { timer->RescheduleWithDefaultJitter(ms); }},
  };
  for (const auto& c : delay_calls) {
    for (int64_t bad : {kDayMs, kDayMs + 1, INT64_MAX}) {
      EXPECT_THROW(c.call(bad), VarneloException) << c.how << " " << bad;
      EXPECT_EQ(due, timer->due_ms()) << c.how << " " << bad;
    }
  }
  for (int64_t bad : {int64_t{-1}, INT64_MIN, kDayMs, INT64_MAX}) {
    EXPECT_THROW(wheel_->ScheduleWithJitter(timer, 100, bad), VarneloException)
        << bad;
    EXPECT_EQ(due, timer->due_ms()) << bad;
  }

  // The largest of each is fine, and jitter never carries a delay to a
  // day; any negative delay fires at once.
  wheel_->Schedule(timer, kDayMs - 1);
  EXPECT_EQ(kStartMs + kDayMs - 1, timer->due_ms());
  wheel_->ScheduleWithJitter(timer, kDayMs - 1, kDayMs - 1);
  EXPECT_LE(timer->due_ms(), kStartMs + kDayMs - 1);
  wheel_->ScheduleWithJitter(timer, INT64_MIN, kDayMs - 1);
  EXPECT_LE(timer->due_ms(), kStartMs + kDayMs / 2);
  wheel_->Schedule(timer, INT64_MIN);
  EXPECT_TRUE(counter_.WaitFor(1));
}

TEST_F(TimerWheelTest, EscapingExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto timer =
            Timer("Test::Throw", [] { throw std::runtime_error("bad"); });
        wheel_->Schedule(timer, 0);
        std::promise<void> never;
        never.get_future().wait_for(kPatience);
      },
      "Caught unhandled exception from timer: bad");
}

// A periodic timer reschedules itself from its callback and finally
// cancels itself there, all while holding its own mutex.
TEST_F(TimerWheelTest, ThreadedCallbackReschedulesAndCancelsItself) {
  std::shared_ptr<RegisteredTimer> timer;
  std::weak_ptr<RegisteredTimer> weak;
  std::atomic<int> runs{0};
  timer = Timer("Test::Periodic", [&] {
    auto self = weak.lock();
    if (++runs < 5) {
      self->RescheduleWithDefaultJitter(30);  // -> 5 .. 55 ms
    } else {
      self->Reschedule(10);
      self->Cancel();
    }
    counter_.Add();
  });
  weak = timer;
  wheel_->Schedule(timer, 1);
  int64_t now = kStartMs;
  for (int run = 1; run <= 5; ++run) {
    now += 60;
    FakeClock::SetNowMillis(now);
    ASSERT_TRUE(counter_.WaitFor(run)) << run;
  }
  RunUntil(now + 1000);
  EXPECT_EQ(5, counter_.runs());
  EXPECT_FALSE(timer->is_scheduled());
}

// Cancel races callbacks that are due right now: once Cancel returns, the
// callback is not running and does not start again.
TEST_F(TimerWheelTest, ConcurrentCancelWaitsForARunningCallback) {
  std::atomic<bool> in_callback{false};
  std::atomic<bool> cancelled{false};
  std::atomic<int> late_runs{0};
  auto timer = Timer("Test::Race", [&] {
    in_callback = true;
    if (cancelled) ++late_runs;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    in_callback = false;
  });
  int64_t now = kStartMs;
  for (int round = 0; round < 200; ++round) {
    cancelled = false;
    const int64_t delay = round % 3;
    wheel_->Schedule(timer, delay);
    if (delay > 0) FakeClock::SetNowMillis(now += delay);
    if (round % 2 == 0) std::this_thread::yield();
    timer->Cancel();
    cancelled = true;
    EXPECT_FALSE(in_callback);
  }
  RunUntil(now + 10);
  EXPECT_EQ(0, late_runs);
}

// The owner lets go of its timer while the callback runs; the wheel keeps
// it alive until the callback is done.
TEST_F(TimerWheelTest, ThreadedOwnerDropsTimerDuringItsCallback) {
  std::promise<void> started;
  std::future<void> has_started = started.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto timer = Timer("Test::Dropped", [&started, released] {
    started.set_value();
    released.wait();
  });
  std::weak_ptr<RegisteredTimer> weak = timer;
  wheel_->Schedule(timer, 0);
  ASSERT_EQ(std::future_status::ready, has_started.wait_for(kPatience));
  timer.reset();
  EXPECT_FALSE(weak.expired());
  release.set_value();
  serial_.WaitUntilIdle();  // the task and what it held are gone
  EXPECT_TRUE(weak.expired());
}

// An asynchronous start counts its delay from the request, not from when
// the loop's thread arms the timer: the fake time moves at once here.
TEST_F(TimerWheelTest, ScheduleAsyncArmsTheTimerFromTheRequestTime) {
  auto timer = Timer("Test::Async", [this] {
    fired_at_ = Clock::Get()->NowSteadyMillis();
    counter_.Add();
  });
  wheel_->ScheduleAsync(timer, kHourMs);
  RunUntil(kStartMs + kHourMs - 1);
  EXPECT_EQ(kStartMs + kHourMs, timer->due_ms());
  EXPECT_EQ(0, counter_.runs());
  FakeClock::SetNowMillis(kStartMs + kHourMs);
  ASSERT_TRUE(counter_.WaitFor(1));
  EXPECT_EQ(kStartMs + kHourMs, fired_at_);
}

// Whatever the owner does to the timer after asking for the start wins,
// whether the loop's thread armed it before or not; a dropped timer is
// simply not started.
TEST_F(TimerWheelTest, ScheduleAsyncYieldsToTheOwnersLaterCalls) {
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<RegisteredTimer>&)> then;
    int64_t due_ms;  // 0: not scheduled
  };
  const Case cases[] = {
      {"nothing", [](const auto&) {}, kStartMs + 100},
      {"Cancel", [](const auto& timer) { timer->Cancel(); }, 0},
      {"Schedule", [this](const auto& timer) { wheel_->Schedule(timer, 500); },
       kStartMs + 500},
      {"ScheduleAsync",
       [this](const auto& timer) { wheel_->ScheduleAsync(timer, 300); },
       kStartMs + 300},
  };
  for (const Case& c : cases) {
    auto timer = Timer("Test::Owner", [this] { counter_.Add(); });
    wheel_->ScheduleAsync(timer, 100);
    c.then(timer);
    RunUntil(kStartMs);  // every start asked for so far is handled
    EXPECT_EQ(c.due_ms, timer->due_ms()) << c.what;
    timer->Cancel();
  }
  auto dropped = Timer("Test::Dropped", [this] { counter_.Add(); });
  wheel_->ScheduleAsync(dropped, 100);
  dropped.reset();
  RunUntil(kStartMs + 1000);
  EXPECT_EQ(0, counter_.runs());
}

// The reason for ScheduleAsync: owners make their timers under a mutex
// that the callbacks take, and the callback runs under the timer's mutex.
// Scheduling there with Schedule is a lock-order inversion (TSan reports
// it); the asynchronous start is not.
TEST_F(TimerWheelTest, ThreadedStartsUnderTheMutexTheCallbacksTake) {
  constexpr int kOwners = 4;
  constexpr int kTimersEach = 50;
  Mutex owner_mutex;
  std::vector<std::shared_ptr<RegisteredTimer>> timers;  // under owner_mutex
  std::vector<std::thread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&] {
      for (int i = 0; i < kTimersEach; ++i) {
        MutexLock lock(&owner_mutex);
        auto timer = std::make_shared<RegisteredTimer>("Test::Owned", [&] {
          { MutexLock owner_lock(&owner_mutex); }
          // Counted once the lock is let go: the test's end destroys
          // the mutex as soon as the last run is counted.
          counter_.Add();
        });
        timers.push_back(timer);
        wheel_->ScheduleAsync(timer, i % 2);
      }
    });
  }
  for (std::thread& owner : owners) owner.join();
  FakeClock::SetNowMillis(kStartMs + 1);
  EXPECT_TRUE(counter_.WaitFor(kOwners * kTimersEach));
}

// The clock is replaced again and again while the wheel's loop, the
// timer's callbacks and the pools read it: a replaced clock stays
// readable (ASan and TSan watch the readers).
TEST(TimerWheelStressTest, ClockReplacedWhileTheWheelReadsIt) {
  auto wheel = std::make_shared<TimerWheelExecutor>("swap_");
  std::weak_ptr<RegisteredTimer> weak;
  auto timer = std::make_shared<RegisteredTimer>("Test::Busy", [&weak] {
    if (auto self = weak.lock()) self->Reschedule(0);
  });
  weak = timer;
  wheel->Schedule(timer, 0);
  for (int round = 0; round < 500; ++round) {
    FakeClock::Install();
    FakeClock::SetNowMillis(round);
    FakeClock::Shutdown();
  }
  timer->Cancel();
  EXPECT_FALSE(timer->is_scheduled());
}

// A wheel that goes away with timers pending and callbacks queued neither
// crashes nor fires the pending ones later.
TEST(TimerWheelStressTest, DestructionWithCallbacksPending) {
  FakeClockScope clock(kStartMs);
  RunCounter counter;
  std::vector<std::shared_ptr<RegisteredTimer>> timers;
  for (int i = 0; i < 50; ++i) {
    timers.push_back(std::make_shared<RegisteredTimer>(
        "Test::Pending", [&counter] { counter.Add(); }, i % 2 == 0));
  }
  {
    auto wheel = std::make_shared<TimerWheelExecutor>("gone_");
    for (size_t i = 0; i < timers.size(); ++i) {
      wheel->Schedule(timers[i], i < 25 ? 0 : 60000);
    }
  }
  // The wheel's pools are joined: whatever ran, ran before this line.
  const int after_destruction = counter.runs();
  EXPECT_LE(after_destruction, 25);
  // The timers are usable on another wheel.
  auto wheel = std::make_shared<TimerWheelExecutor>("next_");
  FakeClock::SetNowMillis(kStartMs + 60000);
  for (auto& timer : timers) wheel->Schedule(timer, 0);
  EXPECT_TRUE(counter.WaitFor(after_destruction + 50));
  for (auto& timer : timers) EXPECT_FALSE(timer->is_scheduled());
}

TEST(DefaultTimerTest, IsOneProcessWideWheel) {
  FakeClockScope clock(kStartMs);
  TimerExecutor* timer = GetDefaultTimer();
  ASSERT_NE(nullptr, timer);
  EXPECT_EQ(timer, GetDefaultTimer());
  ReferenceCount pending;
  pending.Increase();
  auto registered = std::make_shared<RegisteredTimer>(
      "Test::Default", [&pending] { pending.Decrease(); });
  timer->Schedule(registered, 5);
  FakeClock::SetNowMillis(kStartMs + 5);
  EXPECT_TRUE(pending.WaitForNoReferencesForMilliseconds(60000));
}

}  // namespace
}  // namespace varnelo
