// Copyright the libvarnelo authors.

#include "threads/read_mostly_mutex.h"

#include <algorithm>

#include "base/exceptions.h"

namespace varnelo {

namespace {

// Threads take slots in turn, so that the first kSlots threads of the
// process never share one.
std::atomic<uint32_t> next_slot{0};
thread_local uint32_t thread_slot =
    next_slot.fetch_add(1) % static_cast<uint32_t>(ReadMostlyMutex::kSlots);

}  // namespace

ReadMostlyMutex::Slot& ReadMostlyMutex::ThreadSlot() {
  return slots_[thread_slot];
}

bool ReadMostlyMutex::SlotsDrained() const {
  for (const Slot& slot : slots_) {
    if (slot.readers.load() != 0) return false;
  }
  return true;
}

bool ReadMostlyMutex::TryEnter(Slot& slot) {
  // Sequentially consistent on both sides: the reader's count and the
  // writer's word are each written before the other side is read, so at
  // least one of them sees the other.
  slot.readers.fetch_add(1);
  if (!writer_.load()) return true;
  Leave(slot);
  return false;
}

void ReadMostlyMutex::Leave(Slot& slot) {
  slot.readers.fetch_sub(1);
  if (writer_.load()) {
    // The writer checks the slots under wait_mutex_ before it sleeps.
    MutexLock lock(&wait_mutex_);
    slots_drained_.NotifyAll();
  }
}

void ReadMostlyMutex::LockShared() NO_THREAD_SAFETY_ANALYSIS {
  Slot& slot = ThreadSlot();
  while (!TryEnter(slot)) {
    MutexLock lock(&wait_mutex_);
    while (writer_.load()) readers_may_enter_.Wait(&lock);
  }
}

bool ReadMostlyMutex::TryLockShared() NO_THREAD_SAFETY_ANALYSIS {
  return TryEnter(ThreadSlot());
}

void ReadMostlyMutex::UnlockShared() NO_THREAD_SAFETY_ANALYSIS {
  Leave(ThreadSlot());
}

bool ReadMostlyMutex::WaitForDrain(
    ConditionVariable::MonotonicClock::time_point deadline) {
  // Shared holds are short on the paths this lock is made for: a few
  // rounds of looking cost less than a sleep.
  for (int spin = 0; spin < 64; ++spin) {
    if (SlotsDrained()) return true;
  }
  MutexLock lock(&wait_mutex_);
  while (!SlotsDrained()) {
    if (!slots_drained_.WaitUntil(&lock, deadline)) return SlotsDrained();
  }
  return true;
}

void ReadMostlyMutex::OpenToReaders() {
  MutexLock lock(&wait_mutex_);
  writer_.store(false);
  readers_may_enter_.NotifyAll();
}

void ReadMostlyMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
  writers_.Lock();
  std::chrono::microseconds timeout = kClaimTimeout;
  for (;;) {
    writer_.store(true);
    if (WaitForDrain(ConditionVariable::MonotonicClock::now() + timeout)) {
      return;
    }
    // A shared holder may be waiting for a shared hold that the claim
    // keeps out: let the readers in, and claim again after a while.
    OpenToReaders();
    MutexLock lock(&wait_mutex_);
    slots_drained_.WaitUntil(
        &lock, ConditionVariable::MonotonicClock::now() + timeout);
    timeout = std::min(timeout * 2, kMaxClaimTimeout);
  }
}

bool ReadMostlyMutex::TryLock() NO_THREAD_SAFETY_ANALYSIS {
  if (!writers_.TryLock()) return false;
  writer_.store(true);
  if (SlotsDrained()) return true;
  OpenToReaders();
  writers_.Unlock();
  return false;
}

void ReadMostlyMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  OpenToReaders();
  writers_.Unlock();
}

ReadMostlyReaderLock::ReadMostlyReaderLock(ReadMostlyMutex* mutex)
    : mutex_(mutex) {
  mutex_->LockShared();
}

ReadMostlyReaderLock::ReadMostlyReaderLock(ReadMostlyMutex* mutex, TryLockTag)
    : mutex_(mutex) {
  if (!mutex_->TryLockShared()) throw MutexNotAcquiredException();
}

ReadMostlyReaderLock::~ReadMostlyReaderLock() NO_THREAD_SAFETY_ANALYSIS {
  mutex_->UnlockShared();
}

ReadMostlyWriterLock::ReadMostlyWriterLock(ReadMostlyMutex* mutex)
    : mutex_(mutex) {
  mutex_->Lock();
}

ReadMostlyWriterLock::ReadMostlyWriterLock(ReadMostlyMutex* mutex, TryLockTag)
    : mutex_(mutex) {
  if (!mutex_->TryLock()) throw MutexNotAcquiredException();
}

ReadMostlyWriterLock::~ReadMostlyWriterLock() NO_THREAD_SAFETY_ANALYSIS {
  mutex_->Unlock();
}

}  // namespace varnelo
