// Copyright the libvarnelo authors.
//
// Busy polling before parking. A thread that waits for a response keeps
// looking for it for a few microseconds before it sleeps: an answer that is
// already there, or comes at once (a local failure, a transport of a few
// microseconds), then costs no sleep and wake-up. Anything slower, as a
// round trip over TCP, sleeps: spinning through it would burn a CPU for the
// whole round trip and still lose to the wake-up it saves. The window is
// the tunable "rpc_client_busy_poll_us"; it is off (0) on a machine with one
// usable CPU, where the spinning thread would only keep the answering one
// from running, and at most half the usable CPUs poll at any time. The
// window is timed on the CPU's cycle counter, not the system clock: a spin
// reads no clock.
//
//   if (!rpc::BusyPoll([&] { return semaphore.TryWait(); })) semaphore.Wait();
//
//   rpc::RunEventLoop(io);  // as io.run(), polling after every handler
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_NET_BUSY_POLL_H_
#define VARNELO_NET_BUSY_POLL_H_

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <asio/io_context.hpp>

namespace varnelo::rpc {

// The current polling window in nanoseconds; 0 when busy polling is off.
int64_t BusyPollNanos();

namespace busy_poll_internal {

// One of the places for threads that poll at the same time: at most half
// the usable CPUs poll at once, so that pollers never keep the threads
// they wait for (the peer, the event loop) from a CPU. A thread that finds
// every place taken parks at once.
class Place {
 public:
  Place();
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // The window of this poll; 0 when polling is off or no place was free.
  int64_t window_ns() const { return window_ns_; }

 private:
  int64_t window_ns_ = 0;
};

// A cheap count that grows at a constant rate: the time-stamp counter on
// x86, the virtual counter on ARM, elsewhere the steady clock's
// nanoseconds. Threads on different CPUs may see slightly different
// counts; a difference can only end a poll early.
inline uint64_t CycleCount() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
  uint64_t count;
  asm volatile("mrs %0, cntvct_el0" : "=r"(count));
  return count;
#else
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
#endif
}

// CycleCount's ticks in `nanos` nanoseconds (at least 1 for a positive
// time); the rate is measured against the steady clock once per process.
uint64_t NanosToCycles(int64_t nanos);

// Lets a sibling hyper-thread run while this one spins.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace busy_poll_internal

// Calls `ready` until it returns true or the window, lengthened by
// `extra_ns`, has passed since the first call; returns whether it did.
// With busy polling off, or too many threads polling already, `ready` is
// not called at all, so the caller parks at once.
template <typename Ready>
bool BusyPoll(Ready&& ready, int64_t extra_ns = 0) {
  const busy_poll_internal::Place place;
  if (place.window_ns() <= 0) return false;
  const uint64_t budget = busy_poll_internal::NanosToCycles(
      place.window_ns() + std::max<int64_t>(extra_ns, 0));
  const uint64_t start = busy_poll_internal::CycleCount();
  do {
    if (ready()) return true;
    busy_poll_internal::Pause();
  } while (busy_poll_internal::CycleCount() - start < budget);
  return false;
}

// Runs `io` on the calling thread until it runs out of work or is stopped,
// as io.run() does; after each handler it polls the loop for the next one
// for the busy-polling window before it parks in the loop's wait. Exceptions
// thrown by handlers leave it as they leave io.run().
void RunEventLoop(asio::io_context& io);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_BUSY_POLL_H_
