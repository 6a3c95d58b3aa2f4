// Copyright the libvarnelo authors.

#include "time/sleep.h"

#include <errno.h>
#include <time.h>

namespace varnelo {
namespace {

void SleepFor(int64_t seconds, int64_t nanoseconds) {
  struct timespec remaining;
  remaining.tv_sec = static_cast<time_t>(seconds);
  remaining.tv_nsec = static_cast<long>(nanoseconds);
  // The kernel writes the time left into the same structure on EINTR.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace

void SleepForMicroseconds(int64_t microseconds) noexcept {
  if (microseconds <= 0) return;
  SleepFor(microseconds / 1000000, (microseconds % 1000000) * 1000);
}

void SleepForMilliseconds(int64_t milliseconds) noexcept {
  if (milliseconds <= 0) return;
  SleepFor(milliseconds / 1000, (milliseconds % 1000) * 1000000);
}

void SleepForSeconds(int64_t seconds) noexcept {
  if (seconds <= 0) return;
  SleepFor(seconds, 0);
}

}  // namespace varnelo
