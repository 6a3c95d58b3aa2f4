// Copyright the libvarnelo authors.
//
// The timer executor of the process: keeps the scheduled timers ordered
// by due time and hands each due timer to the pool that runs its callback.
//
// Timers are kept in a binary heap of due times with millisecond
// resolution, so jitters of a few milliseconds and sub-second periods are
// honoured (a wheel of one-second ticks would round them away). The loop
// runs as a task on the wheel's pool "timer"; callbacks run on the timer's
// executor, "nbtimer" or "timer" (see registered_timer.h).
//
// Due times are readings of the installed clock (Clock::Get()). The loop
// sleeps on the operating system's monotonic clock until the next one is
// due and listens to the clock, so that a jump of a FakeClock wakes it:
// tests move the time instead of sleeping.
//
// Thread-safety: every method may be called from any thread. Lock order:
// a timer's mutex, then the wheel's mutex; the wheel never takes a
// timer's mutex, nor any other lock, while it holds its own. That is what
// lets ScheduleAsync be called under any lock: it takes the wheel's mutex
// alone and leaves the timer's to the loop's thread.

#ifndef VARNELO_TASKS_TIMER_WHEEL_EXECUTOR_H_
#define VARNELO_TASKS_TIMER_WHEEL_EXECUTOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "tasks/registered_timer.h"
#include "tasks/thread_pool_executor.h"
#include "threads/mutex.h"
#include "time/clock.h"

namespace varnelo {

// NowSteadyMillis() of the installed clock, but never 0 (the due time of
// an unscheduled timer).
int64_t MonotonicMillis();

class TimerWheelExecutor : public TimerExecutor {
 public:
  static constexpr int kTimerThreads = 4;  // one of them runs the loop
  static constexpr int kNonBlockingTimerThreads = 2;

  // Starts the pools (named `pool_prefix` + "timer" and + "nbtimer") and
  // the loop. Own it through a shared pointer so that its timers find it
  // again when they reschedule themselves.
  explicit TimerWheelExecutor(const std::string& pool_prefix = "");
  // Stops the loop, drops the pending schedules and finishes the
  // callbacks already handed to the pools.
  ~TimerWheelExecutor() override;

  TimerWheelExecutor(const TimerWheelExecutor&) = delete;
  TimerWheelExecutor& operator=(const TimerWheelExecutor&) = delete;

  void Schedule(const std::shared_ptr<RegisteredTimer>& timer,
                int64_t call_after_ms) override EXCLUDES(mutex_);
  void ScheduleAsync(const std::shared_ptr<RegisteredTimer>& timer,
                     int64_t call_after_ms) override EXCLUDES(mutex_);

  struct TimerStatus {
    std::string name;
    int64_t due_ms = 0;  // monotonic milliseconds
    bool non_blocking = false;
  };
  // The pending timers in due order, for the timers page.
  std::vector<TimerStatus> ListScheduledTimers() const EXCLUDES(mutex_);

 private:
  struct Entry {
    int64_t due_ms;
    uint64_t sequence;  // timers due at the same time go in schedule order
    uint64_t generation;
    std::weak_ptr<RegisteredTimer> timer;
  };
  // A ScheduleAsync request, armed by the loop's thread.
  struct PendingStart {
    int64_t due_ms;
    uint64_t generation;  // the timer's when it was asked for
    std::weak_ptr<RegisteredTimer> timer;
  };
  struct LaterFirst {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due_ms != b.due_ms ? a.due_ms > b.due_ms
                                  : a.sequence > b.sequence;
    }
  };
  // Wakes the loop when the clock's readings jump.
  class ClockWaker : public Clock::Listener {
   public:
    explicit ClockWaker(TimerWheelExecutor* wheel) : wheel_(wheel) {}
    void OnClockChanged() override;

   private:
    TimerWheelExecutor* const wheel_;
  };
  // The longest sleep of the loop: readings that never come from the
  // kernel (a FakeClock far ahead of it) must not make a deadline that
  // overflows.
  static constexpr int64_t kMaxSleepMs = 3600 * 1000;

  // Enters the timer's new due time in the heap (the wheel's mutex is
  // taken inside the timer's).
  void ScheduleAtUnmutexed(const std::shared_ptr<RegisteredTimer>& timer,
                           int64_t due_ms) REQUIRES(timer->mutex_)
      EXCLUDES(mutex_);
  // Arms the timer of `start` unless it was scheduled, cancelled or
  // dropped since the request. Waits for a callback of that timer which
  // is running; requests are for timers that do not run yet.
  void StartPending(const PendingStart& start) EXCLUDES(mutex_);
  void Loop() EXCLUDES(mutex_);
  void Dispatch(const Entry& entry);

  mutable Mutex mutex_;
  ConditionVariable changed_;
  std::vector<Entry> heap_ GUARDED_BY(mutex_);  // std::push_heap order
  std::vector<PendingStart> pending_starts_ GUARDED_BY(mutex_);
  uint64_t next_sequence_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool loop_done_ GUARDED_BY(mutex_) = false;
  ClockWaker clock_waker_{this};

  // Last, so that they are joined before the state above goes.
  ThreadPoolExecutor timer_pool_;
  ThreadPoolExecutor non_blocking_pool_;
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_TIMER_WHEEL_EXECUTOR_H_
