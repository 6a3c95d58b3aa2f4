// Copyright the libvarnelo authors.
//
// Measures elapsed time on the precise monotonic reading of the global
// clock.
//
// Thread-safety: immutable after construction; readable from any thread.

#ifndef VARNELO_TIME_STOP_WATCH_H_
#define VARNELO_TIME_STOP_WATCH_H_

#include <cstdint>

#include "time/clock.h"

namespace varnelo {

class StopWatch {
 public:
  StopWatch() : start_nanos_(Clock::Get()->SteadyNanos()) {}

  int64_t ElapsedNanos() const {
    return Clock::Get()->SteadyNanos() - start_nanos_;
  }
  int64_t ElapsedMillis() const { return ElapsedNanos() / 1000000; }

 private:
  const int64_t start_nanos_;
};

}  // namespace varnelo

#endif  // VARNELO_TIME_STOP_WATCH_H_
