// Copyright the libvarnelo authors.

#include "posix/highlevel_adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "posix/fuse_options.h"

namespace varnelo {
namespace highlevel_adapter_test {
namespace {

class HighlevelAdapterTest : public ::testing::Test {
 protected:
  HighlevelAdapter MakeAdapter() {
    return HighlevelAdapter("test_adapter", &options_,
                            HighlevelAdapter::kClientServiceType, nullptr,
                            nullptr);
  }
  FuseOptions options_;
};

TEST_F(HighlevelAdapterTest, NormalisesBehindTheVolumePath) {
  struct Case {
    const char* volume_path;
    const char* path;
    const char* want;
  } cases[] = {
      {"", "", "/"},
      {"", "/", "/"},
      {"", "/a/./b//c/", "/a/b/c"},
      {"", "/a/../b", "/b"},
      {"", "a/b", "/a/b"},
      {"/vol/sub", "/", "/vol/sub"},
      {"/vol/sub", "/x/../y", "/vol/sub/y"},
      {"/vol/sub", "//x//", "/vol/sub/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume_path) + " + " + c.path);
    options_.path_prefix_ = c.volume_path;
    HighlevelAdapter adapter = MakeAdapter();
    EXPECT_EQ(c.want, adapter.PrefixAndNormalizePath(c.path));
  }
}

TEST_F(HighlevelAdapterTest, DotDotAboveTheRootIsInvalidEvenUnderAVolumePath) {
  for (const char* volume_path : {"", "/vol/sub"}) {
    options_.path_prefix_ = volume_path;
    HighlevelAdapter adapter = MakeAdapter();
    for (const char* path : {"/..", "/a/../..", "/../vol/sub/x"}) {
      SCOPED_TRACE(std::string(volume_path) + " + " + path);
      try {
        adapter.PrefixAndNormalizePath(path);
        ADD_FAILURE() << "no exception";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EINVAL, e.posix_errno());
        EXPECT_EQ(std::string("Invalid path ") + path, e.what());
      }
    }
  }
}

TEST_F(HighlevelAdapterTest, MethodsOfAnAdapterNotStartedFailWithoutACrash) {
  HighlevelAdapter adapter = MakeAdapter();
  struct stat st;
  EXPECT_FALSE(adapter.IsStarted());
  // The path is checked first, whatever the state of the client.
  EXPECT_EQ(-EINVAL, adapter.getattr("/..", &st));
  EXPECT_EQ(-EINVAL, adapter.rename("/a", "/b/../.."));
  EXPECT_EQ(-ENOTCONN, adapter.getattr("/a", &st));
  EXPECT_EQ(-ENOTCONN, adapter.mkdir("/a/b", 0755));
  DirectoryHandle* directory = nullptr;
  EXPECT_EQ(-ENOTCONN, adapter.opendir("/", &directory));
  EXPECT_EQ(nullptr, directory);
  EXPECT_EQ(0, adapter.GetNumberOfAllocatedBytes(nullptr));
  // Stop without a start stops nothing and may be repeated.
  adapter.Stop();
  adapter.Stop();
}

// A caller's null path or name fails the call with EFAULT, started or not,
// rather than ending the process in the string it would have made.
TEST_F(HighlevelAdapterTest, NullPathsAndNamesAreFaults) {
  HighlevelAdapter adapter = MakeAdapter();
  struct stat st;
  DirectoryHandle* directory = nullptr;
  char value[4];
  struct Case {
    const char* name;
    int got;
  } cases[] = {
      {"getattr", adapter.getattr(nullptr, &st)},
      {"opendir", adapter.opendir(nullptr, &directory)},
      {"opendir without a handle out", adapter.opendir("/a", nullptr)},
      {"mkdir", adapter.mkdir(nullptr, 0755)},
      {"unlink", adapter.unlink(nullptr)},
      {"truncate", adapter.truncate(nullptr, 0)},
      {"access", adapter.access(nullptr, R_OK)},
      {"listxattr", adapter.listxattr(nullptr, value, sizeof(value))},
      {"getxattr without a name",
       adapter.getxattr("/a", nullptr, value, sizeof(value))},
      {"removexattr without a name", adapter.removexattr("/a", nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-EFAULT, c.got);
  }
  EXPECT_EQ(nullptr, directory);
  adapter.releasedir(nullptr);
}

}  // namespace
}  // namespace highlevel_adapter_test
}  // namespace varnelo
