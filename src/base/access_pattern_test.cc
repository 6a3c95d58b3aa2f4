// Copyright the libvarnelo authors.

#include "base/access_pattern.h"

#include <sstream>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(AccessPatternTest, Names) {
  struct Case {
    int32_t value;
    const char* name;
  } cases[] = {{0, "Undecided"},
               {1, "Random"},
               {2, "ExpectingSequential"},
               {3, "Sequential"},
               {4, "Invalid AccessPattern"},
               {-1, "Invalid AccessPattern"}};
  for (const Case& c : cases) {
    const auto pattern = static_cast<AccessPattern>(c.value);
    EXPECT_STREQ(c.name, AccessPatternName(pattern));
    EXPECT_EQ(c.name, AccessPatternToString(pattern));
    std::ostringstream os;
    os << pattern;
    EXPECT_EQ(c.name, os.str());
  }
}

}  // namespace
}  // namespace varnelo
