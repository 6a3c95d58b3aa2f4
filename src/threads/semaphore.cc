// Copyright the libvarnelo authors.

#include "threads/semaphore.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

#include "threads/mutex.h"

namespace varnelo {

using threads_internal::DieOnSystemCallFailure;

Semaphore::Semaphore(unsigned int initial_value) {
  if (sem_init(&semaphore_, 0, initial_value) != 0) {
    DieOnSystemCallFailure("sem_init", errno);
  }
}

Semaphore::~Semaphore() {
  if (sem_destroy(&semaphore_) != 0) DieOnSystemCallFailure("sem_destroy", errno);
}

void Semaphore::Post() {
  if (sem_post(&semaphore_) != 0) DieOnSystemCallFailure("sem_post", errno);
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    if (errno != EINTR) DieOnSystemCallFailure("sem_wait", errno);
  }
}

bool Semaphore::TryWait() {
  while (sem_trywait(&semaphore_) != 0) {
    if (errno == EAGAIN) return false;
    if (errno != EINTR) DieOnSystemCallFailure("sem_trywait", errno);
  }
  return true;
}

bool Semaphore::WaitForMilliseconds(int64_t milliseconds) {
  if (milliseconds <= 0) return TryWait();
  constexpr int64_t kMillisPerSecond = 1000;
  constexpr int64_t kNanosPerMilli = 1000000;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Far beyond any wait, and far from the overflow of time_t.
  const int64_t seconds = std::min<int64_t>(milliseconds / kMillisPerSecond,
                                            int64_t{1} << 30);
  deadline.tv_sec += static_cast<time_t>(seconds);
  deadline.tv_nsec +=
      static_cast<long>((milliseconds % kMillisPerSecond) * kNanosPerMilli);
  if (deadline.tv_nsec >= kMillisPerSecond * kNanosPerMilli) {
    deadline.tv_nsec -= kMillisPerSecond * kNanosPerMilli;
    ++deadline.tv_sec;
  }
  while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) DieOnSystemCallFailure("sem_clockwait", errno);
  }
  return true;
}

}  // namespace varnelo
