// Copyright the libvarnelo authors.
//
// The names under which the units of the volume layer register their
// tunables, feature flags and metrics at load: the option table, the
// registry's overrides and the metrics pages find them only by these names,
// so a misspelt or missing registration is a silent fault.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace registrations_test {
namespace {

std::map<std::string, std::string> TunableDefaults() {
  std::map<std::string, std::string> defaults;
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    defaults[constant->name()] = constant->DefaultValueToString();
  }
  return defaults;
}

TEST(VolumeLayerRegistrationsTest, TunablesHaveTheirNamesAndDefaults) {
  struct Case {
    const char* name;
    const char* default_value;
  };
  const std::vector<Case> cases = {
      {"keep_volumes_open", "1"},
      {"filename_prefetch_gc_interval_s", "10"},
      {"filename_prefetch_gc_threshold_s", "120"},
      {"filename_prefetch_too_early_ms", "1500"},
      {"filename_prefetch_too_late_ms", "500"},
      {"disable_external_location_io", "0"},
      {"disable-readdir-prefetch", "0"},
      {"force-disable-page-cache", "0"},
      {"disable-lookup-cache", "0"},
      {"disable-dentry-cache", "0"},
      {"improved-interhost-consistency", "1"},
      {"enable-forked-getent", "0"},
      {"user-translation-initial-buffer-size", "-1"},
      {"check-acl-principal-max-length", "0"},
  };
  const std::map<std::string, std::string> defaults = TunableDefaults();
  for (const Case& c : cases) {
    auto it = defaults.find(c.name);
    ASSERT_NE(it, defaults.end()) << c.name << " is not registered";
    EXPECT_EQ(it->second, c.default_value) << c.name;
  }
  // The delimiter of file versions is the one character "#", whose text
  // form (a char's code in decimal) is "35".
  ASSERT_EQ(defaults.count("file-version-delimiter"), 1u);
  EXPECT_EQ("35", defaults.at("file-version-delimiter"));
}

TEST(VolumeLayerRegistrationsTest, FeatureFlagsAreRegisteredAndOff) {
  const std::vector<std::string> names = FeatureFlag::GetFeatureNames();
  for (const char* name :
       {"tenant_hierarchy", "deprioritize-readdir", "hierarchical_volumes"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_FALSE(FeatureFlag::IsFeatureEnabled(name)) << name;
  }
  // The option "multi-tenant" turns the tenant tree on by this name.
  ASSERT_TRUE(FeatureFlag::ApplyByName("tenant_hierarchy"));
  EXPECT_TRUE(FeatureFlag::IsFeatureEnabled("tenant_hierarchy"));
  EXPECT_TRUE(FeatureFlag::DisableByName("tenant_hierarchy"));
}

TEST(VolumeLayerRegistrationsTest, MetricsAreRegisteredWithTheirHelpTexts) {
  const std::map<std::string, std::string> cases = {
      {"/file/file_prefetch_horizons",
       "Number of sequential windows for file prefetching with this prefetch "
       "horizon."},
      {"/file/prefetches_triggered", "Number of file prefetches triggered"},
      {"/file/prefetches_successful",
       "Number of file prefetches that were successful"},
      {"/lowlevel/metadata_cache/"
       "prefetch_lookup_entry_dropped_concurrent_modification",
       "Number a Lookup Entry update from a Prefetch was dropped because there "
       "were "
       "concurrent modifications"},
      {"/lowlevel/metadata_cache/"
       "prefetch_dir_entries_dropped_concurrent_modification",
       "Number a Directory Entries update from a Prefetch was dropped because "
       "there were "
       "concurrent modifications"},
      {"/lowlevel/lookup_table_size", "Number of cached inode mappings"},
      {"/client/unmappable_users",
       "List of user that are not mappable locally"},
  };
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  for (const auto& [name, help] : cases) {
    auto it = metrics.find(name);
    ASSERT_NE(it, metrics.end()) << name << " is not registered";
    EXPECT_EQ(it->second->description(), help) << name;
  }
}

}  // namespace
}  // namespace registrations_test
}  // namespace varnelo
