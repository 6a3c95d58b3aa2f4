// Copyright the libvarnelo authors.
//
// A count of outstanding work that a holder can wait on: every unit of
// work increases it when it starts and decreases it when it ends; the
// owner waits for zero before it tears down what the work uses.

#ifndef VARNELO_THREADS_REFERENCE_COUNT_H_
#define VARNELO_THREADS_REFERENCE_COUNT_H_

#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

// Thread-safety: every method may be called from any thread. The count
// must be 0 when the object is destroyed (internal check).
class ReferenceCount {
 public:
  ReferenceCount() = default;
  ~ReferenceCount();

  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  // Adds one; returns the new count.
  int64_t Increase() EXCLUDES(mutex_);
  // Subtracts one (the count must not go below 0: internal check) and
  // wakes every waiter when it reaches 0; returns whether it is 0.
  bool Decrease() EXCLUDES(mutex_);
  bool HasReferences() const EXCLUDES(mutex_);
  int64_t GetReferences() const EXCLUDES(mutex_);
  int64_t value() const EXCLUDES(mutex_) { return GetReferences(); }

  // Blocks while the count is above 0.
  void WaitForNoReferences() EXCLUDES(mutex_);
  // As above for at most `milliseconds`; returns whether the count is 0.
  bool WaitForNoReferencesForMilliseconds(int64_t milliseconds)
      EXCLUDES(mutex_);
  // Decrease, then WaitForNoReferences.
  void DecreaseAndWaitForNoReferences() EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  ConditionVariable no_references_;
  int64_t references_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_REFERENCE_COUNT_H_
