// Copyright the libvarnelo authors.
//
// The basic locks of the library: a non-recursive mutex, scoped lock
// holders and a condition variable on the monotonic clock.
//
// Every pthread call is checked. A failing call (an uninitialised or
// destroyed mutex, a thread locking a mutex it already holds, a thread
// unlocking a mutex it does not hold) is a programming error: it is logged
// at the Emergency level and ends the process. Nothing here throws except
// the try form of MutexLock.
//
//   Mutex mu_;
//   int counter_ GUARDED_BY(mu_);
//
//   void Increment() {
//     MutexLock lock(&mu_);
//     ++counter_;
//     cond_.NotifyAll();
//   }
//   void WaitForCounter(int n) {
//     MutexLock lock(&mu_);
//     while (counter_ < n) cond_.Wait(&lock);
//   }

#ifndef VARNELO_THREADS_MUTEX_H_
#define VARNELO_THREADS_MUTEX_H_

#include <pthread.h>

#include <chrono>
#include <cstdint>

#include "base/thread_annotations.h"

namespace varnelo {

class ConditionVariable;

// A non-recursive mutual-exclusion lock. Locking it twice from one thread,
// or unlocking it from a thread that does not hold it, ends the process
// (the mutex checks its owner) instead of deadlocking silently.
//
// Thread-safety: every method may be called from any thread.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  // Returns true when the calling thread now holds the mutex.
  bool TryLock() TRY_ACQUIRE(true);

  // Tells the thread-safety analysis that the caller holds the mutex.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class ConditionVariable;

  pthread_mutex_t mutex_;
};

// Selects the try form of MutexLock.
struct TryLockTag {};
inline constexpr TryLockTag kTryLock{};

// Holds a Mutex for the lifetime of the object (also while an exception
// passes). Unlock/Lock let a holder drop the mutex for a stretch of work
// and take it again; the destructor unlocks only when the mutex is held.
//
// Thread-safety: a MutexLock belongs to the thread that made it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex);
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : MutexLock(&mutex) {}
  // The try form: takes the mutex only when it is free at once, and throws
  // MutexNotAcquiredException otherwise.
  MutexLock(Mutex* mutex, TryLockTag) ACQUIRE(mutex);
  MutexLock(Mutex& mutex, TryLockTag tag) ACQUIRE(mutex)
      : MutexLock(&mutex, tag) {}
  ~MutexLock() RELEASE();

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE();
  void Lock() ACQUIRE();

  Mutex* mutex() const { return mutex_; }
  bool is_locked() const { return locked_; }

 private:
  Mutex* const mutex_;
  bool locked_;
};

// Takes over a Mutex that the caller has already locked (for instance a
// stripe lock handed out by ConcurrentHashmap) and unlocks it when it goes
// out of scope.
//
// Thread-safety: an AdoptedLock belongs to the thread that holds the mutex.
class SCOPED_CAPABILITY AdoptedLock {
 public:
  explicit AdoptedLock(Mutex* mutex) REQUIRES(mutex) : mutex_(mutex) {}
  ~AdoptedLock() RELEASE() { mutex_->Unlock(); }

  AdoptedLock(const AdoptedLock&) = delete;
  AdoptedLock& operator=(const AdoptedLock&) = delete;

  Mutex* mutex() const { return mutex_; }

 private:
  Mutex* const mutex_;
};

// Lets go of a Mutex the caller holds for its own lifetime and takes it
// again when it goes, also while an exception passes: a stretch of work
// done without the mutex can throw without leaving the holder's MutexLock
// to unlock a mutex it no longer holds.
//
//   MutexLock lock(&mu_);
//   {
//     MutexUnlock unlocked(&mu_);
//     WaitForSomethingThatMayThrow();
//   }  // mu_ is held again here, however the block was left
//
// Thread-safety: a MutexUnlock belongs to the thread that holds the mutex.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mutex) RELEASE(mutex) NO_THREAD_SAFETY_ANALYSIS
      : mutex_(mutex) {
    mutex_->Unlock();
  }
  // Ending the unlocked scope is what the analysis calls releasing it.
  ~MutexUnlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_->Lock(); }

  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* const mutex_;
};

// A condition variable whose time-outs run on the monotonic clock, so
// that setting the wall clock neither shortens nor stretches a wait.
// Every wait may return without a notification: callers test their
// condition again in a loop.
//
// Thread-safety: every method may be called from any thread; the waits
// need the lock's mutex held.
class ConditionVariable {
 public:
  // The operating system's CLOCK_MONOTONIC, not the library's Clock: the
  // kernel times the wait.
  using MonotonicClock = std::chrono::steady_clock;
  // About 30 years: far beyond any wait, and far from the overflow of a
  // nanosecond deadline.
  static constexpr int64_t kMaxWaitMilliseconds = int64_t{1} << 40;

  ConditionVariable();
  ~ConditionVariable();

  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Releases the lock's mutex while waiting, holds it again on return.
  void Wait(MutexLock* lock);
  void Wait(MutexLock& lock) { Wait(&lock); }

  // As Wait, for at most `milliseconds` (0 or less: no wait at all; more
  // than kMaxWaitMilliseconds waits that long).
  // Returns false when the time ran out; that is a normal return.
  bool WaitForMilliseconds(MutexLock* lock, int64_t milliseconds);
  bool WaitForMilliseconds(MutexLock& lock, int64_t milliseconds) {
    return WaitForMilliseconds(&lock, milliseconds);
  }

  // As Wait, until the monotonic deadline. Returns false once it passed.
  bool WaitUntil(MutexLock* lock, MonotonicClock::time_point deadline);
  bool WaitUntil(MutexLock& lock, MonotonicClock::time_point deadline) {
    return WaitUntil(&lock, deadline);
  }

  void NotifyOne();
  void NotifyAll();

 private:
  pthread_cond_t cond_;
};

// `deadline` as the kernel's waits on CLOCK_MONOTONIC take it (at or after
// the clock's epoch).
struct timespec ToMonotonicTimespec(
    ConditionVariable::MonotonicClock::time_point deadline);

namespace threads_internal {
// Logs a failed pthread call at the Emergency level and ends the process.
// A failure raised while such a report is already being written on this
// thread (the logger itself uses Mutex) goes straight to standard error.
[[noreturn]] void DieOnSystemCallFailure(const char* call, int error);
}  // namespace threads_internal

}  // namespace varnelo

#endif  // VARNELO_THREADS_MUTEX_H_
