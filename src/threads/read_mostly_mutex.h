// Copyright the libvarnelo authors.
//
// ReadMostlyMutex: a reader-writer lock for state that many threads read
// on hot paths and that is written seldom.
//
// A shared hold writes only a counter of the caller's own slot (one cache
// line of its own per slot, chosen once per thread), so readers on
// different cores do not pass a cache line between them the way a
// system rwlock's shared count does. The price is on the exclusive side:
// a writer announces itself and then waits until every slot has drained.
//
// Writers and readers (the protocol):
//   - a reader adds one to its slot, then looks at the writer word; while
//     a writer holds or claims the lock it takes its count back and
//     sleeps until the writer is done, then tries again;
//   - a writer (one at a time) sets the writer word, then waits until the
//     counts of all slots are zero at once.
// A reader that holds the lock shared may take it shared again, also while
// a writer waits: a writer that cannot drain the slots within
// kClaimTimeout lets the readers in again for a while (a shared holder
// may wait for a second shared hold, its own or another thread's), then
// claims again, waiting longer each round. A steady stream of readers
// therefore delays a writer only while shared holds overlap without a gap
// for the whole claim.
//
// Every method may be called from any thread. Only the try forms throw
// (MutexNotAcquiredException).

#ifndef VARNELO_THREADS_READ_MOSTLY_MUTEX_H_
#define VARNELO_THREADS_READ_MOSTLY_MUTEX_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class CAPABILITY("mutex") ReadMostlyMutex {
 public:
  // The first claim of a writer waits this long for the slots to drain
  // before it lets readers in again; later claims wait twice as long as
  // the one before, up to kMaxClaimTimeout.
  static constexpr std::chrono::microseconds kClaimTimeout{500};
  static constexpr std::chrono::microseconds kMaxClaimTimeout{64000};

  ReadMostlyMutex() = default;
  ~ReadMostlyMutex() = default;

  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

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

  static constexpr size_t kSlots = 16;

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> readers{0};
  };

  // The calling thread's slot; the same for every lock and the thread's
  // whole life.
  Slot& ThreadSlot();
  bool SlotsDrained() const;
  // Adds the caller to its slot; false (and nothing added) while a writer
  // holds or claims the lock.
  bool TryEnter(Slot& slot);
  void Leave(Slot& slot);
  // With the writer word set: waits until the slots drain or `deadline`.
  bool WaitForDrain(ConditionVariable::MonotonicClock::time_point deadline);
  // Clears the writer word and wakes the readers waiting for it.
  void OpenToReaders();

  std::array<Slot, kSlots> slots_;
  // Set while a writer holds or claims the lock. Read by every shared
  // hold; written only by writers.
  alignas(64) std::atomic<bool> writer_{false};
  // Serialises writers; held from a writer's Lock to its Unlock.
  Mutex writers_;
  // Waits of readers for the writer word to clear and of the writer for
  // the slots to drain.
  Mutex wait_mutex_;
  ConditionVariable readers_may_enter_;
  ConditionVariable slots_drained_;
};

// Holds a ReadMostlyMutex shared for its scope. The try form throws
// MutexNotAcquiredException when the lock cannot be taken at once.
class SCOPED_CAPABILITY ReadMostlyReaderLock {
 public:
  explicit ReadMostlyReaderLock(ReadMostlyMutex* mutex) ACQUIRE_SHARED(mutex);
  ReadMostlyReaderLock(ReadMostlyMutex* mutex, TryLockTag)
      ACQUIRE_SHARED(mutex);
  ~ReadMostlyReaderLock() RELEASE();

  ReadMostlyReaderLock(const ReadMostlyReaderLock&) = delete;
  ReadMostlyReaderLock& operator=(const ReadMostlyReaderLock&) = delete;

 private:
  ReadMostlyMutex* const mutex_;
};

// Holds a ReadMostlyMutex exclusively for its scope. The try form throws
// MutexNotAcquiredException when the lock cannot be taken at once.
class SCOPED_CAPABILITY ReadMostlyWriterLock {
 public:
  explicit ReadMostlyWriterLock(ReadMostlyMutex* mutex) ACQUIRE(mutex);
  ReadMostlyWriterLock(ReadMostlyMutex* mutex, TryLockTag) ACQUIRE(mutex);
  ~ReadMostlyWriterLock() RELEASE();

  ReadMostlyWriterLock(const ReadMostlyWriterLock&) = delete;
  ReadMostlyWriterLock& operator=(const ReadMostlyWriterLock&) = delete;

 private:
  ReadMostlyMutex* const mutex_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_READ_MOSTLY_MUTEX_H_
