// Copyright the libvarnelo authors.

#include "base/feature_flag.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

FeatureFlag flag_off("test_flag_off", false);
FeatureFlag flag_on("test_flag_on", true);
FeatureFlag flag_other("test_flag_other", false);

void ResetDefaults() {
  FeatureFlag::DisableByName("test_flag_off");
  FeatureFlag::ApplyByName("test_flag_on");
  FeatureFlag::DisableByName("test_flag_other");
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(FeatureFlagTest, DefaultsHold) {
  EXPECT_TRUE(flag_on.IsEnabled());
  EXPECT_EQ("test_flag_on", flag_on.name());
}

TEST(FeatureFlagTest, ApplyByNameTable) {
  struct Case {
    std::string text;
    bool known;
    bool off_after;  // state of test_flag_off afterwards
    bool on_after;   // state of test_flag_on afterwards
  } cases[] = {
      {"test_flag_off", true, true, true},
      {"notest_flag_off", true, false, true},
      {"notest_flag_on", true, false, false},
      {"test_flag_on", true, false, true},
      {"nonotest_flag_on", false, false, true},
      {"Test_flag_off", false, false, true},
      {"no", false, false, true},
      {"", false, false, true},
      {"test_flag", false, false, true},
      {"all", false, false, true},
  };
  for (const Case& c : cases) {
    ResetDefaults();
    EXPECT_EQ(c.known, FeatureFlag::ApplyByName(c.text)) << c.text;
    EXPECT_EQ(c.off_after, flag_off.IsEnabled()) << c.text;
    EXPECT_EQ(c.on_after, flag_on.IsEnabled()) << c.text;
  }
  // Disabling a flag that is off already still answers true.
  ResetDefaults();
  EXPECT_TRUE(FeatureFlag::ApplyByName("notest_flag_off"));
  EXPECT_FALSE(flag_off.IsEnabled());
}

TEST(FeatureFlagTest, ExactNameQueries) {
  ResetDefaults();
  EXPECT_TRUE(FeatureFlag::IsFeatureEnabled("test_flag_on"));
  EXPECT_FALSE(FeatureFlag::IsFeatureEnabled("notest_flag_off"));
  EXPECT_FALSE(FeatureFlag::IsFeatureEnabled("notest_flag_on"));
  EXPECT_FALSE(FeatureFlag::IsFeatureEnabled("unknown"));

  EXPECT_FALSE(FeatureFlag::DisableByName("notest_flag_on"));
  EXPECT_TRUE(flag_on.IsEnabled());
  EXPECT_TRUE(FeatureFlag::DisableByName("test_flag_on"));
  EXPECT_FALSE(flag_on.IsEnabled());
  EXPECT_FALSE(FeatureFlag::DisableByName("unknown"));
}

TEST(FeatureFlagTest, EnableAllAndNameLists) {
  ResetDefaults();
  std::vector<std::string> names = FeatureFlag::GetFeatureNames();
  EXPECT_TRUE(Contains(names, "test_flag_off"));
  EXPECT_TRUE(Contains(names, "test_flag_on"));
  EXPECT_TRUE(Contains(names, "test_flag_other"));
  std::vector<std::string> enabled = FeatureFlag::GetEnabledFeatures();
  EXPECT_TRUE(Contains(enabled, "test_flag_on"));
  EXPECT_FALSE(Contains(enabled, "test_flag_off"));

  FeatureFlag::EnableAll();
  EXPECT_TRUE(flag_off.IsEnabled());
  EXPECT_TRUE(flag_on.IsEnabled());
  EXPECT_TRUE(flag_other.IsEnabled());
  EXPECT_EQ(FeatureFlag::GetFeatureNames().size(),
            FeatureFlag::GetEnabledFeatures().size());
  ResetDefaults();
}

TEST(FeatureFlagDeathTest, TakenNamesEndTheProcess) {
  EXPECT_DEATH(FeatureFlag("test_flag_on", true),
               "Feature name test_flag_on already taken");
  EXPECT_DEATH(FeatureFlag("notest_flag_on", true),
               "Feature name notest_flag_on cannot be taken");
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

// A flag whose name is the disabling form of a later flag: the later one
// cannot be taken either.
FeatureFlag flag_prefixed("nofancy_test_flag", false);

TEST(FeatureFlagDeathTest, BaseOfDisablingFormCannotBeTaken) {
  EXPECT_DEATH(FeatureFlag("fancy_test_flag", true),
               "Feature name fancy_test_flag cannot be taken");
}

}  // namespace
}  // namespace varnelo
