// Copyright the libvarnelo authors.
//
// BackgroundWritebackGate keeps the background write-backs of a coded
// segment's rows apart from the operations that build a commit out of the
// object commit ids the client recorded for the stripes: a commit, a
// restore, a catch-up. A write-back moves those ids stripe by stripe as
// each stripe answers; a commit validated or sent while one runs names ids
// that some stripes hold and others do not hold yet, and fails although
// nothing is wrong.
//
//   BackgroundWritebackGate::Closed closed(&gate);   // commit or repair
//   ... choose the commit id, commit ...
//
//   BackgroundWritebackGate::Passage passage(&gate);  // background row
//   if (!passage.entered()) throw ...;                // the row stays dirty
//
// A closer waits for the background write-backs in flight and keeps new
// ones out until the last closer has gone; closers do not exclude one
// another (a restore closes again when it commits). A background
// write-back that finds the gate closed does not wait: it holds its row's
// lock, and the closer may need that row (a restore does). It steps aside,
// and its row keeps its data for the next periodic pass or flush.
//
// A closer that needs room among the rows the write-backs would free
// cannot wait for them: ClosedByCurrentThread tells it so.
//
// Thread-safety: every method may be called from any thread; mutex_ guards
// the closing threads and the count in flight. A thread in a passage must
// not close the gate.

#ifndef VARNELO_FILE_BACKGROUND_WRITEBACK_GATE_H_
#define VARNELO_FILE_BACKGROUND_WRITEBACK_GATE_H_

#include <cstdint>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class BackgroundWritebackGate {
 public:
  BackgroundWritebackGate() = default;
  BackgroundWritebackGate(const BackgroundWritebackGate&) = delete;
  BackgroundWritebackGate& operator=(const BackgroundWritebackGate&) = delete;

  // Closes the gate for its scope; the constructor returns once no
  // background write-back is in flight.
  class Closed {
   public:
    explicit Closed(BackgroundWritebackGate* gate);
    ~Closed();
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;

   private:
    BackgroundWritebackGate* const gate_;
  };

  // One background write-back; entered() is false when the gate was closed,
  // and the write-back must not run.
  class Passage {
   public:
    explicit Passage(BackgroundWritebackGate* gate);
    ~Passage();
    Passage(const Passage&) = delete;
    Passage& operator=(const Passage&) = delete;

    bool entered() const { return entered_; }

   private:
    BackgroundWritebackGate* const gate_;
    const bool entered_;
  };

  // Whether the calling thread holds the gate closed.
  bool ClosedByCurrentThread() EXCLUDES(mutex_);

 private:
  void Close() EXCLUDES(mutex_);
  void Open() EXCLUDES(mutex_);
  bool TryEnter() EXCLUDES(mutex_);
  void Leave() EXCLUDES(mutex_);

  Mutex mutex_;
  ConditionVariable drained_;
  // The thread of each open Closed scope, nested ones included: the gate is
  // closed while there is one.
  std::vector<std::thread::id> closing_threads_ GUARDED_BY(mutex_);
  int32_t in_flight_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_BACKGROUND_WRITEBACK_GATE_H_
