// Copyright the libvarnelo authors.
//
// CommitGate: the two gates of a coded segment around the commit of its
// erasure-coding state.
//
// The commit gate proper is a lock in its own right, held by one thread at a
// time: a flush-and-commit, a commit, or a truncation (or another holder of
// the segment mutex that must flush) between its flush and its end. Whoever
// holds it chooses the segment's next commit id and commits; the rows' look-
// ups and flushes of everybody else wait while it is closed. An owner that
// closed it with its thread recorded (Owned) passes its own waits at the
// gate, and a flush it needs runs inside the gate (Closed passes through).
// The thread-safety analysis sees the gate as a capability: the segment's
// methods that commit or flush as the gate's owner REQUIRE it.
//
//   CommitGate::Closed closed(&gate);   // flush-and-commit, commit
//   CommitGate::Owned owned(&gate);     // truncation: its own waits pass
//
// The write-back gate keeps the background write-backs of the segment's rows
// apart from the operations that build a commit out of the object commit
// ids the client recorded for the stripes: a commit, a restore, a catch-up.
// A write-back moves those ids stripe by stripe as each stripe answers; a
// commit validated or sent while one runs names ids that some stripes hold
// and others do not hold yet, and fails although nothing is wrong.
//
//   CommitGate::WritebacksOut out(&gate);        // commit or repair
//   ... choose the commit id, commit ...
//
//   CommitGate::WritebackPassage passage(&gate);  // background row
//   if (!passage.entered()) throw ...;            // the row stays dirty
//
// A closer of the write-back gate waits for the background write-backs in
// flight and keeps new ones out until the last closer has gone; closers do
// not exclude one another (a restore closes again when it commits). A
// background write-back that finds the gate closed does not wait: it holds
// its row's lock, and the closer may need that row (a restore does). It
// steps aside, and its row keeps its data for the next periodic pass or
// flush. A closer that needs room among the rows the write-backs would free
// cannot wait for them: WritebacksKeptOutByCurrentThread tells it so.
//
// Lock order: the commit gate comes after the segment mutex and before the
// row manager's locks (see coded_segment.h); mutex_ is innermost and held
// only to test or flip either gate.
//
// Thread-safety: every method may be called from any thread; mutex_ guards
// the gates' owners and the count in flight. A thread in a passage must not
// close the write-back gate.

#ifndef VARNELO_FILE_CODED_COMMIT_GATE_H_
#define VARNELO_FILE_CODED_COMMIT_GATE_H_

#include <cstdint>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class CAPABILITY("commit gate") CommitGate {
 public:
  CommitGate() = default;
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;

  // ===== The commit gate ===================================================

  // Closes the commit gate for its scope; waits while another closed it. A
  // thread that owns it already (Owned) passes through and leaves it
  // closed.
  class SCOPED_CAPABILITY Closed {
   public:
    explicit Closed(CommitGate* gate) ACQUIRE(gate);
    ~Closed() RELEASE();
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;

   private:
    CommitGate* const gate_;
    // False when this thread owned the gate already.
    bool closed_here_;
  };

  struct OwnedOptions {
    // A thread that owns the gate already passes through (and leaves it
    // closed) instead of waiting for itself.
    bool pass_if_owned = false;
  };
  // Closes the commit gate for its scope with the calling thread as its
  // owner: the owner's own waits at the gate pass. Waits while it is
  // closed.
  class SCOPED_CAPABILITY Owned {
   public:
    explicit Owned(CommitGate* gate) ACQUIRE(gate)
        : Owned(gate, OwnedOptions{}) {}
    Owned(CommitGate* gate, OwnedOptions options) ACQUIRE(gate);
    ~Owned() RELEASE();
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

   private:
    CommitGate* const gate_;
    bool closed_here_;
  };

  // Returns once the commit gate is open or owned by the calling thread.
  void WaitWhileClosedByOthers() EXCLUDES(mutex_);
  // Whether the commit gate is closed (by anyone).
  bool IsClosed() EXCLUDES(mutex_);
  // Whether the calling thread closed the commit gate as its owner (Owned).
  bool OwnedByCurrentThread() EXCLUDES(mutex_);
  // Tells the analysis that the caller holds the commit gate (a lambda run
  // inside a scope that closed it).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // ===== The write-back gate ===============================================

  // Closes the write-back gate for its scope; the constructor returns once
  // no background write-back is in flight.
  class WritebacksOut {
   public:
    explicit WritebacksOut(CommitGate* gate);
    ~WritebacksOut();
    WritebacksOut(const WritebacksOut&) = delete;
    WritebacksOut& operator=(const WritebacksOut&) = delete;

   private:
    CommitGate* const gate_;
  };

  // One background write-back; entered() is false when the write-back gate
  // was closed, and the write-back must not run.
  class WritebackPassage {
   public:
    explicit WritebackPassage(CommitGate* gate);
    ~WritebackPassage();
    WritebackPassage(const WritebackPassage&) = delete;
    WritebackPassage& operator=(const WritebackPassage&) = delete;

    bool entered() const { return entered_; }

   private:
    CommitGate* const gate_;
    const bool entered_;
  };

  // Whether the calling thread holds the write-back gate closed.
  bool WritebacksKeptOutByCurrentThread() EXCLUDES(mutex_);

 private:
  // Returns whether it closed the gate (false: the thread owned it and
  // `pass_if_owned`).
  bool Close(bool pass_if_owned, bool record_owner) EXCLUDES(mutex_);
  void Open() EXCLUDES(mutex_);
  void KeepWritebacksOut() EXCLUDES(mutex_);
  void LetWritebacksIn() EXCLUDES(mutex_);
  bool TryEnter() EXCLUDES(mutex_);
  void Leave() EXCLUDES(mutex_);

  Mutex mutex_;
  ConditionVariable opened_;
  bool closed_ GUARDED_BY(mutex_) = false;
  // The thread that closed the commit gate as its owner (none otherwise).
  std::thread::id owner_ GUARDED_BY(mutex_);

  ConditionVariable drained_;
  // The thread of each open WritebacksOut scope, nested ones included: the
  // write-back gate is closed while there is one.
  std::vector<std::thread::id> writeback_closers_ GUARDED_BY(mutex_);
  int32_t writebacks_in_flight_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_COMMIT_GATE_H_
