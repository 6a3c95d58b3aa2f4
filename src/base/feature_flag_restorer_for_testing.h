// Copyright the libvarnelo authors.
//
// Test-only: puts the feature flags back as it found them. Switching flags
// is process-wide (options that imply features switch them while they are
// parsed), so a test that parses options or switches flags holds one for
// its duration and leaves the next test of the binary the defaults:
//
//   test_support::FeatureFlagRestorer restorer;
//   options.Parse({"--registry=r", "//", "/m"}, false);  // tenant flags on
//
// Not for concurrent use with other switching.

#ifndef VARNELO_BASE_FEATURE_FLAG_RESTORER_FOR_TESTING_H_
#define VARNELO_BASE_FEATURE_FLAG_RESTORER_FOR_TESTING_H_

#include <string>
#include <vector>

#include "base/feature_flag.h"

namespace varnelo::test_support {

class FeatureFlagRestorer {
 public:
  FeatureFlagRestorer() : enabled_(FeatureFlag::GetEnabledFeatures()) {}
  ~FeatureFlagRestorer() {
    for (const std::string& name : FeatureFlag::GetFeatureNames()) {
      FeatureFlag::DisableByName(name);
    }
    for (const std::string& name : enabled_) FeatureFlag::ApplyByName(name);
  }

  FeatureFlagRestorer(const FeatureFlagRestorer&) = delete;
  FeatureFlagRestorer& operator=(const FeatureFlagRestorer&) = delete;

 private:
  const std::vector<std::string> enabled_;
};

}  // namespace varnelo::test_support

#endif  // VARNELO_BASE_FEATURE_FLAG_RESTORER_FOR_TESTING_H_
