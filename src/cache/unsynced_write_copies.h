// Copyright the libvarnelo authors.
//
// UnsyncedWriteCopies: a copy of the bytes that a stripe's writes put into
// its storage file since a sync last vouched for them. A data service
// holds unsynced writes in memory; a restart in between loses them, and no
// later sync can vouch for them (unsynced_writes.h). With the bytes kept
// here the stripe sends them again to the run that serves now and syncs
// that instead of failing the sync.
//
//   UnsyncedWriteCopies copies(object_size);
//   copies.Add(object_no, range, data, max_bytes);   // each write made
//   const int64_t mark = copies.Mark();               // a sync begins
//   ... the sync cannot vouch for some writes ...
//   if (copies.Complete()) for (auto& piece : copies.Pieces()) ... resend
//   copies.ForgetUpTo(mark);                          // the sync is over
//
// Rules:
// - The newest bytes of every range written: a write over an earlier one
//   replaces the overlap. A null `data` writes zeros (a deallocation).
// - At most `max_bytes` (of the Add that passes it) in all. A write that
//   passes the bound drops every copy, and the stripe's copies are not
//   complete (Complete false) until a sync mark passes that write: what
//   is kept afterwards would lack the dropped bytes. Drop does the same
//   for a write whose bytes cannot be kept. Writes while the copies are
//   incomplete are not kept either (and move that mark on).
// - Cut(size) forgets the bytes at and after stripe offset `size` (a
//   truncation, which the data service makes durable when it answers);
//   Synced(object_no, range) those of a range that a synced write sent
//   past the copies.
// - ForgetUpTo(mark) forgets the bytes last written before `mark`; bytes
//   written after it stay for the next sync.
// Offsets: stripe offsets, object_no * object_size + offset in the object;
// no piece spans two objects.
//
// Thread-safety: every method may be called from any thread; mutex_
// guards the state. Callers that need the copies to match the order in
// which writes reached the data service add them in that order (under
// the object's mutex for cached writes).

#ifndef VARNELO_CACHE_UNSYNCED_WRITE_COPIES_H_
#define VARNELO_CACHE_UNSYNCED_WRITE_COPIES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class UnsyncedWriteCopies {
 public:
  struct Piece {
    int64_t object_no = 0;
    // Inside the object.
    int64_t offset = 0;
    std::string bytes;
  };

  // `object_size` is positive.
  explicit UnsyncedWriteCopies(int64_t object_size);

  // Keeps the bytes of `range` of object `object_no` (zeros when `data`
  // is null) within `max_bytes` in all.
  void Add(int64_t object_no, Range range, const char* data, int64_t max_bytes)
      EXCLUDES(mutex_);
  // A write whose bytes are not kept.
  void Drop() EXCLUDES(mutex_);
  // A synced write of `range` of object `object_no` made its bytes
  // durable: the older bytes kept there must not come back.
  void Synced(int64_t object_no, Range range) EXCLUDES(mutex_);
  // Forgets the bytes at and after stripe offset `size`.
  void Cut(int64_t size) EXCLUDES(mutex_);
  // Whether every write since the last forgotten mark is kept.
  bool Complete() const EXCLUDES(mutex_);
  // The kept bytes, ascending, non-overlapping.
  std::vector<Piece> Pieces() const EXCLUDES(mutex_);
  // A mark of the writes so far, for ForgetUpTo.
  int64_t Mark() const EXCLUDES(mutex_);
  void ForgetUpTo(int64_t mark) EXCLUDES(mutex_);
  int64_t bytes() const EXCLUDES(mutex_);

 private:
  struct Copy {
    std::string bytes;
    // The count of writes_ at its newest write.
    int64_t write = 0;
  };

  // Removes the bytes of stripe offsets [begin, end) from copies_.
  void CutUnmutexed(int64_t begin, int64_t end) REQUIRES(mutex_);
  void DropUnmutexed() REQUIRES(mutex_);

  const int64_t object_size_;
  mutable Mutex mutex_;
  // Stripe offset -> bytes, non-overlapping, none across an object's end.
  std::map<int64_t, Copy> copies_ GUARDED_BY(mutex_);
  int64_t writes_ GUARDED_BY(mutex_) = 0;
  int64_t bytes_ GUARDED_BY(mutex_) = 0;
  // The write of the last drop; 0: none since the last forgotten mark.
  int64_t dropped_at_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_UNSYNCED_WRITE_COPIES_H_
