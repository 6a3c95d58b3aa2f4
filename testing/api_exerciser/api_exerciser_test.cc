// Copyright the libvarnelo authors.

#include "api_exerciser.h"

#include <fcntl.h>
#include <varnelo/varnelo.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "scoped_temp_dir.h"

namespace varnelo {
namespace api_exerciser_test {
namespace {

ApiExerciserResult RunOnFreshCluster(const ApiExerciserOptions& options,
                                     std::string* problems) {
  cluster::ScopedTempDir dir;
  cluster::ClusterProcess cluster(
      ApiExerciser::ClusterFlags(dir.path(), *options.layout));
  ApiExerciserResult result = ApiExerciser(&cluster, options).Run();
  for (const std::string& problem : result.problems)
    *problems += problem + "\n";
  *problems +=
      "repeat with: " + ApiExerciser::ReproductionCommand(options) + "\n";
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
  EXPECT_EQ(result.failed_syncs, 0) << "nothing was lost: " << problems;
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

// Whether any file under `directory` holds `text`.
bool StoreHolds(const std::string& directory, const std::string& text) {
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// The encrypted layouts keep their files encrypted at the data services:
// what the plain volume stores as written, the encrypted one does not.
TEST(ApiExerciserLayoutTest, EncryptedVolumesStoreNoPlaintext) {
  const std::string marker =
      "a marker the data services must not see in the clear";
  for (const char* name : {"replicated", "replicated-encrypted"}) {
    SCOPED_TRACE(name);
    const ApiLayout& layout = *FindApiLayout(name);
    cluster::ScopedTempDir dir;
    cluster::ClusterProcess cluster(
        ApiExerciser::ClusterFlags(dir.path(), layout));
    std::string a = "--no-statuspage-server";
    std::string b = "--no-metric-pushes";
    std::vector<char*> argv = {a.data(), b.data()};
    const std::string registry =
        "127.0.0.1:" + std::to_string(cluster.tcp_port());
    ASSERT_EQ(
        varnelo_create_adapter_with_options(registry.c_str(), 2, argv.data()),
        0);
    const std::string path = std::string("/") + layout.volume + "/marked";
    varnelo_fh* fh = varnelo_create(path.c_str(), 0644);
    ASSERT_NE(fh, nullptr);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(
          varnelo_write(fh, marker.data(), i * 4096, marker.size(), false),
          static_cast<ssize_t>(marker.size()));
    }
    EXPECT_EQ(varnelo_fsync(fh), 0);
    EXPECT_EQ(varnelo_close(fh), 0);
    fh = varnelo_open(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(fh, nullptr);
    std::string back(marker.size(), '\0');
    EXPECT_EQ(varnelo_read(fh, back.data(), 4096, back.size()),
              static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, marker);
    EXPECT_EQ(varnelo_close(fh), 0);
    EXPECT_EQ(varnelo_destroy_adapter(), 0);
    cluster.Control("data-sync");
    EXPECT_EQ(StoreHolds(dir.path() + "/d1", marker),
              layout.volume == std::string("replicated"));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ApiExerciserTest,
                         testing::ValuesIn(kApiLayouts),
                         [](const testing::TestParamInfo<ApiLayout>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0';
                                ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace api_exerciser_test
}  // namespace varnelo
