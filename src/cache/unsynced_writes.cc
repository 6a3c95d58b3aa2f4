// Copyright the libvarnelo authors.

#include "cache/unsynced_writes.h"

namespace varnelo {

void UnsyncedWrites::Add(int64_t epoch) {
  MutexLock lock(&mutex_);
  ++state_.added;
  ++state_.pending;
  if (epoch == 0 || state_.epoch == kMixed) return;
  if (state_.epoch == 0) {
    state_.epoch = epoch;
  } else if (state_.epoch != epoch) {
    state_.epoch = kMixed;
  }
}

UnsyncedWrites::Snapshot UnsyncedWrites::Take() const {
  MutexLock lock(&mutex_);
  return state_;
}

void UnsyncedWrites::Forget(const Snapshot& snapshot) {
  MutexLock lock(&mutex_);
  if (state_.added != snapshot.added) return;
  state_.pending = 0;
  state_.epoch = 0;
}

bool UnsyncedWrites::Covers(const Snapshot& snapshot, int64_t sync_epoch) {
  if (snapshot.pending == 0 || snapshot.epoch == 0 || sync_epoch == 0) {
    return true;
  }
  return snapshot.epoch == sync_epoch;
}

}  // namespace varnelo
