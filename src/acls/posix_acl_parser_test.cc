// Copyright the libvarnelo authors.

#include "acls/posix_acl_parser.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_for_testing.h"
#include "acls/posix_acl_writer.h"
#include "base/exceptions.h"
#include "volume/credentials_cache.h"

namespace varnelo {
namespace posix_acl_parser_test {
namespace {

using acl_testing::EntriesText;
using acl_testing::PosixAclBytes;
using acl_testing::PosixAclTestEntry;
using ::testing::ElementsAre;

constexpr uint32_t kNoId = kPosixAclUndefinedId;

class PosixAclParserTest : public ::testing::Test {
 protected:
  // Parses a copy in a heap block of exactly `bytes.size()` bytes, so that
  // a read past the value is an ASan report.
  int Parse(const std::string& bytes, int kind, bool is_directory,
            pbrpc::AccessControlList* acl) {
    std::unique_ptr<char[]> exact(
        new char[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    return ParsePosixAcl(acl, kind, exact.get(), bytes.size(), is_directory,
                         mapping_.get());
  }

  std::unique_ptr<CredentialsCache> mapping_ = acl_testing::TableUserMapping();
};

TEST_F(PosixAclParserTest, KnownAnswers) {
  struct Case {
    const char* what;
    std::vector<PosixAclTestEntry> value;
    int kind;
    bool is_directory;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"owner rw-, group r--, other r--: no deny",
       {{1, 6, kNoId}, {4, 4, kNoId}, {32, 4, kNoId}},
       kPosixAccessAcl,
       false,
       {"OWNER@ ALLOW 0 0x1E019F", "GROUP@ ALLOW 64 0x120089",
        "EVERYONE@ ALLOW 64 0x120089"}},
      {"owner r--, group r--, other rw-: denies for owner and group",
       {{1, 4, kNoId}, {4, 4, kNoId}, {32, 6, kNoId}},
       kPosixAccessAcl,
       false,
       {"OWNER@ DENY 0 0x16", "OWNER@ ALLOW 0 0x1E0189",
        "GROUP@ ALLOW 64 0x120089", "GROUP@ DENY 64 0x16",
        "EVERYONE@ ALLOW 64 0x12009F"}},
      {"named entries in name order, whatever the order of ids",
       {{1, 7, kNoId},
        {2, 4, 1001},
        {2, 6, 1000},
        {4, 5, kNoId},
        {8, 2, 200},
        {8, 4, 100},
        {16, 6, kNoId},
        {32, 0, kNoId}},
       kPosixAccessAcl,
       true,
       {"OWNER@ ALLOW 0 0x1E01FF", "alice DENY 0 0x20",
        "alice ALLOW 0 0x1200DF", "bob DENY 0 0x76", "bob ALLOW 0 0x120089",
        "GROUP@ ALLOW 64 0x1200A9", "staff ALLOW 64 0x1200D6",
        "users ALLOW 64 0x120089", "EVERYONE@ ALLOW 64 0x120080"}},
      {"a default ACL carries the default flags",
       {{1, 7, kNoId},
        {2, 5, 1000},
        {4, 5, kNoId},
        {16, 5, kNoId},
        {32, 1, kNoId}},
       kPosixDefaultAcl,
       true,
       {"OWNER@ ALLOW 11 0x1E01FF", "alice ALLOW 11 0x1200A9",
        "GROUP@ ALLOW 75 0x1200A9", "EVERYONE@ ALLOW 75 0x1200A0"}},
      {"undefined tags are skipped",
       {{0, 7, 5},
        {1, 6, kNoId},
        {64, 7, 5},
        {4, 4, kNoId},
        {3, 7, 1},
        {32, 4, kNoId}},
       kPosixAccessAcl,
       false,
       {"OWNER@ ALLOW 0 0x1E019F", "GROUP@ ALLOW 64 0x120089",
        "EVERYONE@ ALLOW 64 0x120089"}},
      {"two ids of one name: the later permissions, both in the union",
       {{1, 0, kNoId},
        {2, 4, 1000},
        {2, 2, 1000},
        {4, 0, kNoId},
        {16, 6, kNoId},
        {32, 0, kNoId}},
       kPosixAccessAcl,
       false,
       {"OWNER@ DENY 0 0x1F", "OWNER@ ALLOW 0 0x1E0180",
        "alice ALLOW 0 0x120096", "GROUP@ ALLOW 64 0x120080",
        "EVERYONE@ ALLOW 64 0x120080"}},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList acl;
    ASSERT_EQ(0, Parse(PosixAclBytes(c.value), c.kind, c.is_directory, &acl))
        << c.what;
    EXPECT_EQ(c.expected, EntriesText(acl)) << c.what;
  }
}

TEST_F(PosixAclParserTest, MaskGoesToTheFieldOfTheKind) {
  const std::string value = PosixAclBytes({{1, 6, kNoId},
                                           {2, 6, 1000},
                                           {4, 4, kNoId},
                                           {16, 4, kNoId},
                                           {32, 4, kNoId}});
  pbrpc::AccessControlList access;
  ASSERT_EQ(0, Parse(value, kPosixAccessAcl, false, &access));
  EXPECT_EQ(0x120089, access.posix_access_mask());
  EXPECT_FALSE(access.has_posix_default_mask());
  pbrpc::AccessControlList defaults;
  ASSERT_EQ(0, Parse(value, kPosixDefaultAcl, true, &defaults));
  EXPECT_EQ(0x120089, defaults.posix_default_mask());
  EXPECT_FALSE(defaults.has_posix_access_mask());
}

TEST_F(PosixAclParserTest, MalformedValues) {
  const std::string base =
      PosixAclBytes({{1, 6, kNoId}, {4, 4, kNoId}, {32, 4, kNoId}});
  struct Case {
    const char* what;
    std::string value;
    int expected;
  };
  const Case cases[] = {
      {"empty", "", -EINVAL},
      {"three bytes", base.substr(0, 3), -EINVAL},
      {"header only removes the part", base.substr(0, 4), 0},
      {"half an entry", base.substr(0, 8), -EINVAL},
      {"one byte short", base.substr(0, base.size() - 1), -EINVAL},
      {"one byte more", base + '\0', -EINVAL},
      {"version 1",
       PosixAclBytes({{1, 6, kNoId}, {4, 4, kNoId}, {32, 4, kNoId}}, 1),
       -EOPNOTSUPP},
      {"no other entry", PosixAclBytes({{1, 6, kNoId}, {4, 4, kNoId}}),
       -EINVAL},
      {"no owner entry", PosixAclBytes({{4, 4, kNoId}, {32, 4, kNoId}}),
       -EINVAL},
      {"named user without id",
       PosixAclBytes(
           {{1, 6, kNoId}, {2, 6, kNoId}, {4, 4, kNoId}, {32, 4, kNoId}}),
       -EINVAL},
      {"named group without id",
       PosixAclBytes(
           {{1, 6, kNoId}, {4, 4, kNoId}, {8, 6, kNoId}, {32, 4, kNoId}}),
       -EINVAL},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList acl;
    EXPECT_EQ(c.expected, Parse(c.value, kPosixAccessAcl, false, &acl))
        << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(0, acl.entries_size()) << c.what;
    }
  }
}

TEST_F(PosixAclParserTest, UnknownIdsFollowTheMappingPolicy) {
  const std::string value = PosixAclBytes(
      {{1, 6, kNoId}, {2, 6, 4242}, {4, 4, kNoId}, {32, 4, kNoId}});
  pbrpc::AccessControlList acl;
  try {
    Parse(value, kPosixAccessAcl, false, &acl);
    FAIL() << "a strict mapping refuses an unknown uid";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EPERM, e.posix_errno());
  }
  pbrpc::VolumeSecurityConfiguration numeric;
  numeric.set_user_and_group_mapping_policy(
      pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
  mapping_->SetSecurityConfiguration(numeric);
  acl.Clear();
  ASSERT_EQ(0, Parse(value, kPosixAccessAcl, false, &acl));
  EXPECT_EQ("4242 ALLOW 0 0x12009F", acl_testing::EntryText(acl.entries(1)));
}

TEST_F(PosixAclParserTest, HostileBytesNeverReadPastTheValue) {
  const std::string valid = PosixAclBytes({{1, 7, kNoId},
                                           {2, 6, 1000},
                                           {4, 5, kNoId},
                                           {8, 4, 100},
                                           {16, 7, kNoId},
                                           {32, 1, kNoId}});
  for (size_t length = 0; length <= valid.size(); ++length) {
    pbrpc::AccessControlList acl;
    const int result =
        Parse(valid.substr(0, length), kPosixAccessAcl, true, &acl);
    if (length == 4 || length == valid.size()) {
      EXPECT_EQ(0, result) << length;
    } else {
      EXPECT_LT(result, 0) << length;
    }
  }
  std::mt19937 random(56);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(4 + 8 * (random() % 12), '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    bytes[0] = 2;  // mostly version 2, so that the entries are walked
    bytes[1] = bytes[2] = bytes[3] = 0;
    for (size_t i = 4; i < bytes.size(); i += 8) {
      bytes[i] = static_cast<char>(1 << (random() % 6));  // defined tags
      bytes[i + 1] = 0;
    }
    pbrpc::VolumeSecurityConfiguration numeric;
    numeric.set_user_and_group_mapping_policy(
        pbrpc::VolumeSecurityConfiguration::USE_NUMERIC_ID_FOR_UNKNOWN);
    mapping_->SetSecurityConfiguration(numeric);
    pbrpc::AccessControlList acl;
    const int result =
        Parse(bytes, round % 2 == 0 ? kPosixAccessAcl : kPosixDefaultAcl,
              round % 3 == 0, &acl);
    EXPECT_TRUE(result == 0 || result == -EINVAL) << round;
  }
}

// The system's own tools: setfacl writes a value into a local file, the
// bytes come back through getfattr, and parsing them and writing them
// again gives the same bytes.
class PosixAclToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnelo_acl_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
    if (std::system("command -v setfacl >/dev/null && command -v getfattr "
                    ">/dev/null && "
                    "command -v getfacl >/dev/null") != 0) {
      GTEST_SKIP()
          << "setfacl, getfacl or getfattr missing (Debian packages acl, attr)";
    }
    if (Run("setfacl -m u:nobody:r " + dir_) != 0) {
      GTEST_SKIP() << "the file system of /tmp does not support POSIX ACLs";
    }
  }
  void TearDown() override {
    if (!dir_.empty()) Run("rm -rf " + dir_);
  }

  static int Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }

  static std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      text.append(buffer, n);
    ::pclose(pipe);
    return text;
  }

  // The bytes of `name` of `path` as "getfattr -e hex" prints them.
  static std::string GetfattrBytes(const std::string& path, const char* name) {
    const std::string text =
        Output(std::string("getfattr --absolute-names -e hex -n ") + name +
               " " + path);
    const std::string marker = std::string(name) + "=0x";
    const size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    std::string bytes;
    for (size_t i = at + marker.size();
         i + 1 < text.size() && std::isxdigit(text[i]); i += 2) {
      bytes.push_back(
          static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }

  std::string dir_;
  std::unique_ptr<CredentialsCache> mapping_ = CredentialsCache::Create(true);
};

TEST_F(PosixAclToolsTest, ValuesOfSetfaclRoundTripByteForByte) {
  struct Case {
    const char* setfacl;
    bool directory;
    const char* name;
    int kind;
  };
  const Case cases[] = {
      {"-m u:nobody:rw,g:nogroup:r", false, "system.posix_acl_access",
       kPosixAccessAcl},
      {"-m u::rwx,g::r-x,o::---,u:nobody:r-x,u:root:rw,g:root:w,m::rwx", false,
       "system.posix_acl_access", kPosixAccessAcl},
      {"-m u:nobody:rwx,m::r", true, "system.posix_acl_access",
       kPosixAccessAcl},
      {"-d -m u:nobody:rwx,g:nogroup:rx", true, "system.posix_acl_default",
       kPosixDefaultAcl},
      {"-d -m u::rw,g::r,o::-", true, "system.posix_acl_default",
       kPosixDefaultAcl},
  };
  int serial = 0;
  for (const Case& c : cases) {
    const std::string path = dir_ + "/f" + std::to_string(serial++);
    ASSERT_EQ(0, Run((c.directory ? "mkdir " : "touch ") + path));
    ASSERT_EQ(0, Run(std::string("setfacl ") + c.setfacl + " " + path))
        << c.setfacl;
    const std::string bytes = GetfattrBytes(path, c.name);
    ASSERT_GE(bytes.size(), 28u) << c.setfacl;

    pbrpc::AccessControlList acl;
    ASSERT_EQ(0, ParsePosixAcl(&acl, c.kind, bytes.data(), bytes.size(),
                               c.directory, mapping_.get()))
        << c.setfacl;
    std::vector<char> written(bytes.size());
    ASSERT_EQ(static_cast<int>(bytes.size()),
              PosixAclSize(acl, c.kind, mapping_.get(), ""));
    ASSERT_EQ(static_cast<int>(bytes.size()),
              ConvertToPosixAcl(acl, c.kind, written.data(), written.size(),
                                c.directory, mapping_.get(), path, ""))
        << c.setfacl;
    EXPECT_EQ(bytes, std::string(written.data(), written.size())) << c.setfacl;
  }
}

TEST_F(PosixAclToolsTest, GetfaclReadsWhatTheWriterProduces) {
  const pbrpc::AccessControlList acl = acl_testing::AclOf({
      "OWNER@ ALLOW 0 0x1E019F",
      "nobody ALLOW 0 0x1200A9",
      "GROUP@ ALLOW 64 0x120089",
      "nogroup ALLOW 64 0x12009F",
      "EVERYONE@ ALLOW 64 0x120080",
  });
  const int length = PosixAclSize(acl, kPosixAccessAcl, mapping_.get(), "");
  ASSERT_GT(length, 0);
  std::vector<char> value(length);
  ASSERT_EQ(length,
            ConvertToPosixAcl(acl, kPosixAccessAcl, value.data(), value.size(),
                              false, mapping_.get(), "test", ""));
  const std::string path = dir_ + "/written";
  ASSERT_EQ(0, Run("touch " + path));
  ASSERT_EQ(0, ::setxattr(path.c_str(), "system.posix_acl_access", value.data(),
                          value.size(), 0))
      << std::strerror(errno);
  EXPECT_EQ(
      "user::rw-\nuser:nobody:r-x\ngroup::r--\ngroup:nogroup:rw-\nmask::"
      "rwx\nother::---\n\n",
      Output("getfacl --omit-header --absolute-names " + path +
             " 2>/dev/null"));
}

}  // namespace
}  // namespace posix_acl_parser_test
}  // namespace varnelo
