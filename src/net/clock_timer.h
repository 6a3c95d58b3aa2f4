// Copyright the libvarnelo authors.
//
// ClockTimer: an asio timer whose time is the coarse monotonic reading of
// the installed Clock (Clock::steady_coarse_clock), so that its expiry
// follows the same clock as every other time reading of the library, the
// FakeClock of a test included.
//
//   ClockTimer timer(io_context);
//   timer.expires_at(ClockTimerExpiryAfter(timeout_ns));
//   timer.async_wait(handler);
//
// asio sleeps in the kernel until the earliest expiry of its timers as
// measured when it goes to sleep; it cannot hear of an installed clock
// that jumps. Once the clock has been replaced or set (which tests do and
// the library never does), no sleep of a ClockTimer's loop lasts longer
// than kJumpingClockWaitNanos, so that a timer whose time a jump has
// reached runs within that long. Timers armed before the first jump keep
// their one sleep.
//
// Thread-safety: as asio's timers (one object, one thread at a time);
// ClockMayJump may be read from any thread.

#ifndef VARNELO_NET_CLOCK_TIMER_H_
#define VARNELO_NET_CLOCK_TIMER_H_

#include <algorithm>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>

#include "time/clock.h"

namespace varnelo::rpc {

// The longest sleep of a ClockTimer's loop once the clock has jumped.
inline constexpr int64_t kJumpingClockWaitNanos = 10000000;

// True from the first replacement or setting of the installed clock on.
bool ClockMayJump();

struct ClockTimerWaitTraits {
  using clock = Clock::steady_coarse_clock;

  static clock::duration to_wait_duration(const clock::duration& wait) {
    if (!ClockMayJump()) return wait;
    return std::min(wait, clock::duration(kJumpingClockWaitNanos));
  }

  static clock::duration to_wait_duration(const clock::time_point& expiry) {
    const clock::time_point now = clock::now();
    if (expiry <= now) return clock::duration::zero();
    return to_wait_duration(expiry - now);
  }
};

using ClockTimer = asio::basic_waitable_timer<Clock::steady_coarse_clock,
                                              ClockTimerWaitTraits>;

// Now plus `interval_ns` on the timer's clock, saturating at the latest
// time; a negative interval is now.
ClockTimer::time_point ClockTimerExpiryAfter(int64_t interval_ns);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CLOCK_TIMER_H_
