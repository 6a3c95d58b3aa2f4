// Copyright the libvarnelo authors.

#include "tasks/registered_timer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "tasks/thread_pool_executor.h"

namespace varnelo {

namespace {
// The timer whose callback the calling thread runs (with its mutex held).
thread_local const RegisteredTimer* running_timer = nullptr;

constexpr int64_t kDayMs = kSecondsInDay * kSecondsInMilliseconds;

// A delay spread over [call_after_ms - jitter_ms / 2, call_after_ms +
// jitter_ms / 2], never below zero nor up to a day. Both bounds are
// checked first, so that the sum cannot overflow.
int64_t JitteredDelay(RegisteredTimer* timer, int64_t call_after_ms,
                      int64_t jitter_ms) {
  VN_THROW_UNLESS(call_after_ms < kSecondsInDay * kSecondsInMilliseconds,
                  "Timer " << timer->name() << ": delay of " << call_after_ms
                           << " ms is not below one day");
  VN_THROW_UNLESS(jitter_ms >= 0 && jitter_ms < kDayMs,
                  "Timer " << timer->name() << ": jitter of " << jitter_ms
                           << " ms is not from 0 to below one day");
  // Any negative delay fires at once; a day before now is as good as any.
  const int64_t delay = std::max(call_after_ms, -kDayMs) - jitter_ms / 2 +
                        timer->DrawJitter(jitter_ms);
  return std::clamp<int64_t>(delay, 0, kDayMs - 1);
}
}  // namespace

void TimerExecutor::ScheduleWithDefaultJitter(
    const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) {
  ScheduleWithJitter(timer, call_after_ms, kDefaultTimerJitterMs);
}

void TimerExecutor::ScheduleWithJitter(
    const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms,
    int64_t jitter_ms) {
  Schedule(timer, JitteredDelay(timer.get(), call_after_ms, jitter_ms));
}

RegisteredTimer::RegisteredTimer(std::string name,
                                 std::function<void()> callback,
                                 Executor* executor, bool non_blocking)
    : name_(std::move(name)),
      callback_(std::move(callback)),
      executor_(executor),
      non_blocking_(non_blocking),
      generator_(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))) {}

RegisteredTimer::~RegisteredTimer() = default;

bool RegisteredTimer::CalledFromOwnCallback() const {
  return running_timer == this;
}

void RegisteredTimer::Reschedule(int64_t call_after_ms) {
  std::shared_ptr<TimerExecutor> wheel;
  if (CalledFromOwnCallback()) {
    mutex_.AssertHeld();
    wheel = wheel_.lock();
  } else {
    MutexLock lock(&mutex_);
    wheel = wheel_.lock();
  }
  std::shared_ptr<RegisteredTimer> self = shared_from_this();
  if (wheel) {
    wheel->Schedule(self, call_after_ms);
  } else {
    GetDefaultTimer()->Schedule(self, call_after_ms);
  }
}

void RegisteredTimer::RescheduleWithDefaultJitter(int64_t call_after_ms) {
  Reschedule(JitteredDelay(this, call_after_ms, kDefaultTimerJitterMs));
}

void RegisteredTimer::Cancel() {
  if (CalledFromOwnCallback()) {
    mutex_.AssertHeld();
    CancelUnmutexed();
    return;
  }
  MutexLock lock(&mutex_);
  CancelUnmutexed();
}

void RegisteredTimer::CancelUnmutexed() {
  due_ms_ = 0;
  generation_.fetch_add(1, std::memory_order_release);
}

int64_t RegisteredTimer::due_ms() const {
  if (CalledFromOwnCallback()) {
    mutex_.AssertHeld();
    return due_ms_;
  }
  MutexLock lock(&mutex_);
  return due_ms_;
}

int64_t RegisteredTimer::DrawJitter(int64_t range) {
  if (range <= 0) return 0;
  if (CalledFromOwnCallback()) {
    mutex_.AssertHeld();
    return DrawJitterUnmutexed(range);
  }
  MutexLock lock(&mutex_);
  return DrawJitterUnmutexed(range);
}

int64_t RegisteredTimer::DrawJitterUnmutexed(int64_t range) {
  std::uniform_int_distribution<int64_t> distribution(0, range);
  return distribution(generator_);
}

uint64_t RegisteredTimer::SetDueUnmutexed(
    int64_t due_ms, const std::weak_ptr<TimerExecutor>& wheel) {
  due_ms_ = due_ms;
  if (!wheel.expired()) wheel_ = wheel;
  return generation_.fetch_add(1, std::memory_order_release) + 1;
}

void RegisteredTimer::RunIfDue(uint64_t generation) {
  MutexLock lock(&mutex_);
  if (generation_.load(std::memory_order_acquire) != generation ||
      due_ms_ == 0) {
    return;  // cancelled or rescheduled since this run was queued
  }
  due_ms_ = 0;
  const RegisteredTimer* previous = running_timer;
  running_timer = this;
  try {
    callback_();
  } catch (...) {
    HandleUncaughtTaskException("Caught unhandled exception from timer: ",
                                std::current_exception());
  }
  running_timer = previous;
}

}  // namespace varnelo
