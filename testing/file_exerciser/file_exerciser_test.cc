// Copyright the libvarnelo authors.

#include "file_exerciser.h"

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

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

// A short seeded run in every mode; the long runs are the program's.
class FileExerciserTest : public testing::TestWithParam<Mode> {};

TEST_P(FileExerciserTest, NoMismatchAndNoLostAcknowledgedWrite) {
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(FileExerciser::ClusterFlags(dir.path()));
  ExerciserOptions options;
  options.seed = 20261214;
  options.operations = 400;
  options.caching = GetParam().caching;
  options.encrypted = GetParam().encrypted;
  const ExerciserResult result = FileExerciser(&cluster, options).Run();
  std::string problems;
  for (const std::string& problem : result.problems) problems += problem + "\n";
  EXPECT_EQ(result.mismatches, 0) << problems;
  EXPECT_EQ(result.failures, 0) << problems;
  EXPECT_EQ(result.operations, options.operations) << problems;
}

INSTANTIATE_TEST_SUITE_P(Modes, FileExerciserTest,
                         testing::Values(Mode{"Cached", true, false},
                                         Mode{"CachedEncrypted", true, true},
                                         Mode{"Direct", false, false},
                                         Mode{"DirectEncrypted", false, true}),
                         [](const testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace varnelo
