// Copyright the libvarnelo authors.

#include "tasks/timer_wheel_executor.h"

#include <algorithm>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {

int64_t MonotonicMillis() {
  const int64_t now = Clock::Get()->NowSteadyMillis();
  return now != 0 ? now : 1;
}

void TimerWheelExecutor::ClockWaker::OnClockChanged() {
  // Under the wheel's mutex, so that the loop is either before its reading
  // of the clock or already waiting: the wake-up is not lost.
  MutexLock lock(&wheel_->mutex_);
  wheel_->changed_.NotifyAll();
}

TimerWheelExecutor::TimerWheelExecutor(const std::string& pool_prefix)
    : timer_pool_(pool_prefix + "timer", kTimerThreads),
      non_blocking_pool_(pool_prefix + "nbtimer", kNonBlockingTimerThreads) {
  Clock::AddListener(&clock_waker_);
  timer_pool_.Add("TimerWheelExecutor::Loop", [this] { Loop(); });
}

TimerWheelExecutor::~TimerWheelExecutor() {
  Clock::RemoveListener(&clock_waker_);
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    changed_.NotifyAll();
    while (!loop_done_) changed_.Wait(&lock);
    heap_.clear();
    pending_starts_.clear();
  }
  // The pools' destructors run the callbacks already handed to them and
  // join the loop's thread.
}

void TimerWheelExecutor::Schedule(const std::shared_ptr<RegisteredTimer>& timer,
                                  int64_t call_after_ms) {
  VN_THROW_UNLESS(call_after_ms < kSecondsInDay * kSecondsInMilliseconds,
                  "Timer " << timer->name() << ": delay of " << call_after_ms
                           << " ms is not below one day");
  if (call_after_ms < 0) call_after_ms = 0;
  // The timer's mutex orders concurrent schedules and cancels of one
  // timer; a callback that reschedules its own timer holds it already.
  if (timer->CalledFromOwnCallback()) {
    timer->mutex_.AssertHeld();
    ScheduleAtUnmutexed(timer, MonotonicMillis() + call_after_ms);
    return;
  }
  MutexLock lock(&timer->mutex_);
  ScheduleAtUnmutexed(timer, MonotonicMillis() + call_after_ms);
}

void TimerWheelExecutor::ScheduleAsync(
    const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) {
  VN_THROW_UNLESS(call_after_ms < kSecondsInDay * kSecondsInMilliseconds,
                  "Timer " << timer->name() << ": delay of " << call_after_ms
                           << " ms is not below one day");
  if (call_after_ms < 0) call_after_ms = 0;
  // A new generation without the timer's mutex: the run the timer had
  // pending, and any start asked for before, are replaced by this one, and
  // a schedule or cancel of the owner's after this call replaces it in
  // turn. The due time counts from now, not from when the loop gets to it,
  // so that a moved FakeClock finds it due as if Schedule had been called.
  PendingStart start{
      MonotonicMillis() + call_after_ms,
      timer->generation_.fetch_add(1, std::memory_order_acq_rel) + 1, timer};
  MutexLock lock(&mutex_);
  if (stopping_) return;
  pending_starts_.push_back(std::move(start));
  changed_.NotifyAll();
}

void TimerWheelExecutor::StartPending(const PendingStart& start) {
  std::shared_ptr<RegisteredTimer> timer = start.timer.lock();
  if (!timer) return;
  MutexLock lock(&timer->mutex_);
  if (timer->generation_.load(std::memory_order_acquire) != start.generation) {
    return;  // scheduled, cancelled or asked for again since
  }
  ScheduleAtUnmutexed(timer, start.due_ms);
}

void TimerWheelExecutor::ScheduleAtUnmutexed(
    const std::shared_ptr<RegisteredTimer>& timer, int64_t due_ms) {
  Entry entry{};
  entry.due_ms = due_ms;
  entry.generation = timer->SetDueUnmutexed(entry.due_ms, weak_from_this());
  entry.timer = timer;
  MutexLock lock(&mutex_);
  if (stopping_) return;
  entry.sequence = next_sequence_++;
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst());
  changed_.NotifyAll();
}

std::vector<TimerWheelExecutor::TimerStatus>
TimerWheelExecutor::ListScheduledTimers() const {
  std::vector<Entry> entries;
  {
    MutexLock lock(&mutex_);
    entries = heap_;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return LaterFirst()(b, a); });
  std::vector<TimerStatus> statuses;
  for (const Entry& entry : entries) {
    std::shared_ptr<RegisteredTimer> timer = entry.timer.lock();
    if (!timer || timer->generation_.load(std::memory_order_acquire) !=
                      entry.generation) {
      continue;
    }
    statuses.push_back({timer->name(), entry.due_ms, timer->non_blocking()});
  }
  return statuses;
}

void TimerWheelExecutor::Loop() {
  std::vector<Entry> due;
  MutexLock lock(&mutex_);
  while (!stopping_) {
    if (!pending_starts_.empty()) {
      // Arming takes each timer's mutex, which comes before the wheel's.
      std::vector<PendingStart> starts;
      starts.swap(pending_starts_);
      lock.Unlock();
      for (const PendingStart& start : starts) StartPending(start);
      lock.Lock();
      continue;
    }
    int64_t now = MonotonicMillis();
    while (!heap_.empty() && heap_.front().due_ms <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), LaterFirst());
      due.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    if (!due.empty()) {
      // Handing out takes no timer's mutex, but the pools' own locks:
      // not under the wheel's mutex.
      lock.Unlock();
      for (const Entry& entry : due) Dispatch(entry);
      due.clear();
      lock.Lock();
      continue;
    }
    if (heap_.empty()) {
      changed_.Wait(&lock);
    } else {
      int64_t sleep_ms;
      if (__builtin_sub_overflow(heap_.front().due_ms, now, &sleep_ms) ||
          sleep_ms > kMaxSleepMs) {
        sleep_ms = kMaxSleepMs;
      }
      changed_.WaitForMilliseconds(&lock, sleep_ms);
    }
  }
  loop_done_ = true;
  changed_.NotifyAll();
}

void TimerWheelExecutor::Dispatch(const Entry& entry) {
  std::shared_ptr<RegisteredTimer> timer = entry.timer.lock();
  if (!timer ||
      timer->generation_.load(std::memory_order_acquire) != entry.generation) {
    return;  // gone, cancelled or rescheduled
  }
  Executor* executor = timer->executor_;
  if (executor == nullptr) {
    executor = timer->non_blocking_ ? &non_blocking_pool_ : &timer_pool_;
  }
  uint64_t generation = entry.generation;
  const std::string name = timer->name();
  // The task holds the timer, so that it lives while its callback runs, and
  // only the task: a reference left on this thread could outlive the run,
  // and an owner that dropped its timer would see it linger.
  executor->Add(name, [timer = std::move(timer), generation] {
    timer->RunIfDue(generation);
  });
}

TimerExecutor* GetDefaultTimer() {
  // Never freed: timers fire until the process ends.
  static NoDestructor<TimerWheelExecutor> wheel;
  return wheel.get();
}

}  // namespace varnelo
