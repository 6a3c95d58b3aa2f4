// Copyright the libvarnelo authors.

#include "posix/inode_flag_ioctl.h"

#include <linux/fs.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace varnelo {
namespace inode_flag_ioctl_test {
namespace {

// Refusals come before any metadata call: the access here has no inode
// operations, so a call that reached the service would crash.
TEST(InodeFlagIoctlTest, RefusesOtherCommandsAndSizesWithoutTouchingTheBuffer) {
  struct Case {
    const char* name;
    unsigned int cmd;
    size_t in_size;
    size_t out_size;
  } cases[] = {
      {"getflags into 3 bytes", FS_IOC_GETFLAGS, 0, 3},
      {"setflags from 3 bytes", FS_IOC_SETFLAGS, 3, 0},
      {"fsgetxattr into 32 bytes", FS_IOC_FSGETXATTR, 0, 32},
      {"fsgetxattr into 27 bytes", FS_IOC_FSGETXATTR, 0, 27},
      {"fssetxattr from 32 bytes", FS_IOC_FSSETXATTR, 32, 0},
      {"getversion", FS_IOC_GETVERSION, 8, 8},
      {"a getter's size as input", FS_IOC_GETFLAGS, 8, 0},
      {"no command", 0, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char in[32];
    unsigned char out[32];
    std::memset(in, 0x10, sizeof(in));
    std::memset(out, 0xab, sizeof(out));
    EXPECT_EQ(-EINVAL, HandleInodeFlagIoctl(EffectiveVolumeAccess(), c.cmd, in,
                                            out, c.in_size, c.out_size));
    for (unsigned char byte : out) ASSERT_EQ(0xab, byte);
  }
}

TEST(InodeFlagIoctlTest, ANeededBufferThatIsNullIsAFault) {
  unsigned char buffer[28] = {};
  EXPECT_EQ(-EFAULT,
            HandleInodeFlagIoctl(EffectiveVolumeAccess(), FS_IOC_GETFLAGS,
                                 buffer, nullptr, 4, 4));
  EXPECT_EQ(-EFAULT,
            HandleInodeFlagIoctl(EffectiveVolumeAccess(), FS_IOC_FSSETXATTR,
                                 nullptr, buffer, 28, 28));
}

}  // namespace
}  // namespace inode_flag_ioctl_test
}  // namespace varnelo
