// Copyright the libvarnelo authors.
//
// SpinningMutexLock: holds a Mutex for its scope like MutexLock, but tries
// it for a short while before it sleeps on it.
//
// A Mutex that is busy puts its caller to sleep at once, and the holder
// that lets go must wake it: for a critical section of a few hundred
// nanoseconds that many threads enter (the object table of a stripe's
// cache on every cached read), the sleep and the wake cost ten times the
// section, and the waiters queue up behind each other. Spinning for about
// the length of such a section first lets most of them in without either;
// one that still finds the mutex busy sleeps as before.
//
//   SpinningMutexLock lock(&cache_mutex_);
//
// Use it only for sections that never block while holding the mutex.
//
// Thread-safety: a lock belongs to the thread that made it.

#ifndef VARNELO_CACHE_COMMON_SPINNING_MUTEX_LOCK_H_
#define VARNELO_CACHE_COMMON_SPINNING_MUTEX_LOCK_H_

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class SCOPED_CAPABILITY SpinningMutexLock {
 public:
  // Tries this many times, pausing the core between tries, before it
  // sleeps: a few microseconds at most.
  static constexpr int kTries = 64;

  explicit SpinningMutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) {
    Take(mutex);
  }
  ~SpinningMutexLock() RELEASE() { mutex_->Unlock(); }

  SpinningMutexLock(const SpinningMutexLock&) = delete;
  SpinningMutexLock& operator=(const SpinningMutexLock&) = delete;

 private:
  // The analysis cannot follow a loop of tries that ends in a lock.
  static void Take(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < kTries; ++i) {
      if (mutex->TryLock()) return;
      Pause();
    }
    mutex->Lock();
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  Mutex* const mutex_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_SPINNING_MUTEX_LOCK_H_
