// Copyright the libvarnelo authors.
//
// Named timers and the interface of the executor that fires them.
//
// A RegisteredTimer is owned through a shared pointer. It is unscheduled
// when made; scheduling arms it once, and a callback that wants to run
// again reschedules its own timer:
//
//   auto timer = std::make_shared<RegisteredTimer>(
//       "Pusher::Push", [this] { Push(); timer_->RescheduleWithDefaultJitter(
//                                    kPeriodMs); });
//   GetDefaultTimer()->ScheduleWithDefaultJitter(timer, kPeriodMs);
//   ...
//   timer->Cancel();  // waits for a running callback; none starts later
//
// The callback runs on the timer's executor, else on the wheel's pool
// "nbtimer" (non-blocking timers) or "timer", with the timer's mutex held
// and its due time cleared. From inside its own callback a timer may be
// rescheduled or cancelled (the calling thread already holds the mutex).
// A callback must not cancel another timer whose callback might cancel
// this one: each would wait for the other. The wheel holds the timer
// while its callback runs, so the owner may drop its pointer meanwhile.
// An exception that escapes a callback ends the process after the log
// line "Caught unhandled exception from timer: " and its text.
//
// Delays are milliseconds below one day and jitters from 0 to below one
// day: they may come from options and peers, so anything else throws
// VarneloException and leaves the timer as it was. A delay that is
// negative, or that jitter makes negative, fires at once; jitter never
// carries a delay to one day or more.

#ifndef VARNELO_TASKS_REGISTERED_TIMER_H_
#define VARNELO_TASKS_REGISTERED_TIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "base/thread_annotations.h"
#include "tasks/executor.h"
#include "threads/mutex.h"

namespace varnelo {

class RegisteredTimer;

constexpr int64_t kSecondsInMilliseconds = 1000;
constexpr int64_t kSecondsInDay = 24 * 3600;
constexpr int64_t kDefaultTimerJitterMs = 50;  // -25 .. +25 ms

// Thread-safety: every method may be called from any thread.
class TimerExecutor : public std::enable_shared_from_this<TimerExecutor> {
 public:
  virtual ~TimerExecutor() = default;

  // Fires the timer once, `call_after_ms` from now, replacing a pending
  // run. The delay must be below one day.
  virtual void Schedule(const std::shared_ptr<RegisteredTimer>& timer,
                        int64_t call_after_ms) = 0;
  // Schedule for a caller that holds a mutex which the timer's callback
  // takes. Schedule takes the timer's mutex, under which the callback
  // runs, so calling it there would order the caller's mutex before the
  // timer's while the callback orders them the other way round. Instead
  // the executor's own thread, holding no lock of the caller's, arms the
  // timer to fire `call_after_ms` after this call, unless the timer was
  // scheduled, cancelled or dropped (the request holds it weakly) in the
  // meantime; like Schedule, it replaces a pending run. So a timer made
  // under its owner's mutex is started by this one call, with no later
  // step to forget. Only the executor's own mutex is taken here; the delay
  // is checked here, as by Schedule.
  virtual void ScheduleAsync(const std::shared_ptr<RegisteredTimer>& timer,
                             int64_t call_after_ms) = 0;
  // After the delay - 25 + a uniform draw from 0 to 50 milliseconds.
  void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                 int64_t call_after_ms);
  // After the delay - jitter / 2 + a uniform draw from 0 to jitter,
  // both bounds included, from the timer's own generator.
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer,
                          int64_t call_after_ms, int64_t jitter_ms);
};

// The process-wide timer wheel, made and started on first use and kept
// until the process ends; never null.
TimerExecutor* GetDefaultTimer();

// Thread-safety: every method may be called from any thread; see the top
// of this file for calls from inside the callback.
class RegisteredTimer : public std::enable_shared_from_this<RegisteredTimer> {
 public:
  // `executor` (may be null) must outlive the timer.
  RegisteredTimer(std::string name, std::function<void()> callback,
                  Executor* executor = nullptr, bool non_blocking = false);
  RegisteredTimer(std::string name, std::function<void()> callback,
                  bool non_blocking)
      : RegisteredTimer(std::move(name), std::move(callback), nullptr,
                        non_blocking) {}
  ~RegisteredTimer();

  RegisteredTimer(const RegisteredTimer&) = delete;
  RegisteredTimer& operator=(const RegisteredTimer&) = delete;

  // Schedules the next run `call_after_ms` from now, on the wheel that
  // last scheduled the timer (the default one when that is gone).
  void Reschedule(int64_t call_after_ms);
  // As Reschedule after the delay - 25 + a uniform draw from 0 to 50 ms.
  void RescheduleWithDefaultJitter(int64_t call_after_ms);
  // Removes a pending run; waits for a running callback (unless called
  // from it). The timer stays usable.
  void Cancel();

  // The monotonic millisecond at which the timer fires; 0 when it is not
  // scheduled.
  int64_t due_ms() const;
  bool is_scheduled() const { return due_ms() != 0; }
  const std::string& name() const { return name_; }
  bool non_blocking() const { return non_blocking_; }

  // A uniform draw from 0 to `range` inclusive from the timer's generator.
  int64_t DrawJitter(int64_t range);

 private:
  friend class TimerWheelExecutor;

  // True while the calling thread runs this timer's callback, and so
  // holds mutex_ already; the public methods take mutex_ only otherwise.
  bool CalledFromOwnCallback() const;

  void CancelUnmutexed() REQUIRES(mutex_);
  int64_t DrawJitterUnmutexed(int64_t range) REQUIRES(mutex_);
  // Called by a wheel with mutex_ held. Returns the generation of the new
  // schedule.
  uint64_t SetDueUnmutexed(int64_t due_ms,
                           const std::weak_ptr<TimerExecutor>& wheel)
      REQUIRES(mutex_);
  // The wheel's task: runs the callback when `generation` is still the
  // timer's schedule.
  void RunIfDue(uint64_t generation) EXCLUDES(mutex_);

  const std::string name_;
  const std::function<void()> callback_;
  Executor* const executor_;
  const bool non_blocking_;

  mutable Mutex mutex_;
  int64_t due_ms_ GUARDED_BY(mutex_) = 0;
  std::mt19937 generator_ GUARDED_BY(mutex_);
  std::weak_ptr<TimerExecutor> wheel_ GUARDED_BY(mutex_);
  // Counts schedules and cancels; a queued run whose generation is not
  // the current one is stale. Written under mutex_, except by the atomic
  // increment of ScheduleAsync, which needs no lock; read by the wheel
  // without it to skip stale runs early.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_REGISTERED_TIMER_H_
