// Copyright the libvarnelo authors.

#include "file_exerciser.h"

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "scoped_temp_dir.h"

namespace varnelo {
namespace {

struct Mode {
  const char* name;
  bool caching;
  bool encrypted;
};

constexpr Mode kModes[] = {{"Cached", true, false},
                           {"CachedEncrypted", true, true},
                           {"Direct", false, false},
                           {"DirectEncrypted", false, true}};

// Runs the exerciser against a cluster of its own; `problems` gets the
// run's problem lines, one per line.
ExerciserResult RunInFreshCluster(const ExerciserOptions& options, std::string* problems) {
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(FileExerciser::ClusterFlags(dir.path(), options));
  ExerciserResult result = FileExerciser(&cluster, options).Run();
  for (const std::string& problem : result.problems) *problems += problem + "\n";
  return result;
}

// A short seeded run in every mode over each layout (a suite, and so a
// ctest entry, per layout); the long runs are the program's.
class FileExerciserTest : public testing::TestWithParam<Mode> {
 protected:
  void Exercise(const ExerciserLayout& layout) {
    const Mode& mode = GetParam();
    ExerciserOptions options;
    layout.ApplyTo(&options);
    options.seed = 20261214;
    options.operations = 200;
    options.caching = mode.caching;
    options.encrypted = mode.encrypted;
    std::string problems;
    const ExerciserResult result = RunInFreshCluster(options, &problems);
    EXPECT_EQ(result.mismatches, 0) << problems;
    EXPECT_EQ(result.failures, 0) << problems;
    EXPECT_EQ(result.unexplained_syncs, 0) << problems;
    EXPECT_EQ(result.operations, options.operations) << problems;
    // The run is worth its time only when crashes found unsynced writes.
    EXPECT_GT(result.unsynced_crashes, 0);
  }
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) { return info.param.name; }

class ObjectsOverThreeExerciserTest : public FileExerciserTest {};
TEST_P(ObjectsOverThreeExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[0]);
}
INSTANTIATE_TEST_SUITE_P(Modes, ObjectsOverThreeExerciserTest, testing::ValuesIn(kModes),
                         ModeName);

class BlocksOverFourExerciserTest : public FileExerciserTest {};
TEST_P(BlocksOverFourExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[1]);
}
INSTANTIATE_TEST_SUITE_P(Modes, BlocksOverFourExerciserTest, testing::ValuesIn(kModes),
                         ModeName);

class AwkwardBlocksExerciserTest : public FileExerciserTest {};
TEST_P(AwkwardBlocksExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[2]);
}
INSTANTIATE_TEST_SUITE_P(Modes, AwkwardBlocksExerciserTest, testing::ValuesIn(kModes),
                         ModeName);

class OneStripeExerciserTest : public FileExerciserTest {};
TEST_P(OneStripeExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[3]);
}
INSTANTIATE_TEST_SUITE_P(Modes, OneStripeExerciserTest, testing::ValuesIn(kModes),
                         ModeName);

// A coded segment (2 data and 1 parity stripe, block-level) for a few
// dozen operations: two client instances take turns on the file with
// direct transfers while devices go down and come back. Seeded, so a
// failure is repeatable with the program (--layout=coded-2+1-blocks
// --mode=direct --two-writers --operations=60 --outages-per-mille=60
// --seed=20261214 --trace).
TEST(CodedExerciserTest, TwoWritersWithOutagesNoMismatchOneLeaseHolder) {
  ExerciserOptions options;
  kExerciserLayouts[5].ApplyTo(&options);
  ASSERT_EQ(options.coding_stripes, 1);
  options.seed = 20261214;
  options.operations = 60;
  options.caching = false;
  options.writers = 2;
  // Often enough that a short run sees devices go down and come back.
  options.outages_per_mille = 60;
  std::string problems;
  const ExerciserResult result = RunInFreshCluster(options, &problems);
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.lease_violations, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.operations, options.operations) << problems;
  EXPECT_GT(result.outages, 0);
  EXPECT_GT(result.writer_turns, 0);
  EXPECT_GT(result.lease_checks, 0);
}

}  // namespace
}  // namespace varnelo
