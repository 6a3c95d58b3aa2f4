// Copyright the libvarnelo authors.
//
// BlockMutex serialises direct reads and writes that touch the same
// blocks. An operation locks the block numbers it touches (object number x
// blocks per object + block in the object, inclusive range); another
// operation on any of them waits until they are unlocked. A range is
// locked all or nothing: a waiter never holds part of its range, so two
// operations cannot each hold a piece the other needs.
//
//   BlockMutexLock blocks(&block_mutex_, first_block, last_block);
//
// Thread-safety: may be used from any thread; mutex_ guards the set.

#ifndef VARNELO_CACHE_COMMON_BLOCK_MUTEX_H_
#define VARNELO_CACHE_COMMON_BLOCK_MUTEX_H_

#include <cstdint>
#include <set>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class BlockMutex {
 public:
  BlockMutex() = default;
  // No block may be locked any more (internal check).
  ~BlockMutex();

  BlockMutex(const BlockMutex&) = delete;
  BlockMutex& operator=(const BlockMutex&) = delete;

  // Waits until no block of [first, last] is locked, then locks them all.
  // Waiting counts in "/client/cache/blocked_waiting_for_same_block_direct_io".
  // Locking a block twice fails an internal check.
  void Lock(int64_t first, int64_t last) EXCLUDES(mutex_);
  // Unlocks [first, last] (each must be locked: internal check) and wakes
  // all waiters.
  void Unlock(int64_t first, int64_t last) EXCLUDES(mutex_);
  // Whether a block of [first, last] is locked now.
  bool IsAnyBlockLocked(int64_t first, int64_t last) const EXCLUDES(mutex_);

 private:
  bool IsAnyBlockLockedUnmutexed(int64_t first, int64_t last) const
      REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::set<int64_t> locked_blocks_ GUARDED_BY(mutex_);
  ConditionVariable condition_;
};

// Holds one locked block range from construction to destruction; may live
// on the heap and travel with an asynchronous operation. The BlockMutex
// must outlive it.
class BlockMutexLock {
 public:
  BlockMutexLock(BlockMutex* mutex, int64_t first, int64_t last)
      : mutex_(mutex), first_(first), last_(last) {
    mutex_->Lock(first_, last_);
  }
  ~BlockMutexLock() { mutex_->Unlock(first_, last_); }

  BlockMutexLock(const BlockMutexLock&) = delete;
  BlockMutexLock& operator=(const BlockMutexLock&) = delete;

  int64_t first() const { return first_; }
  int64_t last() const { return last_; }

 private:
  BlockMutex* const mutex_;
  const int64_t first_;
  const int64_t last_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_BLOCK_MUTEX_H_
