// Copyright the libvarnelo authors.
//
// UnsyncedWrites: what a stripe file's sync has to vouch for. A write sent
// without sync lives in the data service's memory until a sync; a restart
// of the service in between loses it, and a sync that reaches the
// restarted service succeeds all the same. Every such write answer comes
// with the connection epoch of its endpoint (RpcControl::connection_epoch):
// a restart ends every connection to the service, which changes the epoch
// before any answer of the new run can arrive. So a sync whose answer
// carries the epoch of every unsynced write since the last sync reached the
// run that holds them; any other epoch means they may be gone, and the sync
// must not report success.
//
// The check errs on the safe side: a connection that ended for another
// reason (the client closing an idle one, a network failure) fails the
// next sync as well, although the service may still hold the data.
// Answers of a transport that tells no epoch (0) are not checked.
//
//   writes.Add(control.connection_epoch());    // each unsynced write answer
//   UnsyncedWrites::Snapshot before = writes.Take();
//   ... send syncFile ...
//   writes.Forget(before);
//   if (!UnsyncedWrites::Covers(before, sync_control.connection_epoch()))
//     ... fail the sync with EIO
//
// Thread-safety: every method may be called from any thread; mutex_
// guards the state.

#ifndef VARNELO_CACHE_UNSYNCED_WRITES_H_
#define VARNELO_CACHE_UNSYNCED_WRITES_H_

#include <cstdint>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class UnsyncedWrites {
 public:
  struct Snapshot {
    // Unsynced writes added so far (over the life of the object).
    int64_t added = 0;
    // Unsynced writes since the last forgotten snapshot.
    int64_t pending = 0;
    // Their common epoch; kMixed when they differ, 0 when none told one.
    int64_t epoch = 0;
  };
  static constexpr int64_t kMixed = -1;

  // A write without sync was answered with `epoch`.
  void Add(int64_t epoch) EXCLUDES(mutex_);
  // The writes that a sync sent from now on covers.
  Snapshot Take() const EXCLUDES(mutex_);
  // After a sync, successful or not: forgets the writes of `snapshot`
  // unless more came since (those keep their epoch, and the next sync
  // checks them all again).
  void Forget(const Snapshot& snapshot) EXCLUDES(mutex_);
  // Whether a sync answered with `sync_epoch` reached the run of the
  // service that took every write of `snapshot`.
  static bool Covers(const Snapshot& snapshot, int64_t sync_epoch);

 private:
  mutable Mutex mutex_;
  Snapshot state_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_UNSYNCED_WRITES_H_
