// Copyright the libvarnelo authors.

#include "posix/adapter_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "posix/fuse_options.h"

namespace varnelo {
namespace adapter_helper_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string NormalizeError(const std::string& path) {
  try {
    NormalizePath(path);
  } catch (const PosixErrorException& e) {
    return std::to_string(e.posix_errno()) + " " + e.what();
  }
  return "no error";
}

TEST(NormalizePathTest, Components) {
  EXPECT_EQ("/a/b/d", NormalizePath("a//b/./c/../d"));
  EXPECT_EQ("/", NormalizePath(""));
  EXPECT_EQ("/", NormalizePath("/"));
  EXPECT_EQ("/", NormalizePath("a/.."));
  EXPECT_EQ("/a", NormalizePath("/a/"));
  EXPECT_EQ("/...", NormalizePath("/..."));
  EXPECT_EQ(std::to_string(EINVAL) + " Invalid path /..",
            NormalizeError("/.."));
  EXPECT_EQ(std::to_string(EINVAL) + " Invalid path a/../../b",
            NormalizeError("a/../../b"));
}

TEST(NormalizePathTest, PathsStayBelowTheirPrefix) {
  EXPECT_EQ("/vol/dir/x", GetFullPath("vol/dir", "x"));
  EXPECT_EQ("/vol/dir/x", GetFullPath("/vol/dir/", "/x"));
  EXPECT_EQ("/vol/dir", GetFullPath("/vol/dir", ""));
  EXPECT_EQ("/vol/dir/y", GetFullPath("/vol/dir", "x/../y"));
  EXPECT_EQ("/x", GetFullPath("", "x"));
  EXPECT_THROW(GetFullPath("/vol/dir", "/../x"), PosixErrorException);
  EXPECT_THROW(GetFullPath("/vol/dir", "../dir2"), PosixErrorException);
}

TEST(NormalizePathTest, EntryNames) {
  ParentAndName split = SplitParentAndName("/a/b");
  EXPECT_EQ("/a", split.parent);
  EXPECT_EQ("b", split.name);
  split = SplitParentAndName("/top");
  EXPECT_EQ("/", split.parent);
  EXPECT_EQ("top", split.name);
  for (const char* path : {"/", "", "/a/", "/a/.", "/a/.."}) {
    EXPECT_THROW(SplitParentAndName(path), PosixErrorException) << path;
  }
}

class MountChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnelo_mount_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string WriteConf(const std::string& text) {
    const std::string path = dir_ + "/fuse.conf";
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(MountChecksTest, UserAllowOther) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"user_allow_other\n", true},
      {"mount_max = 10\nuser_allow_other # needed\n", true},
      {"#user_allow_other\n", false},
      {"mount_max = 10 # user_allow_other\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string path = WriteConf(c.text);
    std::string log = test_support::LoggedBy([&] {
      EXPECT_EQ(c.expected, CheckFuseConfUserAllowOther(path)) << c.text;
    });
    if (!c.expected) {
      EXPECT_THAT(
          log,
          HasSubstr(path +
                    " does not contain option user_allow_other. Other users "
                    "won't be able to access the mount point."));
    }
  }
  const std::string missing = dir_ + "/none.conf";
  EXPECT_THAT(test_support::LoggedBy(
                  [&] { EXPECT_FALSE(CheckFuseConfUserAllowOther(missing)); }),
              HasSubstr("Could not check " + missing + ": "));
}

TEST_F(MountChecksTest, CanonicalMountPoint) {
  ASSERT_EQ(0, ::mkdir((dir_ + "/real").c_str(), 0755));
  ASSERT_EQ(0, ::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()));
  char resolved_dir[PATH_MAX];
  ASSERT_NE(nullptr, ::realpath(dir_.c_str(), resolved_dir));
  std::string mount_point = dir_ + "/link/./";
  EXPECT_EQ(0, CanonicalizeMountPoint(&mount_point));
  EXPECT_EQ(std::string(resolved_dir) + "/real", mount_point);

  std::string missing = dir_ + "/missing";
  std::string log = test_support::LoggedBy(
      [&] { EXPECT_EQ(ENOENT, CanonicalizeMountPoint(&missing)); });
  EXPECT_THAT(log, HasSubstr("Cannot use mount point: "));
  EXPECT_EQ(dir_ + "/missing", missing);
}

TEST(AdapterHelperTest, FlockAndUsageTexts) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_CUR;
  lock.l_start = -5;
  lock.l_len = 100;
  lock.l_pid = 4711;
  std::ostringstream text;
  PrintFlock(text, lock);
  EXPECT_EQ("struct flock{l_type=" + std::to_string(F_WRLCK) +
                ", l_whence=1, l_start=-5, l_len=100, l_pid=4711}",
            text.str());

  FuseOptions options;
  EXPECT_THAT(
      GetShortUsage(&options),
      EndsWith(
          "\nFor complete list of options, please specify -h or --help.\n"));
}

}  // namespace
}  // namespace adapter_helper_test
}  // namespace varnelo
