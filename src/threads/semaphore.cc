// Copyright the libvarnelo authors.

#include "threads/semaphore.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "threads/mutex.h"

namespace varnelo {

using threads_internal::DieOnSystemCallFailure;

Semaphore::Semaphore(unsigned int initial_value) {
  if (sem_init(&semaphore_, 0, initial_value) != 0) {
    DieOnSystemCallFailure("sem_init", errno);
  }
}

Semaphore::~Semaphore() {
  if (sem_destroy(&semaphore_) != 0)
    DieOnSystemCallFailure("sem_destroy", errno);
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
  // steady_clock is CLOCK_MONOTONIC, the clock the semaphore waits on.
  const struct timespec deadline = ToMonotonicTimespec(
      ConditionVariable::MonotonicClock::now() +
      std::chrono::milliseconds(
          std::min(milliseconds, ConditionVariable::kMaxWaitMilliseconds)));
  while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) DieOnSystemCallFailure("sem_clockwait", errno);
  }
  return true;
}

}  // namespace varnelo
