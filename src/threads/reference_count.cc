// Copyright the libvarnelo authors.

#include "threads/reference_count.h"

#include <chrono>

#include "base/log.h"

namespace varnelo {

ReferenceCount::~ReferenceCount() {
  MutexLock lock(&mutex_);
  VN_CHECK(references_ == 0) << references_;
}

int64_t ReferenceCount::Increase() {
  MutexLock lock(&mutex_);
  return ++references_;
}

bool ReferenceCount::Decrease() {
  MutexLock lock(&mutex_);
  --references_;
  VN_CHECK(references_ >= 0) << references_;
  if (references_ == 0) no_references_.NotifyAll();
  return references_ == 0;
}

bool ReferenceCount::HasReferences() const {
  MutexLock lock(&mutex_);
  return references_ > 0;
}

int64_t ReferenceCount::GetReferences() const {
  MutexLock lock(&mutex_);
  return references_;
}

void ReferenceCount::WaitForNoReferences() {
  MutexLock lock(&mutex_);
  while (references_ > 0) no_references_.Wait(&lock);
}

bool ReferenceCount::WaitForNoReferencesForMilliseconds(int64_t milliseconds) {
  auto deadline = ConditionVariable::MonotonicClock::now() +
                  std::chrono::milliseconds(milliseconds);
  MutexLock lock(&mutex_);
  while (references_ > 0) {
    if (!no_references_.WaitUntil(&lock, deadline)) break;
  }
  return references_ <= 0;
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  Decrease();
  WaitForNoReferences();
}

}  // namespace varnelo
