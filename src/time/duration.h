// Copyright the libvarnelo authors.
//
// Durations print as the count followed directly by the unit: "5s",
// "250ms", "10us", "7ns".

#ifndef VARNELO_TIME_DURATION_H_
#define VARNELO_TIME_DURATION_H_

#include <chrono>
#include <string>

namespace varnelo {

inline std::string DurationToString(std::chrono::seconds d) {
  return std::to_string(d.count()) + "s";
}
inline std::string DurationToString(std::chrono::milliseconds d) {
  return std::to_string(d.count()) + "ms";
}
inline std::string DurationToString(std::chrono::microseconds d) {
  return std::to_string(d.count()) + "us";
}
inline std::string DurationToString(std::chrono::nanoseconds d) {
  return std::to_string(d.count()) + "ns";
}

}  // namespace varnelo

#endif  // VARNELO_TIME_DURATION_H_
