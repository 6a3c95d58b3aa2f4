// Copyright the libvarnelo authors.

#include "base/access_pattern.h"

namespace varnelo {

const char* AccessPatternName(AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::kUndecided:
      return "Undecided";
    case AccessPattern::kRandom:
      return "Random";
    case AccessPattern::kExpectingSequential:
      return "ExpectingSequential";
    case AccessPattern::kSequential:
      return "Sequential";
  }
  return "Invalid AccessPattern";
}

std::string AccessPatternToString(AccessPattern pattern) {
  return AccessPatternName(pattern);
}

std::ostream& operator<<(std::ostream& os, AccessPattern pattern) {
  return os << AccessPatternName(pattern);
}

}  // namespace varnelo
