// Copyright the libvarnelo authors.

#include "rpc/call_wakeup.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "threads/mutex.h"

namespace varnelo::rpc {

namespace {

constexpr int64_t kMillisPerSecond = 1000;
constexpr int64_t kNanosPerMilli = 1000000;
// Slices longer than a day are cut to a day; the waiter loops anyway.
constexpr int64_t kMaxSleepMs = 24 * 3600 * kMillisPerSecond;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value,
           const struct timespec* timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value,
                 timeout, nullptr, 0);
}

}  // namespace

void CallWakeup::Change(uint32_t set_bits) {
  uint32_t old = word_.load(std::memory_order_relaxed);
  // Sequentially consistent: WakeSleeper's wakers and the waiter order
  // their news and the mark against each other.
  while (!word_.compare_exchange_weak(
      old, ((old & ~kSleeping) + kOneEvent) | set_bits,
      std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  // From here on the object may be gone; the wake only names its address.
  if ((old & kSleeping) != 0) Wake();
}

void CallWakeup::WakeSleeper() {
  uint32_t old = word_.load(std::memory_order_seq_cst);
  while ((old & kSleeping) != 0) {
    if (word_.compare_exchange_weak(old, old & ~kSleeping,
                                    std::memory_order_seq_cst,
                                    std::memory_order_seq_cst)) {
      Wake();
      return;
    }
  }
}

void CallWakeup::Sleep(uint32_t marked, int64_t timeout_ms) {
  const int64_t ms = std::clamp<int64_t>(timeout_ms, 0, kMaxSleepMs);
  // Relative, so that no clock is read to sleep: a wait cut short by a
  // signal only ends this slice early.
  struct timespec timeout;
  timeout.tv_sec = static_cast<time_t>(ms / kMillisPerSecond);
  timeout.tv_nsec = static_cast<long>((ms % kMillisPerSecond) * kNanosPerMilli);
  if (Futex(&word_, FUTEX_WAIT_PRIVATE, marked, &timeout) == 0) return;
  const int error = errno;
  if (error != EAGAIN && error != EINTR && error != ETIMEDOUT) {
    threads_internal::DieOnSystemCallFailure("futex wait", error);
  }
}

void CallWakeup::Wake() {
  // One waiter at most sleeps on the word.
  if (Futex(&word_, FUTEX_WAKE_PRIVATE, 1, nullptr) < 0) {
    threads_internal::DieOnSystemCallFailure("futex wake", errno);
  }
}

}  // namespace varnelo::rpc
