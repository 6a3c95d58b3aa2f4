// Copyright the libvarnelo authors.
//
// A counting semaphore over the system semaphore. A failing system call
// is logged at the Emergency level and ends the process.

#ifndef VARNELO_THREADS_SEMAPHORE_H_
#define VARNELO_THREADS_SEMAPHORE_H_

#include <semaphore.h>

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

 private:
  sem_t semaphore_;
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_SEMAPHORE_H_
