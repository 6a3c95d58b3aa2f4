// Copyright the libvarnelo authors.
//
// A counting semaphore over the system semaphore. A failing system call
// is logged at the Emergency level and ends the process.

#ifndef VARNELO_THREADS_SEMAPHORE_H_
#define VARNELO_THREADS_SEMAPHORE_H_

#include <semaphore.h>

#include <cstdint>

namespace varnelo {

// Thread-safety: every method may be called from any thread.
class Semaphore {
 public:
  explicit Semaphore(unsigned int initial_value);
  ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one and wakes one waiter.
  void Post();
  // Blocks until the count is positive and takes one; a signal that
  // interrupts the wait does not end it.
  void Wait();
  // Takes one when the count is positive at once; returns whether it did.
  bool TryWait();
  // As Wait, for at most `milliseconds` on the monotonic clock (0 or less:
  // TryWait). Returns whether it took one. Unlike a condition variable, a
  // woken waiter takes no lock, so a post wakes it with one system call
  // and its return costs none.
  bool WaitForMilliseconds(int64_t milliseconds);

 private:
  sem_t semaphore_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_SEMAPHORE_H_
