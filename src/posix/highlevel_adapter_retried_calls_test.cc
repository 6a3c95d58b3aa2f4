// Copyright the libvarnelo authors.
//
// Namespace and size changes whose first attempt took effect at the
// metadata service but whose answer was lost with the connection: the
// library sends the call again, with the same request id, and reports
// what the first attempt did, never ENOENT, EEXIST or EIO for the change
// it made itself. Against the test cluster on loopback, on the volume "v"
// (one replica) and the coded volume "ec" (two data stripes, one coding
// stripe on three data services).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "cluster_process.h"
#include "file/file_handle.h"
#include "net/buffer_pool.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "scoped_temp_dir.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace highlevel_adapter_retried_calls_test {
namespace {

constexpr int64_t kObjectSize = 65536;

class RetriedCallsTest : public ::testing::Test {
 protected:
  RetriedCallsTest()
      : cluster_({"--registry", "--metadata-service=" + metadata_dir_.path(),
                  "--data-service=1:" + data_dirs_[0].path(),
                  "--data-service=2:" + data_dirs_[1].path(),
                  "--data-service=3:" + data_dirs_[2].path(),
                  "--volume=v:replicated=1",
                  "--volume=ec:rs=2+1,object=" + std::to_string(kObjectSize)}) {
    context_.SetCaller(::getuid(), ::getgid(), ::getpid(), nullptr, 022);
    options_.registry_addresses_ = {"127.0.0.1:" +
                                    std::to_string(cluster_.tcp_port())};
    options_.no_timesync = true;
    options_.no_metric_pushes = true;
    options_.no_statuspage_server = true;
    adapter_.StartClient();
  }
  ~RetriedCallsTest() override { adapter_.Stop(); }

  // A file of `size` bytes at `path`.
  void MakeFile(const std::string& path, int64_t size) {
    FileHandle* handle = nullptr;
    bool created = true;
    ASSERT_EQ(0, adapter_.create(path.c_str(), 0644, O_RDWR | O_CREAT, &handle,
                                 &created));
    const std::vector<char> data(static_cast<size_t>(size), 'd');
    if (size > 0) {
      ASSERT_EQ(size, adapter_.write(data.data(), data.size(), 0, false, handle,
                                     nullptr));
    }
    ASSERT_EQ(0, adapter_.flush(handle));
    ASSERT_EQ(0, adapter_.release(0, &handle));
  }
  bool Exists(const std::string& path) {
    struct stat st;
    return adapter_.getattr(path.c_str(), &st) == 0;
  }
  int64_t SizeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(0, adapter_.getattr(path.c_str(), &st)) << path;
    return st.st_size;
  }
  // The next call of `method` takes effect, then its connection is reset
  // instead of the answer going out.
  void LoseNextAnswer(const std::string& method) {
    cluster_.Control("metadata-fault method=" + method +
                     " count=1 drop_after_run=1");
  }

  ScopedGlobalBufferPool buffer_pool_;
  cluster::ScopedTempDir metadata_dir_;
  cluster::ScopedTempDir data_dirs_[3];
  cluster::ClusterProcess cluster_;
  OperationContext context_;
  ScopedOperationContext scope_{&context_};
  FuseOptions options_;
  HighlevelAdapter adapter_{"retried_calls", &options_,
                            HighlevelAdapter::kClientServiceType, nullptr,
                            nullptr};
};

TEST_F(RetriedCallsTest, NamespaceChangesReportTheirFirstAttempt) {
  struct Case {
    const char* name;
    const char* method;  // whose first answer is lost
    std::function<void()> setup;
    std::function<int()> call;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"rename", "rename", [&] { MakeFile("/v/r1", 10); },
       [&] { return adapter_.rename("/v/r1", "/v/r2"); },
       [&] {
         EXPECT_FALSE(Exists("/v/r1"));
         EXPECT_TRUE(Exists("/v/r2"));
       }},
      {"rename onto an existing file", "rename",
       [&] {
         MakeFile("/v/o1", 10);
         MakeFile("/v/o2", 20);
       },
       [&] { return adapter_.rename("/v/o1", "/v/o2"); },
       [&] {
         EXPECT_FALSE(Exists("/v/o1"));
         EXPECT_EQ(10, SizeOf("/v/o2"));
       }},
      {"rename of a coded file", "rename", [&] { MakeFile("/ec/r1", 10); },
       [&] { return adapter_.rename("/ec/r1", "/ec/r2"); },
       [&] {
         EXPECT_FALSE(Exists("/ec/r1"));
         EXPECT_TRUE(Exists("/ec/r2"));
       }},
      {"unlink", "unlink", [&] { MakeFile("/v/u", 10); },
       [&] { return adapter_.unlink("/v/u"); },
       [&] { EXPECT_FALSE(Exists("/v/u")); }},
      {"unlink of a coded file", "unlink", [&] { MakeFile("/ec/u", 10); },
       [&] { return adapter_.unlink("/ec/u"); },
       [&] { EXPECT_FALSE(Exists("/ec/u")); }},
      {"mkdir", "mkdir", [] {}, [&] { return adapter_.mkdir("/v/d", 0755); },
       [&] { EXPECT_TRUE(Exists("/v/d")); }},
      {"rmdir", "rmdir", [&] { ASSERT_EQ(0, adapter_.mkdir("/v/e", 0755)); },
       [&] { return adapter_.rmdir("/v/e"); },
       [&] { EXPECT_FALSE(Exists("/v/e")); }},
      {"link", "link", [&] { MakeFile("/v/l1", 10); },
       [&] { return adapter_.link("/v/l1", "/v/l2"); },
       [&] {
         EXPECT_TRUE(Exists("/v/l1"));
         EXPECT_TRUE(Exists("/v/l2"));
       }},
      {"symlink", "symlink", [] {},
       [&] { return adapter_.symlink("/v/nowhere", "/v/s"); },
       [&] {
         char target[64] = {};
         EXPECT_EQ(10, adapter_.readlink("/v/s", target, sizeof(target)));
         EXPECT_STREQ("/v/nowhere", target);
       }},
      {"exclusive create", "createOrOpen", [] {},
       [&] {
         FileHandle* handle = nullptr;
         bool created = true;
         const int result = adapter_.create(
             "/v/x", 0644, O_RDWR | O_CREAT | O_EXCL, &handle, &created);
         if (result == 0) {
           EXPECT_EQ(0, adapter_.release(0, &handle));
         }
         return result;
       },
       [&] { EXPECT_TRUE(Exists("/v/x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    LoseNextAnswer(c.method);
    EXPECT_EQ(0, c.call());
    c.check();
    cluster_.Control("metadata-clear");
  }
}

TEST_F(RetriedCallsTest, TruncationsReportTheirFirstAttempt) {
  struct Case {
    const char* name;
    const char* path;
    const char* method;  // whose first answer is lost
  };
  const Case cases[] = {
      {"replicated, the cut", "/v/t1", "createOrOpen"},
      {"replicated, the size", "/v/t2", "update_file_size"},
      {"coded, the cut", "/ec/t1", "createOrOpen"},
      {"coded, the size", "/ec/t2", "update_file_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(c.path, 3 * kObjectSize + 100);
    LoseNextAnswer(c.method);
    EXPECT_EQ(0, adapter_.truncate(c.path, kObjectSize + 7));
    EXPECT_EQ(kObjectSize + 7, SizeOf(c.path));
    // The file goes on being written and read at its new size.
    FileHandle* handle = nullptr;
    bool created = false;
    ASSERT_EQ(0, adapter_.create(c.path, 0644, O_RDWR, &handle, &created));
    const std::string more(100, 'm');
    EXPECT_EQ(100, adapter_.write(more.data(), more.size(), 2 * kObjectSize,
                                  false, handle, nullptr));
    EXPECT_EQ(0, adapter_.fsync(handle, false));
    EXPECT_EQ(0, adapter_.release(0, &handle));
    EXPECT_EQ(2 * kObjectSize + 100, SizeOf(c.path));
    cluster_.Control("metadata-clear");
  }
}

}  // namespace
}  // namespace highlevel_adapter_retried_calls_test
}  // namespace varnelo
