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
ExerciserResult RunInFreshCluster(const ExerciserOptions& options,
                                  std::string* problems) {
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(
      FileExerciser::ClusterFlags(dir.path(), options));
  ExerciserResult result = FileExerciser(&cluster, options).Run();
  for (const std::string& problem : result.problems)
    *problems += problem + "\n";
  return result;
}

// A short seeded run in every mode over each layout (a suite, and so a
// ctest entry, per layout); the long runs are the program's.
class FileExerciserTest : public testing::TestWithParam<Mode> {
 protected:
  // Runs `options` (seed, operations and what the layout sets are filled
  // in here) in the parameter's mode and checks what every run must hold.
  ExerciserResult Exercise(const ExerciserLayout& layout,
                           ExerciserOptions options = DefaultOptions()) {
    const Mode& mode = GetParam();
    layout.ApplyTo(&options);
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
    return result;
  }

 private:
  static ExerciserOptions DefaultOptions() {
    ExerciserOptions options;
    options.seed = 20261214;
    return options;
  }
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  return info.param.name;
}

class ObjectsOverThreeExerciserTest : public FileExerciserTest {};
TEST_P(ObjectsOverThreeExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[0]);
}
INSTANTIATE_TEST_SUITE_P(Modes, ObjectsOverThreeExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

class BlocksOverFourExerciserTest : public FileExerciserTest {};
TEST_P(BlocksOverFourExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[1]);
}
INSTANTIATE_TEST_SUITE_P(Modes, BlocksOverFourExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

class AwkwardBlocksExerciserTest : public FileExerciserTest {};
TEST_P(AwkwardBlocksExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[2]);
}
INSTANTIATE_TEST_SUITE_P(Modes, AwkwardBlocksExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

class OneStripeExerciserTest : public FileExerciserTest {};
TEST_P(OneStripeExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  Exercise(kExerciserLayouts[3]);
}
INSTANTIATE_TEST_SUITE_P(Modes, OneStripeExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

// A short seeded run through the handles of a whole file in every mode
// (a suite per layout); the long runs are the program's (--handles).
class HandleExerciserTest : public FileExerciserTest {
 protected:
  void ExerciseWholeFile(const ExerciserLayout& layout) {
    ExerciserOptions options;
    options.through_handles = true;
    options.seed = 20261219;
    EXPECT_GT(Exercise(layout, options).reopens, 0);
  }
};

class ReplicatedFileExerciserTest : public HandleExerciserTest {};
TEST_P(ReplicatedFileExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  ExerciseWholeFile(kHandleExerciserLayouts[0]);
}
INSTANTIATE_TEST_SUITE_P(Modes, ReplicatedFileExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

class StripedFileExerciserTest : public HandleExerciserTest {};
TEST_P(StripedFileExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  ExerciseWholeFile(kHandleExerciserLayouts[1]);
}
INSTANTIATE_TEST_SUITE_P(Modes, StripedFileExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

class CodedFileExerciserTest : public HandleExerciserTest {};
TEST_P(CodedFileExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  ExerciseWholeFile(kHandleExerciserLayouts[2]);
}
INSTANTIATE_TEST_SUITE_P(Modes, CodedFileExerciserTest,
                         testing::ValuesIn(kModes), ModeName);

// A write of one open that its close left unsynced at the data service,
// then an fsync of the next open: the fsync synced nothing (the new open's
// file had written nothing yet), a crash took the write, and the final
// read (operation 300) returned the bytes of an older synced write.
// Seeded as --handles --layout=file-replicated-2 --mode=cached
// --operations=300 --seed=1 --trace (write at operation 293, reopen at
// 294, fdatasync at 295).
TEST(HandleExerciserFaultTest, FsyncAfterReopenCoversTheLastOpensWrites) {
  ExerciserOptions options;
  kHandleExerciserLayouts[0].ApplyTo(&options);
  options.through_handles = true;
  options.seed = 1;
  options.operations = 300;
  std::string problems;
  const ExerciserResult result = RunInFreshCluster(options, &problems);
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.operations, options.operations) << problems;
}

// A seeded coded run of two client instances with devices going down and
// coming back: every operation done, with no mismatch and never a second
// lease holder. Returns the result for what the run must have gone through.
ExerciserResult ExerciseTwoWritersWithOutages(const ExerciserLayout& layout,
                                              uint64_t seed, int64_t operations,
                                              bool caching,
                                              int outages_per_mille) {
  ExerciserOptions options;
  layout.ApplyTo(&options);
  options.seed = seed;
  options.operations = operations;
  options.caching = caching;
  options.writers = 2;
  options.outages_per_mille = outages_per_mille;
  std::string problems;
  const ExerciserResult result = RunInFreshCluster(options, &problems);
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.lease_violations, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.operations, options.operations) << problems;
  EXPECT_GT(result.outages, 0);
  EXPECT_GT(result.lease_checks, 0);
  return result;
}

// A coded segment (2 data and 1 parity stripe, block-level) for a few
// dozen operations: two client instances take turns on the file with
// direct transfers while devices go down and come back. Seeded, so a
// failure is repeatable with the program (--layout=coded-2+1-blocks
// --mode=direct --two-writers --operations=60 --outages-per-mille=60
// --seed=20261214 --trace).
TEST(CodedExerciserTest, TwoWritersWithOutagesNoMismatchOneLeaseHolder) {
  ASSERT_EQ(kExerciserLayouts[5].coding_stripes, 1);
  // Outages often enough that a short run sees devices go down and come
  // back.
  const ExerciserResult result = ExerciseTwoWritersWithOutages(
      kExerciserLayouts[5], 20261214, 60, /*caching=*/false,
      /*outages_per_mille=*/60);
  EXPECT_GT(result.writer_turns, 0);
}

// A cached 4+2 segment whose writer reopens the file while a device is down:
// the close's unlock of that device's stripe is lost, and the lock stays
// under the closed open's owner id until the data service's timeout. That
// is no second lease: the closed open believes in none. Seeded as
// --layout=coded-4+2-blocks --mode=cached --two-writers --operations=30
// --outages-per-mille=30 --seed=3 --trace.
TEST(CodedExerciserTest, ReopenDuringOutageLeavesNoSecondLease) {
  ASSERT_EQ(kExerciserLayouts[4].coding_stripes, 2);
  const ExerciserResult result = ExerciseTwoWritersWithOutages(
      kExerciserLayouts[4], 3, 30, /*caching=*/true, /*outages_per_mille=*/30);
  EXPECT_GT(result.reopens, 0);
}

// Cached 4+2 segments whose data services crash and restart under a
// stream of cached writes while one or two devices go down at a time:
// stripes fall behind for different reasons at once. Every operation
// done, no mismatch. Seeded; each case repeats with the program
// (--layout=coded-4+2-blocks --mode=cached --retry-delay=0 --trace and the
// case's numbers). Each case is an entry of its own: they wait on
// restarts more than they compute, and run side by side.
struct CrashCase {
  const char* name;
  uint64_t seed;
  int64_t operations;
  int outages_per_mille;
  int crashes_per_mille = 20;
};

class CodedExerciserCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CodedExerciserCrashTest, LeaveTheCodeConsistent) {
  const CrashCase& c = GetParam();
  ASSERT_EQ(kExerciserLayouts[4].coding_stripes, 2);
  ExerciserOptions options;
  kExerciserLayouts[4].ApplyTo(&options);
  options.seed = c.seed;
  options.operations = c.operations;
  options.crashes_per_mille = c.crashes_per_mille;
  options.outages_per_mille = c.outages_per_mille;
  std::string problems;
  const ExerciserResult result = RunInFreshCluster(options, &problems);
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.operations, options.operations) << problems;
  EXPECT_GT(result.unsynced_crashes, 0);
  EXPECT_GT(result.wide_outages, 0);
}

INSTANTIATE_TEST_SUITE_P(
    , CodedExerciserCrashTest,
    ::testing::Values(
        // A catch-up that wrote the rows holding unwritten data whole to
        // the stripes behind since the last commit took them as done on a
        // stripe behind for longer as well, which came out current with
        // its old share of them: the next write that loaded such a row
        // failed with EPERM "inconsistent erasure code" (operation 72,
        // once the services refuse the changes of a writer whose locks
        // they forgot).
        CrashCase{"RowsWrittenWhole", 1619, 80, 20},
        // Truncations passed a data stripe that was away, and a crash
        // undid its reset for the rebuild; the restore after the crash
        // kept that stripe's old bytes as they were and encoded the parity
        // from them: a read through the parity (operation 429) returned
        // bytes cut before.
        CrashCase{"RestoreBesideAnOutdatedDataStripe", 1609, 430, 15},
        // A parity stripe far behind was caught up while rows written back
        // since the last commit were not committed yet: rebuilt onto it
        // under their write-backs' ids, its commit at the segment's id was
        // refused as a bug, and the write that needed it (operation 88)
        // failed with EIO "Cannot commit F as too many stripes are
        // outdated".
        CrashCase{"CatchUpOverWriteBacksNotYetCommitted", 21, 100, 30, 30}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace varnelo
