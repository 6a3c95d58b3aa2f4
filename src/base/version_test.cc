// Copyright the libvarnelo authors.

#include "base/version.h"

#include <string>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(VersionTest, TextsHaveTheirFormats) {
  EXPECT_EQ("3.0.0", GetShortVersionString());
  // "3.0.0 (" + eleven lower-case hex digits + ")".
  const std::string& full = GetFullVersionString();
  ASSERT_EQ(19u, full.size()) << full;
  EXPECT_EQ("3.0.0 (", full.substr(0, 7));
  EXPECT_EQ(std::string::npos,
            full.substr(7, 11).find_first_not_of("0123456789abcdef"))
      << full;
  EXPECT_EQ(')', full.back());
  EXPECT_FALSE(GetPackageOsName().empty());
  EXPECT_TRUE(IsOfficialRelease());
  // The same process-wide objects every time.
  EXPECT_EQ(&GetFullVersionString(), &GetFullVersionString());
}

TEST(VersionTest, OfficialReleaseTest) {
  struct Case {
    const char* full_version;
    bool official;
  } cases[] = {
      {"trunk version ", false},
      {"trunk version 3.0.0 (abc)", false},
      {"trunk version", true},
      {"trunk", true},
      {"", true},
      {"3.0.0 (0123456789a)", true},
      {"Trunk version 3", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.official,
              version_internal::IsOfficialReleaseVersion(c.full_version))
        << '"' << c.full_version << '"';
  }
}

}  // namespace
}  // namespace varnelo
