// Copyright the libvarnelo authors.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "file/file_handle.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace highlevel_adapter_queries_test {
namespace {

class HighlevelAdapterQueriesTest : public ::testing::Test {
 protected:
  HighlevelAdapterQueriesTest()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dir_.path(),
                  "--volume=v:replicated=1"}) {
    context_.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
    options_.registry_addresses_ = {"127.0.0.1:" +
                                    std::to_string(cluster_.tcp_port())};
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.volume_ = "v";
    options_.volume_name = "v";
  }
  void SetUp() override {
    adapter_ = std::make_unique<HighlevelAdapter>(
        "queries", &options_, HighlevelAdapter::kClientServiceType, nullptr,
        nullptr);
    adapter_->StartClient();
  }
  void TearDown() override {
    adapter_->Stop();
    adapter_.reset();
  }

  ScopedGlobalBufferPool buffer_pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dir_;
  cluster::ClusterProcess cluster_;
  OperationContext context_;
  ScopedOperationContext scope_{&context_};
  FuseOptions options_;
  std::unique_ptr<HighlevelAdapter> adapter_;
};

TEST_F(HighlevelAdapterQueriesTest, VolumesResolveByNameAndUuid) {
  std::string uuid = "untouched";
  ASSERT_EQ(0, adapter_->resolve_volume_uuid("", "v", &uuid));
  EXPECT_FALSE(uuid.empty());
  std::string name;
  ASSERT_EQ(0, adapter_->resolve_volume_name("", uuid, &name));
  EXPECT_EQ("v", name);
  std::string missing = "untouched";
  EXPECT_EQ(-ENOENT, adapter_->resolve_volume_uuid("", "nope", &missing));
  EXPECT_EQ(-ENOENT, adapter_->resolve_volume_name("", "nope", &missing));
  EXPECT_EQ("untouched", missing);
}

TEST_F(HighlevelAdapterQueriesTest, MergeOnAReadOnlyHandleIsRefused) {
  FileHandle* handle = nullptr;
  bool created = true;
  ASSERT_EQ(0,
            adapter_->create("/f", 0644, O_CREAT | O_RDWR, &handle, &created));
  ASSERT_EQ(0, adapter_->release(0, &handle));
  created = false;
  ASSERT_EQ(0, adapter_->create("/f", 0644, O_RDONLY, &handle, &created));
  EXPECT_EQ(-EPERM, adapter_->merge(handle, 0, 4096, 0));
  EXPECT_EQ(0, adapter_->release(0, &handle));
}

}  // namespace
}  // namespace highlevel_adapter_queries_test
}  // namespace varnelo
