// Copyright the libvarnelo authors.

#include "base/time_format.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>

namespace varnelo {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;

// Saturates instead of overflowing for absurdly long durations.
int64_t SaturatingMultiply(int64_t value, int64_t factor) {
  int64_t result;
  if (__builtin_mul_overflow(value, factor, &result)) {
    return value < 0 ? std::numeric_limits<int64_t>::min()
                     : std::numeric_limits<int64_t>::max();
  }
  return result;
}

struct DurationUnit {
  int64_t nanos;
  const char* name;
};
constexpr DurationUnit kDurationUnits[] = {
    {86400 * kNanosPerSecond, "d"},
    {3600 * kNanosPerSecond, "h"},
    {60 * kNanosPerSecond, "m"},
    {kNanosPerSecond, "s"},
    {kNanosPerMilli, "ms"},
    {1000, "us"},
    {1, "ns"},
};

struct LatencyUnit {
  int64_t above;
  int64_t divisor;
  const char* name;
  const char* colour;
};
constexpr LatencyUnit kLatencyUnits[] = {
    {59999999999, 60 * kNanosPerSecond, "m ", "\033[1;31m"},
    {999999999, kNanosPerSecond, "s ", "\033[0;31m"},
    {999999, kNanosPerMilli, "ms", "\033[1;31m"},
    {999, 1000, "us", "\033[0;31m"},
    {0, 1, "ns", ""},
};
constexpr char kColourReset[] = "\033[0m";

std::string FormatTime(int64_t seconds, bool utc, const char* format) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts = {};
  if ((utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr) {
    return std::string();
  }
  char buffer[300];
  const size_t length = strftime(buffer, sizeof(buffer), format, &parts);
  return std::string(buffer, length);
}

}  // namespace

std::string FormatDuration(int64_t nanoseconds) {
  std::string text;
  int64_t rest = nanoseconds;
  for (const DurationUnit& unit : kDurationUnits) {
    const int64_t n = rest / unit.nanos;
    if (n > 0) {
      if (!text.empty()) text += ' ';
      text += std::to_string(n);
      text += unit.name;
    }
    rest %= unit.nanos;
  }
  return text.empty() ? "0ns" : text;
}

std::string FormatDurationSeconds(int64_t seconds) {
  return FormatDuration(SaturatingMultiply(seconds, kNanosPerSecond));
}

std::string FormatDurationMillis(int64_t milliseconds) {
  return FormatDuration(SaturatingMultiply(milliseconds, kNanosPerMilli));
}

std::string FormatLatency(int64_t nanoseconds, bool colour, int width) {
  const int number_width = std::max(width - 2, 0);
  std::ostringstream os;
  if (nanoseconds <= 0) {
    os << std::setw(number_width) << 0 << "ns";
    return os.str();
  }
  for (const LatencyUnit& unit : kLatencyUnits) {
    if (nanoseconds <= unit.above) continue;
    if (colour) os << unit.colour;
    os << std::fixed << std::setprecision(2) << std::setw(number_width)
       << static_cast<double>(nanoseconds) / static_cast<double>(unit.divisor)
       << unit.name;
    if (colour) os << kColourReset;
    break;
  }
  return os.str();
}

std::string FormatTimestampNanos(int64_t nanoseconds_since_epoch) {
  return FormatTime(nanoseconds_since_epoch / kNanosPerSecond, /*utc=*/false,
                    "%a %b %d %H:%M:%S %Z %Y") +
         " (" + std::to_string(nanoseconds_since_epoch) + ")";
}

std::string FormatTimestampNanos(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>
        time) {
  return FormatTimestampNanos(
      static_cast<int64_t>(time.time_since_epoch().count()));
}

std::string FormatTimestampMillis(int64_t milliseconds_since_epoch) {
  return FormatTimestampNanos(
      SaturatingMultiply(milliseconds_since_epoch, kNanosPerMilli));
}

std::string FormatCompactUtcTimestamp(int64_t nanoseconds_since_epoch) {
  return FormatTime(nanoseconds_since_epoch / kNanosPerSecond, /*utc=*/true,
                    "%Y%m%dT%H%M%SZ");
}

}  // namespace varnelo
