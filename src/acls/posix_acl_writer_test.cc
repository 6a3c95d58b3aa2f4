// Copyright the libvarnelo authors.

#include "acls/posix_acl_writer.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_for_testing.h"
#include "acls/posix_acl_parser.h"
#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace posix_acl_writer_test {
namespace {

using acl_testing::AclOf;
using acl_testing::PosixAclBytes;
using acl_testing::PosixAclTestEntry;
using ::testing::HasSubstr;

constexpr uint32_t kNoId = kPosixAclUndefinedId;

class PosixAclWriterTest : public ::testing::Test {
 protected:
  // The value, written into a heap block of exactly the announced length,
  // or the negated errno as text.
  std::string Render(const pbrpc::AccessControlList& acl, int kind,
                     bool is_directory, const std::string& domain = "") {
    const int size = ConvertToPosixAcl(acl, kind, nullptr, 0, is_directory,
                                       mapping_.get(), "vol:7", domain);
    if (size < 0) return "errno " + std::to_string(-size);
    std::unique_ptr<char[]> exact(new char[size]);
    const int written =
        ConvertToPosixAcl(acl, kind, exact.get(), size, is_directory,
                          mapping_.get(), "vol:7", domain);
    EXPECT_EQ(size, written);
    return std::string(exact.get(), size);
  }

  std::unique_ptr<CredentialsCache> mapping_ = acl_testing::TableUserMapping();
};

TEST_F(PosixAclWriterTest, ParsedValuesComeBackInIdOrder) {
  // Named entries out of id order, and a mask narrower than the group class.
  const std::string value = PosixAclBytes({{1, 7, kNoId},
                                           {2, 6, 1001},
                                           {2, 4, 1000},
                                           {4, 5, kNoId},
                                           {8, 7, 200},
                                           {8, 1, 100},
                                           {16, 4, kNoId},
                                           {32, 0, kNoId}});
  pbrpc::AccessControlList acl;
  ASSERT_EQ(0, ParsePosixAccessAcl(&acl, value.data(), value.size(), false,
                                   mapping_.get()));
  EXPECT_EQ(PosixAclBytes({{1, 7, kNoId},
                           {2, 4, 1000},
                           {2, 6, 1001},
                           {4, 5, kNoId},
                           {8, 1, 100},
                           {8, 7, 200},
                           {16, 4, kNoId},
                           {32, 0, kNoId}}),
            Render(acl, kPosixAccessAcl, false));
}

TEST_F(PosixAclWriterTest, WhatEachKindShows) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    int kind;
    bool is_directory;
    std::string expected;
  };
  const std::string kNoData = "errno " + std::to_string(ENODATA);
  const std::string kInvalid = "errno " + std::to_string(EINVAL);
  const std::vector<std::string> base = {"OWNER@ ALLOW 0 0x1E019F",
                                         "GROUP@ ALLOW 64 0x120089",
                                         "EVERYONE@ ALLOW 64 0x120080"};
  std::vector<std::string> with_user = base;
  with_user.push_back("alice ALLOW 0 0x1200A9");
  const Case cases[] = {
      {"only the base entries: nothing beyond the mode", base, kPosixAccessAcl,
       false, kNoData},
      {"nothing inheritable", base, kPosixDefaultAcl, true, kNoData},
      {"a named user gets a mask of the group class", with_user,
       kPosixAccessAcl, false,
       PosixAclBytes({{1, 6, kNoId},
                      {2, 5, 1000},
                      {4, 4, kNoId},
                      {16, 5, kNoId},
                      {32, 0, kNoId}})},
      {"deny entries and the anonymous principal do not show",
       {"OWNER@ DENY 0 0x16", "OWNER@ ALLOW 0 0x1E0189",
        "EVERYONE@ANONYMOUS ALLOW 0 0x1200BF", "bob DENY 0 0x1",
        "bob ALLOW 0 0x120089", "GROUP@ ALLOW 64 0x120089",
        "EVERYONE@ ALLOW 64 0x12009F"},
       kPosixAccessAcl,
       false,
       PosixAclBytes({{1, 4, kNoId},
                      {2, 4, 1001},
                      {4, 4, kNoId},
                      {16, 4, kNoId},
                      {32, 6, kNoId}})},
      {"the later of two owner entries",
       {"OWNER@ ALLOW 0 0x1E01BF", "OWNER@ ALLOW 0 0x1E0189",
        "alice ALLOW 0 0x120080", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080"},
       kPosixAccessAcl,
       false,
       PosixAclBytes({{1, 4, kNoId},
                      {2, 0, 1000},
                      {4, 0, kNoId},
                      {16, 0, kNoId},
                      {32, 0, kNoId}})},
      {"write on a directory needs DELETE_CHILD",
       {"OWNER@ ALLOW 0 0x1E0196", "alice ALLOW 0 0x1200D6",
        "GROUP@ ALLOW 64 0x120080", "EVERYONE@ ALLOW 64 0x120080"},
       kPosixAccessAcl,
       true,
       PosixAclBytes({{1, 0, kNoId},
                      {2, 2, 1000},
                      {4, 0, kNoId},
                      {16, 2, kNoId},
                      {32, 0, kNoId}})},
      {"inheritable owner entry completed from the access entries",
       {"OWNER@ ALLOW 3 0x1E01FF", "GROUP@ ALLOW 64 0x1200A9",
        "EVERYONE@ ALLOW 64 0x120080"},
       kPosixDefaultAcl,
       true,
       PosixAclBytes({{1, 7, kNoId}, {4, 5, kNoId}, {32, 0, kNoId}})},
      {"a default ACL without an access entry to complete it",
       {"alice ALLOW 11 0x1200A9"},
       kPosixDefaultAcl,
       true,
       kInvalid},
      {"an entry neither allow nor deny",
       {"OWNER@ NONE 0 0x0"},
       kPosixAccessAcl,
       false,
       kInvalid},
      {"a group that maps to no id",
       {"OWNER@ ALLOW 0 0x1E0180", "4294967295 ALLOW 64 0x120080"},
       kPosixAccessAcl,
       false,
       kInvalid},
      {"a user that maps to no id",
       {"OWNER@ ALLOW 0 0x1E0180", "4294967295 ALLOW 0 0x120080"},
       kPosixAccessAcl,
       false,
       kInvalid},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList acl = AclOf(c.entries);
    if (c.entries == std::vector<std::string>{"OWNER@ NONE 0 0x0"}) {
      acl.mutable_entries(0)->clear_type();
    }
    EXPECT_EQ(c.expected, Render(acl, c.kind, c.is_directory)) << c.what;
  }
}

TEST_F(PosixAclWriterTest, StoredMasksAndMissingBaseEntries) {
  // A stored access mask shows even without named entries.
  pbrpc::AccessControlList acl =
      AclOf({"OWNER@ ALLOW 0 0x1E019F", "GROUP@ ALLOW 64 0x12009F",
             "EVERYONE@ ALLOW 64 0x120080"});
  acl.set_posix_access_mask(0x120089);
  EXPECT_EQ(PosixAclBytes(
                {{1, 6, kNoId}, {4, 6, kNoId}, {16, 4, kNoId}, {32, 0, kNoId}}),
            Render(acl, kPosixAccessAcl, false));

  // Another client stored no allow entry for GROUP@ and EVERYONE@: both
  // show without permissions, and the mask of the named entry follows, so
  // that the value is one the kernel accepts and its length is exact.
  pbrpc::AccessControlList sparse =
      AclOf({"OWNER@ ALLOW 0 0x1E019F", "EVERYONE@ DENY 64 0x9",
             "bob ALLOW 0 0x120089"});
  EXPECT_EQ(PosixAclBytes({{1, 6, kNoId},
                           {2, 4, 1001},
                           {4, 0, kNoId},
                           {16, 4, kNoId},
                           {32, 0, kNoId}}),
            Render(sparse, kPosixAccessAcl, false));
}

TEST_F(PosixAclWriterTest, BufferSizes) {
  const pbrpc::AccessControlList acl =
      AclOf({"OWNER@ ALLOW 0 0x1E019F", "alice ALLOW 0 0x120089",
             "GROUP@ ALLOW 64 0x120089", "EVERYONE@ ALLOW 64 0x120080"});
  const int size = PosixAclSize(acl, kPosixAccessAcl, mapping_.get(), "");
  ASSERT_EQ(4 + 5 * 8, size);
  std::vector<char> small(size - 1, 'x');
  std::string log = test_support::LoggedBy([&] {
    EXPECT_EQ(-ERANGE, ConvertToPosixAcl(acl, kPosixAccessAcl, small.data(),
                                         small.size(), false, mapping_.get(),
                                         "vol:7", ""));
  });
  EXPECT_THAT(
      log,
      HasSubstr(
          "Cannot convert ACL of vol:7 to POSIX due to insufficient buffer "
          "size. This can happen if the ACL was modified concurrently."));
  EXPECT_EQ(std::string(small.size(), 'x'),
            std::string(small.data(), small.size()));
}

TEST_F(PosixAclWriterTest, NoPropagateInheritCannotBeShown) {
  const pbrpc::AccessControlList acl =
      AclOf({"OWNER@ ALLOW 0 0x1E019F", "OWNER@ ALLOW 15 0x1E019F",
             "GROUP@ ALLOW 75 0x120089", "EVERYONE@ ALLOW 75 0x120080"});
  std::string log = test_support::LoggedBy([&] {
    EXPECT_EQ("errno " + std::to_string(EINVAL),
              Render(acl, kPosixDefaultAcl, true));
  });
  EXPECT_THAT(
      log,
      HasSubstr("Cannot convert ACL of vol:7 to POSIX: ACL has non-convertable "
                "flags."));
  // The access part does not look at inheritable entries (and a directory's
  // owner without DELETE_CHILD may not write).
  EXPECT_EQ(PosixAclBytes({{1, 4, kNoId}, {4, 0, kNoId}, {32, 0, kNoId}}),
            Render(acl, kPosixAccessAcl, true));
  log = test_support::LoggedBy([&] {
    EXPECT_EQ(-EINVAL, PosixAclSize(acl, kPosixDefaultAcl, mapping_.get(), ""));
  });
  EXPECT_THAT(
      log,
      HasSubstr("Cannot convert ACL of  to POSIX: ACL has non-convertable"));
}

TEST_F(PosixAclWriterTest, PrincipalDomains) {
  const pbrpc::AccessControlList acl =
      AclOf({"alice@tenant ALLOW 0 0x120080", "bob@other ALLOW 0 0x120080"});
  EXPECT_EQ(1000u, PrincipalToUid(acl.entries(0), mapping_.get(), "tenant"));
  EXPECT_EQ(65534u, PrincipalToUid(acl.entries(1), mapping_.get(), "tenant"));
  EXPECT_EQ(65534u, PrincipalToUid(acl.entries(0), mapping_.get(), ""));
}

TEST_F(PosixAclWriterTest, CompleteDefaultAcl) {
  pbrpc::AccessControlList acl =
      AclOf({"OWNER@ ALLOW 0 0x1E019F", "GROUP@ DENY 64 0x2",
             "GROUP@ ALLOW 64 0x120089", "alice ALLOW 11 0x120089"});
  acl.set_posix_default_mask(0x120089);
  const pbrpc::AccessControlList completed = CompleteDefaultAcl(acl);
  EXPECT_EQ(0x120089, completed.posix_default_mask());
  ASSERT_EQ(7, completed.entries_size());
  EXPECT_EQ("OWNER@ ALLOW 11 0x1E019F",
            acl_testing::EntryText(completed.entries(4)));
  EXPECT_EQ("GROUP@ ALLOW 75 0x120089",
            acl_testing::EntryText(completed.entries(5)));
  // EVERYONE@ had no access entry: the added entry holds only the flags.
  EXPECT_FALSE(completed.entries(6).has_principal());
  EXPECT_FALSE(completed.entries(6).has_type());
  EXPECT_EQ(11, completed.entries(6).flags());
  // Nothing inheritable: nothing added.
  EXPECT_EQ(2, CompleteDefaultAcl(
                   AclOf({"OWNER@ ALLOW 0 0x1", "GROUP@ ALLOW 64 0x1"}))
                   .entries_size());
}

}  // namespace
}  // namespace posix_acl_writer_test
}  // namespace varnelo
