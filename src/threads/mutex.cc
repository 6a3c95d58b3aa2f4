// Copyright the libvarnelo authors.

#include "threads/mutex.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/raw_log.h"

namespace varnelo {

namespace threads_internal {

namespace {
// Set while this thread reports a failure; a second failure on the way
// (the logger's own mutex) must not go through the logger again.
thread_local bool reporting_failure = false;

}  // namespace

void DieOnSystemCallFailure(const char* call, int error) {
  char buffer[128];
  // The GNU strerror_r returns the text, which may not be in the buffer.
  const char* reason = strerror_r(error, buffer, sizeof(buffer));
  std::string text = std::string("Assertion has failed result == 0: ") + call +
                     " failed: " + reason + " (" + std::to_string(error) + ")";
  if (!reporting_failure) {
    reporting_failure = true;
    VN_LOG(kLogEmergency) << text;
  }
  text += "\n";
  RawLogWrite(text.data(), text.size());
  std::abort();
}

}  // namespace threads_internal

using threads_internal::DieOnSystemCallFailure;

Mutex::Mutex() {
  pthread_mutexattr_t attributes;
  int result = pthread_mutexattr_init(&attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_mutexattr_init", result);
  // An error-checking mutex turns a relock by the holder into EDEADLK and
  // an unlock by another thread into EPERM, both reported below.
  result = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  if (result != 0) DieOnSystemCallFailure("pthread_mutexattr_settype", result);
  result = pthread_mutex_init(&mutex_, &attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_mutex_init", result);
  result = pthread_mutexattr_destroy(&attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_mutexattr_destroy", result);
}

Mutex::~Mutex() {
  int result = pthread_mutex_destroy(&mutex_);
  if (result != 0) DieOnSystemCallFailure("pthread_mutex_destroy", result);
}

void Mutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_mutex_lock(&mutex_);
  if (result != 0) DieOnSystemCallFailure("pthread_mutex_lock", result);
}

void Mutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_mutex_unlock(&mutex_);
  if (result != 0) DieOnSystemCallFailure("pthread_mutex_unlock", result);
}

bool Mutex::TryLock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_mutex_trylock(&mutex_);
  if (result == 0) return true;
  if (result == EBUSY) return false;
  DieOnSystemCallFailure("pthread_mutex_trylock", result);
}

MutexLock::MutexLock(Mutex* mutex) : mutex_(mutex), locked_(true) {
  mutex_->Lock();
}

MutexLock::MutexLock(Mutex* mutex, TryLockTag) : mutex_(mutex), locked_(false) {
  if (!mutex_->TryLock()) throw MutexNotAcquiredException();
  locked_ = true;
}

MutexLock::~MutexLock() NO_THREAD_SAFETY_ANALYSIS {
  if (locked_) mutex_->Unlock();
}

void MutexLock::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  VN_CHECK(locked_) << "MutexLock::Unlock without the mutex held";
  locked_ = false;
  mutex_->Unlock();
}

void MutexLock::Lock() NO_THREAD_SAFETY_ANALYSIS {
  VN_CHECK(!locked_) << "MutexLock::Lock with the mutex already held";
  mutex_->Lock();
  locked_ = true;
}

ConditionVariable::ConditionVariable() {
  pthread_condattr_t attributes;
  int result = pthread_condattr_init(&attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_condattr_init", result);
  result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (result != 0) DieOnSystemCallFailure("pthread_condattr_setclock", result);
  result = pthread_cond_init(&cond_, &attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_cond_init", result);
  result = pthread_condattr_destroy(&attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_condattr_destroy", result);
}

ConditionVariable::~ConditionVariable() {
  int result = pthread_cond_destroy(&cond_);
  if (result != 0) DieOnSystemCallFailure("pthread_cond_destroy", result);
}

void ConditionVariable::Wait(MutexLock* lock) {
  VN_CHECK(lock->is_locked()) << "ConditionVariable::Wait without the lock";
  int result = pthread_cond_wait(&cond_, &lock->mutex()->mutex_);
  if (result != 0) DieOnSystemCallFailure("pthread_cond_wait", result);
}

bool ConditionVariable::WaitForMilliseconds(MutexLock* lock,
                                            int64_t milliseconds) {
  if (milliseconds <= 0) return false;
  milliseconds = std::min(milliseconds, kMaxWaitMilliseconds);
  return WaitUntil(
      lock, MonotonicClock::now() + std::chrono::milliseconds(milliseconds));
}

struct timespec ToMonotonicTimespec(
    ConditionVariable::MonotonicClock::time_point deadline) {
  const auto since_epoch = deadline.time_since_epoch();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      since_epoch - seconds);
  struct timespec absolute;
  absolute.tv_sec = static_cast<time_t>(seconds.count());
  absolute.tv_nsec = static_cast<long>(nanoseconds.count());
  return absolute;
}

bool ConditionVariable::WaitUntil(MutexLock* lock,
                                  MonotonicClock::time_point deadline) {
  VN_CHECK(lock->is_locked())
      << "ConditionVariable::WaitUntil without the lock";
  // steady_clock is CLOCK_MONOTONIC, the clock the condition waits on.
  if (deadline.time_since_epoch().count() < 0) return false;
  const struct timespec absolute = ToMonotonicTimespec(deadline);
  int result =
      pthread_cond_timedwait(&cond_, &lock->mutex()->mutex_, &absolute);
  if (result == 0) return true;
  if (result == ETIMEDOUT) return false;
  DieOnSystemCallFailure("pthread_cond_timedwait", result);
}

void ConditionVariable::NotifyOne() {
  int result = pthread_cond_signal(&cond_);
  if (result != 0) DieOnSystemCallFailure("pthread_cond_signal", result);
}

void ConditionVariable::NotifyAll() {
  int result = pthread_cond_broadcast(&cond_);
  if (result != 0) DieOnSystemCallFailure("pthread_cond_broadcast", result);
}

}  // namespace varnelo
