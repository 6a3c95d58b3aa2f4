// Copyright the libvarnelo authors.

#include "api_exerciser.h"

#include <string>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "scoped_temp_dir.h"

namespace varnelo {
namespace api_exerciser_test {
namespace {

ApiExerciserResult RunOnFreshCluster(const ApiExerciserOptions& options, std::string* problems) {
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(ApiExerciser::ClusterFlags(dir.path(), *options.layout));
  ApiExerciserResult result = ApiExerciser(&cluster, options).Run();
  for (const std::string& problem : result.problems) *problems += problem + "\n";
  *problems += "repeat with: " + ApiExerciser::ReproductionCommand(options) + "\n";
  return result;
}

// A short seeded run per layout, with every kind of fault; the long runs
// are the program's (`make exerciser`).
class ApiExerciserTest : public testing::TestWithParam<ApiLayout> {};

TEST_P(ApiExerciserTest, ShortRunWithRestartsAndDrops) {
  ApiExerciserOptions options;
  options.layout = &GetParam();
  options.seed = 11;
  options.operations = 200;
  options.data_restart_every = 70;
  options.metadata_restarts = 1;
  options.drops_per_mille = 10;
  std::string problems;
  const ApiExerciserResult result = RunOnFreshCluster(options, &problems);
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.operations, options.operations) << problems;
  // The faults did happen, and the run reached every kind of call.
  EXPECT_EQ(result.data_restarts, 2);
  EXPECT_EQ(result.metadata_restarts, 1);
  EXPECT_GT(result.aio_requests, 0);
  EXPECT_GT(result.recreates, 0);
  EXPECT_GT(result.renames, 0);
}

// Restarts that lose what no sync covered: fsync may then fail, and the
// files may read as any value the crashes may leave.
TEST_P(ApiExerciserTest, ShortRunLosingUnsyncedWrites) {
  ApiExerciserOptions options;
  options.layout = &GetParam();
  options.seed = 12;
  options.operations = 150;
  options.data_restart_every = 50;
  options.lose_unsynced = true;
  std::string problems;
  const ApiExerciserResult result = RunOnFreshCluster(options, &problems);
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.data_restarts, 3);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ApiExerciserTest, testing::ValuesIn(kApiLayouts),
                         [](const testing::TestParamInfo<ApiLayout>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace api_exerciser_test
}  // namespace varnelo
