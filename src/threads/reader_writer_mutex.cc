// Copyright the libvarnelo authors.

#include "threads/reader_writer_mutex.h"

#include <errno.h>

#include "base/exceptions.h"

namespace varnelo {

using threads_internal::DieOnSystemCallFailure;

ReaderWriterMutex::ReaderWriterMutex() {
  pthread_rwlockattr_t attributes;
  int result = pthread_rwlockattr_init(&attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlockattr_init", result);
  // Readers first: see the header for why a recursive shared hold needs it.
  result = pthread_rwlockattr_setkind_np(&attributes,
                                         PTHREAD_RWLOCK_PREFER_READER_NP);
  if (result != 0) {
    DieOnSystemCallFailure("pthread_rwlockattr_setkind_np", result);
  }
  result = pthread_rwlock_init(&lock_, &attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlock_init", result);
  result = pthread_rwlockattr_destroy(&attributes);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlockattr_destroy", result);
}

ReaderWriterMutex::~ReaderWriterMutex() {
  int result = pthread_rwlock_destroy(&lock_);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlock_destroy", result);
}

void ReaderWriterMutex::Lock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_wrlock(&lock_);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlock_wrlock", result);
}

void ReaderWriterMutex::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_unlock(&lock_);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlock_unlock", result);
}

bool ReaderWriterMutex::TryLock() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_trywrlock(&lock_);
  if (result == 0) return true;
  if (result == EBUSY || result == EDEADLK) return false;
  DieOnSystemCallFailure("pthread_rwlock_trywrlock", result);
}

void ReaderWriterMutex::LockShared() NO_THREAD_SAFETY_ANALYSIS {
  int result;
  // EAGAIN: the maximum number of shared holds is reached for a moment.
  while ((result = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  if (result != 0) DieOnSystemCallFailure("pthread_rwlock_rdlock", result);
}

void ReaderWriterMutex::UnlockShared() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_unlock(&lock_);
  if (result != 0) DieOnSystemCallFailure("pthread_rwlock_unlock", result);
}

bool ReaderWriterMutex::TryLockShared() NO_THREAD_SAFETY_ANALYSIS {
  int result = pthread_rwlock_tryrdlock(&lock_);
  if (result == 0) return true;
  if (result == EBUSY || result == EAGAIN) return false;
  DieOnSystemCallFailure("pthread_rwlock_tryrdlock", result);
}

ReaderLock::ReaderLock(ReaderWriterMutex* mutex) : mutex_(mutex) {
  mutex_->LockShared();
}

ReaderLock::ReaderLock(ReaderWriterMutex* mutex, TryLockTag) : mutex_(mutex) {
  if (!mutex_->TryLockShared()) throw MutexNotAcquiredException();
}

ReaderLock::~ReaderLock() NO_THREAD_SAFETY_ANALYSIS { mutex_->UnlockShared(); }

WriterLock::WriterLock(ReaderWriterMutex* mutex) : mutex_(mutex) {
  mutex_->Lock();
}

WriterLock::WriterLock(ReaderWriterMutex* mutex, TryLockTag) : mutex_(mutex) {
  if (!mutex_->TryLock()) throw MutexNotAcquiredException();
}

WriterLock::~WriterLock() NO_THREAD_SAFETY_ANALYSIS { mutex_->Unlock(); }

}  // namespace varnelo
