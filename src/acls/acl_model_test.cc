// Copyright the libvarnelo authors.

#include "acls/acl_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_for_testing.h"

namespace varnelo {
namespace acl_model_test {
namespace {

using acl_testing::AclOf;
using acl_testing::EntriesText;
using ::testing::ElementsAre;

TEST(AclModelTest, PosixPermissionsAndMasks) {
  struct Row {
    uint32_t perm;
    uint32_t file;
    uint32_t directory;
    uint32_t deny_file;
    uint32_t deny_directory;
  };
  const Row rows[] = {
      {0, 0x120080, 0x120080, 0x0, 0x0},   {1, 0x1200A0, 0x1200A0, 0x20, 0x20},
      {2, 0x120096, 0x1200D6, 0x16, 0x56}, {3, 0x1200B6, 0x1200F6, 0x36, 0x76},
      {4, 0x120089, 0x120089, 0x9, 0x9},   {5, 0x1200A9, 0x1200A9, 0x29, 0x29},
      {6, 0x12009F, 0x1200DF, 0x1F, 0x5F}, {7, 0x1200BF, 0x1200FF, 0x3F, 0x7F},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.file, MaskFromPosix(r.perm, false)) << r.perm;
    EXPECT_EQ(r.directory, MaskFromPosix(r.perm, true)) << r.perm;
    EXPECT_EQ(r.deny_file, DenyMaskFromPosix(r.perm, false)) << r.perm;
    EXPECT_EQ(r.deny_directory, DenyMaskFromPosix(r.perm, true)) << r.perm;
    EXPECT_EQ(r.perm, PosixFromMask(r.file, false)) << r.perm;
    EXPECT_EQ(r.perm, PosixFromMask(r.directory, true)) << r.perm;
    // Bits above the three POSIX ones do not count.
    EXPECT_EQ(r.file, MaskFromPosix(r.perm | 0770, false)) << r.perm;
  }
  // Read needs both read bits; write on a directory needs DELETE_CHILD.
  EXPECT_EQ(0, PosixFromMask(pbrpc::AccessControlList::READ, false));
  EXPECT_EQ(0, PosixFromMask(0x16, true));
  EXPECT_EQ(kPosixWrite, PosixFromMask(0x16, false));
}

TEST(AclModelTest, AclFromMode) {
  struct Case {
    uint32_t mode;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {040755,
       {"OWNER@ ALLOW 0 0x1E01FF", "GROUP@ ALLOW 64 0x1200A9",
        "EVERYONE@ ALLOW 64 0x1200A9"}},
      {0100644,
       {"OWNER@ ALLOW 0 0x1E019F", "GROUP@ ALLOW 64 0x120089",
        "EVERYONE@ ALLOW 64 0x120089"}},
      // Other may read while the group may not: GROUP@ is refused read.
      {0100604,
       {"OWNER@ ALLOW 0 0x1E019F", "GROUP@ ALLOW 64 0x120080",
        "GROUP@ DENY 64 0x9", "EVERYONE@ ALLOW 64 0x120089"}},
      // The group may write and the owner may not: the deny comes first.
      {0100464,
       {"OWNER@ DENY 0 0x16", "OWNER@ ALLOW 0 0x1E0189",
        "GROUP@ ALLOW 64 0x12009F", "EVERYONE@ ALLOW 64 0x120089"}},
      {040370,
       {"OWNER@ DENY 0 0x9", "OWNER@ ALLOW 0 0x1E01F6",
        "GROUP@ ALLOW 64 0x1200FF", "EVERYONE@ ALLOW 64 0x120080"}},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList acl;
    AclFromMode(c.mode, &acl);
    EXPECT_EQ(c.expected, EntriesText(acl)) << std::oct << c.mode;
  }
}

TEST(AclModelTest, KeepingOnePosixPart) {
  pbrpc::AccessControlList stored = AclOf({
      "OWNER@ ALLOW 0 0x1E019F",
      "alice ALLOW 11 0x120089",
      "GROUP@ ALLOW 3 0x120089",  // inherited and effective: in neither part
      "staff ALLOW 75 0x120089",
      "EVERYONE@ ALLOW 64 0x120080",
      "bob ALLOW 9 0x120089",
  });
  stored.set_posix_access_mask(0x120089);
  stored.set_posix_default_mask(0x12009F);

  pbrpc::AccessControlList access;
  KeepAccessEntries(&access, stored);
  EXPECT_THAT(EntriesText(access), ElementsAre("OWNER@ ALLOW 0 0x1E019F",
                                               "EVERYONE@ ALLOW 64 0x120080"));
  EXPECT_EQ(0x120089, access.posix_access_mask());
  EXPECT_FALSE(access.has_posix_default_mask());

  pbrpc::AccessControlList defaults;
  KeepDefaultEntries(&defaults, stored);
  EXPECT_THAT(EntriesText(defaults),
              ElementsAre("alice ALLOW 11 0x120089", "staff ALLOW 75 0x120089",
                          "bob ALLOW 9 0x120089"));
  EXPECT_EQ(0x12009F, defaults.posix_default_mask());
  EXPECT_FALSE(defaults.has_posix_access_mask());
}

TEST(AclModelTest, AclAttributeNames) {
  EXPECT_TRUE(IsAclXattrName("system.nfs4_acl"));
  EXPECT_TRUE(IsAclXattrName("system.posix_acl_access"));
  EXPECT_TRUE(IsAclXattrName("system.posix_acl_default"));
  EXPECT_FALSE(IsAclXattrName("system.posix_acl"));
  EXPECT_FALSE(IsAclXattrName("user.system.nfs4_acl"));
  EXPECT_FALSE(IsAclXattrName(""));
}

}  // namespace
}  // namespace acl_model_test
}  // namespace varnelo
