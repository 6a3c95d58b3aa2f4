// Copyright the libvarnelo authors.
//
// Texts of durations, latencies and timestamps.
//
// Thread-safety: every function may be called from any thread; the time
// conversions use the re-entrant forms of the C library.

#ifndef VARNELO_BASE_TIME_FORMAT_H_
#define VARNELO_BASE_TIME_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace varnelo {

// "1d 1h 1m 1s 1ms 1us 1ns": every non-zero unit from days down to
// nanoseconds; "0ns" for zero and negative durations.
std::string FormatDuration(int64_t nanoseconds);
std::string FormatDurationSeconds(int64_t seconds);
std::string FormatDurationMillis(int64_t milliseconds);

// One unit (m, s, ms, us or ns, each two characters wide) with two
// decimals, right-aligned in `width` columns; with `colour` wrapped in
// terminal colour codes that grow redder with the latency.
std::string FormatLatency(int64_t nanoseconds, bool colour, int width);

// "Thu Jan 01 01:00:00 CET 1970 (0)": the local time of the whole seconds
// followed by the exact nanosecond count.
std::string FormatTimestampNanos(int64_t nanoseconds_since_epoch);
std::string FormatTimestampNanos(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>
        time);
std::string FormatTimestampMillis(int64_t milliseconds_since_epoch);

// "19700101T000000Z": the UTC time of the whole seconds.
std::string FormatCompactUtcTimestamp(int64_t nanoseconds_since_epoch);

}  // namespace varnelo

#endif  // VARNELO_BASE_TIME_FORMAT_H_
