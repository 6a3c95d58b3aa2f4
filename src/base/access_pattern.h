// Copyright the libvarnelo authors.
//
// The access patterns that the access-pattern detector reports per I/O
// stream, and their names.
//
// Thread-safety: plain values and constant texts.

#ifndef VARNELO_BASE_ACCESS_PATTERN_H_
#define VARNELO_BASE_ACCESS_PATTERN_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace varnelo {

enum class AccessPattern : int32_t {
  kUndecided = 0,
  kRandom = 1,
  kExpectingSequential = 2,
  kSequential = 3,
};

// "Undecided", "Random", "ExpectingSequential", "Sequential", or
// "Invalid AccessPattern" for any other value.
const char* AccessPatternName(AccessPattern pattern);
std::string AccessPatternToString(AccessPattern pattern);
std::ostream& operator<<(std::ostream& os, AccessPattern pattern);

}  // namespace varnelo

#endif  // VARNELO_BASE_ACCESS_PATTERN_H_
