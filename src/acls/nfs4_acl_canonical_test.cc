// Copyright the libvarnelo authors.

#include "acls/nfs4_acl_canonical.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_for_testing.h"
#include "acls/nfs4_acl_xdr.h"

namespace varnelo {
namespace nfs4_acl_canonical_test {
namespace {

using acl_testing::AclOf;
using acl_testing::EntriesText;
using ::testing::ElementsAre;

constexpr int kNoMask = -1;

TEST(Nfs4AclCanonicalTest, SetEntriesBecomeCanonical) {
  struct Case {
    const char* what;
    std::vector<std::string> source;
    bool is_directory;
    std::vector<std::string> expected;
    int access_mask;
    int default_mask;
  };
  const Case cases[] = {
      {"empty",
       {},
       false,
       {"OWNER@ ALLOW 0 0x1E0180", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080"},
       kNoMask,
       kNoMask},
      {"the entries of a POSIX ACL stay as they are",
       {"OWNER@ DENY 0 0x16", "OWNER@ ALLOW 0 0x1E0189",
        "GROUP@ ALLOW 64 0x120089", "GROUP@ DENY 64 0x16",
        "EVERYONE@ ALLOW 64 0x12009F"},
       false,
       {"OWNER@ DENY 0 0x16", "OWNER@ ALLOW 0 0x1E0189",
        "GROUP@ ALLOW 64 0x120089", "GROUP@ DENY 64 0x16",
        "EVERYONE@ ALLOW 64 0x12009F"},
       kNoMask,
       kNoMask},
      {"an earlier deny of everyone wins over its allow",
       {"EVERYONE@ DENY 0 0x16", "EVERYONE@ ALLOW 0 0x1200BF"},
       false,
       {"OWNER@ ALLOW 0 0x1E01A9", "GROUP@ ALLOW 64 0x1200A9",
        "EVERYONE@ ALLOW 64 0x1200A9"},
       kNoMask,
       kNoMask},
      {"a named user refused write",
       {"U DENY 0 0x2", "EVERYONE@ ALLOW 0 0x12009F"},
       false,
       {"OWNER@ ALLOW 0 0x1E019F", "U DENY 0 0x2", "U ALLOW 0 0x12009D",
        "GROUP@ ALLOW 64 0x12009F", "EVERYONE@ ALLOW 64 0x12009F"},
       0x12009F,
       kNoMask},
      {"inherited entries appear twice on a directory",
       {"OWNER@ ALLOW 3 0x1E01FF", "EVERYONE@ ALLOW 67 0x1200A9"},
       true,
       {"OWNER@ ALLOW 0 0x1E01FF", "GROUP@ ALLOW 64 0x1200A9",
        "EVERYONE@ ALLOW 64 0x1200A9", "OWNER@ ALLOW 11 0x1E01FF",
        "EVERYONE@ ALLOW 75 0x1200A9"},
       kNoMask,
       kNoMask},
      {"and once on a file",
       {"OWNER@ ALLOW 3 0x1E01FF", "EVERYONE@ ALLOW 67 0x1200A9"},
       false,
       {"OWNER@ ALLOW 0 0x1E01FF", "GROUP@ ALLOW 64 0x1200A9",
        "EVERYONE@ ALLOW 64 0x1200A9"},
       kNoMask,
       kNoMask},
      {"an inherit-only owner entry on a file",
       {"OWNER@ ALLOW 11 0x1E01FF"},
       false,
       {"OWNER@ ALLOW 0 0x1E0180", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080"},
       kNoMask,
       kNoMask},
      {"INHERIT_ONLY alone is dropped",
       {"OWNER@ ALLOW 8 0x1E01FF"},
       true,
       {"OWNER@ ALLOW 0 0x1E0180", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080"},
       kNoMask,
       kNoMask},
      {"the anonymous principal passes through after the effective part",
       {"EVERYONE@ANONYMOUS DENY 5 0x2", "OWNER@ ALLOW 0 0x1E019F"},
       false,
       {"OWNER@ ALLOW 0 0x1E019F", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080", "EVERYONE@ANONYMOUS DENY 5 0x2"},
       kNoMask,
       kNoMask},
      {"GROUP@ is refused in the inheritable part though never set",
       {"G ALLOW 75 0x2", "EVERYONE@ DENY 11 0x2"},
       true,
       {"OWNER@ ALLOW 0 0x1E0180", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080", "G ALLOW 75 0x120082",
        "GROUP@ DENY 75 0x2", "EVERYONE@ ALLOW 75 0x120080"},
       kNoMask,
       0x120082},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList target;
    AclFromNfs4Acl(AclOf(c.source), &target, c.is_directory);
    EXPECT_EQ(c.expected, EntriesText(target)) << c.what;
    EXPECT_EQ(c.access_mask,
              target.has_posix_access_mask() ? target.posix_access_mask() : -1)
        << c.what;
    EXPECT_EQ(c.default_mask, target.has_posix_default_mask()
                                  ? target.posix_default_mask()
                                  : -1)
        << c.what;
  }
}

TEST(Nfs4AclCanonicalTest, StoredMasksLimitTheGroupClassWhenRead) {
  pbrpc::AccessControlList stored =
      AclOf({"OWNER@ ALLOW 0 0x1E019F", "alice ALLOW 0 0x12009F",
             "GROUP@ ALLOW 64 0x12009F", "EVERYONE@ ALLOW 64 0x120080"});
  stored.set_posix_access_mask(0x120089);
  pbrpc::AccessControlList shown;
  AclToNfs4Acl(stored, &shown, false);
  EXPECT_THAT(
      EntriesText(shown),
      ElementsAre("OWNER@ ALLOW 0 0x1E019F", "alice ALLOW 0 0x120089",
                  "GROUP@ ALLOW 64 0x120089", "EVERYONE@ ALLOW 64 0x120080"));
  EXPECT_EQ(0x120089, shown.posix_access_mask());
  EXPECT_FALSE(shown.has_posix_default_mask());
}

// What "system.nfs4_acl" reads for a file without a stored ACL: the
// entries of its mode in canonical form, encoded.
std::string ModeValue(uint32_t mode) {
  pbrpc::AccessControlList from_mode;
  AclFromMode(mode, &from_mode);
  pbrpc::AccessControlList shown;
  AclToNfs4Acl(from_mode, &shown, (mode & 0xF000) == 0x4000);
  size_t length = 0;
  std::unique_ptr<char[]> out = SerializeNfs4Acl(shown, &length);
  return out == nullptr ? "" : std::string(out.get(), length);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

TEST(Nfs4AclCanonicalTest, ValuesOfModes) {
  const std::string file_0644 = ModeValue(0100644);
  ASSERT_EQ(80u, file_0644.size());
  EXPECT_EQ(
      "00000003"
      "00000000"
      "00000000"
      "001e019f"
      "00000006"
      "4f574e4552400000"
      "00000000"
      "00000040"
      "00120089"
      "00000006"
      "47524f5550400000"
      "00000000"
      "00000040"
      "00120089"
      "00000009"
      "45564552594f4e4540000000",
      Hex(file_0644));
  EXPECT_EQ(
      "00000003"
      "00000000"
      "00000000"
      "001e01ff"
      "00000006"
      "4f574e4552400000"
      "00000000"
      "00000040"
      "001200a9"
      "00000006"
      "47524f5550400000"
      "00000000"
      "00000040"
      "001200a9"
      "00000009"
      "45564552594f4e4540000000",
      Hex(ModeValue(040755)));
  // A group with more rights than the owner: the owner's deny comes first.
  EXPECT_EQ(
      "00000004"
      "00000001"
      "00000000"
      "00000016"
      "00000006"
      "4f574e4552400000"
      "00000000"
      "00000000"
      "001e0189"
      "00000006"
      "4f574e4552400000"
      "00000000"
      "00000040"
      "0012009f"
      "00000006"
      "47524f5550400000"
      "00000000"
      "00000040"
      "00120089"
      "00000009"
      "45564552594f4e4540000000",
      Hex(ModeValue(0100464)));
}

}  // namespace
}  // namespace nfs4_acl_canonical_test
}  // namespace varnelo
