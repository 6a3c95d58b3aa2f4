// Copyright the libvarnelo authors.
//
// A reader-writer lock over the system rwlock, with scoped guards.
//
// A thread that holds the lock shared may take it shared again even while
// a writer waits: the lock prefers readers, so the second shared request
// is granted at once instead of queueing behind the writer (which would
// wait for the first shared hold: a deadlock). The price is that a steady
// stream of readers can delay a writer.
//
// Every system call is checked; a failure (including a relock of the
// exclusive side by its holder) is logged at the Emergency level and ends
// the process. Only the try forms throw (MutexNotAcquiredException).

#ifndef VARNELO_THREADS_READER_WRITER_MUTEX_H_
#define VARNELO_THREADS_READER_WRITER_MUTEX_H_

#include <pthread.h>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

// Thread-safety: every method may be called from any thread.
class CAPABILITY("mutex") ReaderWriterMutex {
 public:
  ReaderWriterMutex();
  ~ReaderWriterMutex();

  ReaderWriterMutex(const ReaderWriterMutex&) = delete;
  ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  bool TryLock() TRY_ACQUIRE(true);
  void LockShared() ACQUIRE_SHARED();
  void UnlockShared() RELEASE_SHARED();
  bool TryLockShared()
      VARNELO_THREAD_ANNOTATION(try_acquire_shared_capability(true));

  // The standard library's names, so that std::unique_lock and
  // std::shared_lock work as well.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }
  void lock_shared() ACQUIRE_SHARED() { LockShared(); }
  void unlock_shared() RELEASE_SHARED() { UnlockShared(); }
  bool try_lock_shared()
      VARNELO_THREAD_ANNOTATION(try_acquire_shared_capability(true)) {
    return TryLockShared();
  }

 private:
  pthread_rwlock_t lock_;
};

// Holds a ReaderWriterMutex shared for its scope. The try form throws
// MutexNotAcquiredException when the lock cannot be taken at once.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(ReaderWriterMutex* mutex) ACQUIRE_SHARED(mutex);
  ReaderLock(ReaderWriterMutex* mutex, TryLockTag) ACQUIRE_SHARED(mutex);
  explicit ReaderLock(ReaderWriterMutex& mutex) ACQUIRE_SHARED(mutex)
      : ReaderLock(&mutex) {}
  ReaderLock(ReaderWriterMutex& mutex, TryLockTag tag) ACQUIRE_SHARED(mutex)
      : ReaderLock(&mutex, tag) {}
  ~ReaderLock() RELEASE();

  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterMutex* const mutex_;
};

// Holds a ReaderWriterMutex exclusively for its scope. The try form throws
// MutexNotAcquiredException when the lock cannot be taken at once.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(ReaderWriterMutex* mutex) ACQUIRE(mutex);
  WriterLock(ReaderWriterMutex* mutex, TryLockTag) ACQUIRE(mutex);
  explicit WriterLock(ReaderWriterMutex& mutex) ACQUIRE(mutex)
      : WriterLock(&mutex) {}
  WriterLock(ReaderWriterMutex& mutex, TryLockTag tag) ACQUIRE(mutex)
      : WriterLock(&mutex, tag) {}
  ~WriterLock() RELEASE();

  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  ReaderWriterMutex* const mutex_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_READER_WRITER_MUTEX_H_
