// Copyright the libvarnelo authors.
//
// WritebackSteps: the row write-back steps of one coded segment that are
// in flight, for the segment's reads of its stripes' erasure-coding state.
//
// A step moves a row's object commit ids stripe by stripe as each stripe
// answers. A state read sends its requests to every stripe and takes in
// all the answers at once; answers that left a stripe before a step
// reached it, taken in after the step's own answers were recorded, set
// the row's ids back to what they were before. The state then tells of
// write-backs that never happened being lost, of rows whose stripes
// disagree, or of a commit id gone back, and what follows (a restore that
// codes the row from stripes at different write-backs, a commit that finds
// the parity behind the data) loses data that the stripes hold. A read
// during which no step ran is taken as it is; one that a step overlapped
// is sent again.
//
//   {
//     WritebackSteps::Step step(&steps);   // around a row's write-back
//     ... send, record each stripe's answer ...
//   }
//
//   steps.ReadUndisturbed([&] { states = RetrieveStates(); });
//   holder.Update(states);
//
// Steps never wait here. A read waits a bounded time for the steps in
// flight (they may need locks its caller holds, and their retries can
// last), and after kMaxReads reads that steps overlapped keeps the last.
//
// Thread-safety: every method may be called from any thread; mutex_ (a
// leaf lock) guards the count and the serial.

#ifndef VARNELO_FILE_CODED_WRITEBACK_STEPS_H_
#define VARNELO_FILE_CODED_WRITEBACK_STEPS_H_

#include <cstdint>
#include <functional>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class WritebackSteps {
 public:
  // Reads sent again at most, and the wait for the steps before each.
  static constexpr int kMaxReads = 10;
  static constexpr int64_t kQuietWaitMs = 200;

  WritebackSteps() = default;
  WritebackSteps(const WritebackSteps&) = delete;
  WritebackSteps& operator=(const WritebackSteps&) = delete;

  // One step in flight for its scope.
  class Step {
   public:
    explicit Step(WritebackSteps* steps);
    ~Step();
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    WritebackSteps* const steps_;
  };

  // Runs `read` (which sends a state read and collects its answers) until
  // no step was in flight when it began and none began or ended while it
  // ran, at most kMaxReads times; returns whether the last run was so.
  // Throws what `read` throws.
  bool ReadUndisturbed(const std::function<void()>& read) EXCLUDES(mutex_);

  int64_t in_flight() const EXCLUDES(mutex_);

 private:
  void Begin() EXCLUDES(mutex_);
  void End() EXCLUDES(mutex_);

  mutable Mutex mutex_;
  ConditionVariable quiet_cond_;
  int64_t in_flight_ GUARDED_BY(mutex_) = 0;
  // Grows whenever a step begins or ends.
  int64_t serial_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_WRITEBACK_STEPS_H_
