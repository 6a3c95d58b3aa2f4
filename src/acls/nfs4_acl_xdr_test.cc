// Copyright the libvarnelo authors.

#include "acls/nfs4_acl_xdr.h"

#include <cstring>
#include <climits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acls/acl_for_testing.h"

namespace varnelo {
namespace nfs4_acl_xdr_test {
namespace {

using acl_testing::AclOf;
using acl_testing::EntriesText;
using ::testing::ElementsAre;

std::string Words(const std::vector<uint32_t>& words) {
  std::string bytes;
  for (uint32_t w : words) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<char>(w >> shift));
  }
  return bytes;
}

// Parses a copy in a heap block of exactly the value's size, so that a
// read past the value is an ASan report.
bool ParseExact(const std::string& value, pbrpc::AccessControlList* acl) {
  std::unique_ptr<char[]> exact(
      new char[value.size() + (value.empty() ? 1 : 0)]);
  std::memcpy(exact.get(), value.data(), value.size());
  return ParseNfs4Acl(exact.get(), static_cast<int32_t>(value.size()), acl);
}

std::string Serialize(const pbrpc::AccessControlList& acl) {
  size_t length = 0;
  std::unique_ptr<char[]> out = SerializeNfs4Acl(acl, &length);
  EXPECT_NE(nullptr, out);
  return out == nullptr ? "" : std::string(out.get(), length);
}

TEST(Nfs4AclXdrTest, KnownEncodings) {
  const std::string group_entry =
      Words({1, 0, 0x40, 0x1200A9, 6}) + std::string("GROUP@\0\0", 8);
  ASSERT_EQ(28u, group_entry.size());
  EXPECT_EQ(group_entry, Serialize(AclOf({"GROUP@ ALLOW 64 0x1200A9"})));

  // A principal of exactly eight bytes has no fill; deny is type word 1.
  const std::string deny_entry = Words({1, 1, 0, 0x16, 8}) + "ABCDEFGH";
  EXPECT_EQ(deny_entry, Serialize(AclOf({"ABCDEFGH DENY 0 0x16"})));
  EXPECT_EQ(Words({0}), Serialize(pbrpc::AccessControlList()));

  pbrpc::AccessControlList parsed;
  ASSERT_TRUE(ParseExact(group_entry, &parsed));
  EXPECT_THAT(EntriesText(parsed), ElementsAre("GROUP@ ALLOW 64 0x1200A9"));
  parsed.Clear();
  ASSERT_TRUE(ParseExact(deny_entry + "trailing bytes are ignored", &parsed));
  EXPECT_THAT(EntriesText(parsed), ElementsAre("ABCDEFGH DENY 0 0x16"));
  parsed.Clear();
  ASSERT_TRUE(ParseExact(Words({0}) + "anything", &parsed));
  EXPECT_EQ(0, parsed.entries_size());
}

TEST(Nfs4AclXdrTest, MalformedValues) {
  const std::string entry =
      Words({0, 0, 0x1200A9, 6}) + std::string("OWNER@\0\0", 8);
  struct Case {
    const char* what;
    std::string value;
  };
  const Case cases[] = {
      {"shorter than the count", Words({0}).substr(0, 3)},
      {"announces two, holds one", Words({2}) + entry},
      {"announces a huge count", Words({0xFFFFFFFF}) + entry},
      {"a last entry of 16 bytes", Words({1, 0, 0, 0x1200A9, 0})},
      {"principal longer than the value",
       Words({1, 0, 0, 0x1200A9, 100}) + "OWNER@\0\0"},
      {"principal length near 2^32",
       Words({1, 0, 0, 0x1200A9, 0xFFFFFFFD}) + "OWNER@\0\0"},
      {"principal cut by the end",
       Words({1}) + entry.substr(0, entry.size() - 1)},
      {"type 2", Words({1, 2, 0, 0x1200A9, 6}) + std::string("OWNER@\0\0", 8)},
      {"type 3", Words({1, 3, 0, 0x1200A9, 6}) + std::string("OWNER@\0\0", 8)},
  };
  for (const Case& c : cases) {
    pbrpc::AccessControlList acl;
    EXPECT_FALSE(ParseExact(c.value, &acl)) << c.what;
  }
  pbrpc::AccessControlList acl;
  EXPECT_FALSE(ParseNfs4Acl(entry.data(), -1, &acl));
  EXPECT_FALSE(
      ParseNfs4Acl(entry.data(), static_cast<int32_t>(entry.size()), nullptr));
}

TEST(Nfs4AclXdrTest, PrincipalsEndAtTheirFirstZeroByte) {
  pbrpc::AccessControlList acl;
  ASSERT_TRUE(
      ParseExact(Words({1, 0, 0, 0x1, 8}) + std::string("ab\0cdefg", 8), &acl));
  EXPECT_EQ("ab", acl.entries(0).principal());

  pbrpc::AccessControlList with_empty = AclOf({"OWNER@ ALLOW 0 0x1E0180"});
  AddAclEntry(&with_empty, "", pbrpc::AccessControlList::ALLOW, 0, 0x1);
  size_t counted = 0;
  ASSERT_TRUE(Nfs4AclSize(&with_empty, &counted));
  // The entry of empty principal counts for the size but is not written.
  const std::string written = Serialize(with_empty);
  EXPECT_EQ(written.size() + 16, counted);
  EXPECT_EQ(Serialize(AclOf({"OWNER@ ALLOW 0 0x1E0180"})), written);
  EXPECT_FALSE(Nfs4AclSize(nullptr, &counted));
  EXPECT_EQ(0u, counted);
}

// Whatever the writer writes, the parser takes back: the entries come
// back in order with flags and mask unchanged as 32-bit words, ALLOW as
// ALLOW and every other type (none included) as DENY, each principal cut
// at its first zero byte; entries whose principal encodes to no bytes are
// not written at all.
TEST(Nfs4AclXdrTest, EveryWrittenValueParsesBack) {
  struct Principal {
    std::string written;
    std::string parsed;  // empty: the entry is left out
  };
  const Principal principals[] = {
      {"a", "a"},
      {"abcd", "abcd"},
      {"abcde", "abcde"},
      {"OWNER@", "OWNER@"},
      {std::string(255, 'p'), std::string(255, 'p')},
      {std::string("ab\0cd", 5), "ab"},
      {std::string("\0", 1), ""},
      {std::string("\0abc", 4), ""},
      {"", ""},
  };
  const std::optional<pbrpc::AccessControlList::AceType> types[] = {
      pbrpc::AccessControlList::ALLOW, pbrpc::AccessControlList::DENY,
      std::nullopt};
  const int32_t words[] = {0, 1, 0x40, 0x1200A9, INT32_MAX, -1, INT32_MIN};

  int cases = 0;
  for (const Principal& principal : principals) {
    for (const auto& type : types) {
      for (int32_t word : words) {
        // The entry under test last, behind an ordinary one and alone, so
        // that both a last entry and a middle one are covered.
        for (bool alone : {true, false}) {
          pbrpc::AccessControlList acl;
          if (!alone)
            AddAclEntry(&acl, "GROUP@", pbrpc::AccessControlList::ALLOW, 64,
                        0x1);
          AclEntry* entry = acl.add_entries();
          entry->set_principal(principal.written);
          if (type.has_value()) entry->set_type(*type);
          entry->set_flags(word);
          entry->set_permissions(~word);
          if (!alone)
            AddAclEntry(&acl, "EVERYONE@", pbrpc::AccessControlList::DENY, 0,
                        0x2);
          const std::string what = "principal of " +
                                   std::to_string(principal.written.size()) +
                                   " bytes, word " + std::to_string(word) +
                                   (alone ? ", alone" : ", in the middle");

          const std::string value = Serialize(acl);
          pbrpc::AccessControlList parsed;
          ASSERT_TRUE(ParseExact(value, &parsed)) << what;
          ++cases;
          std::vector<std::string> expected;
          if (!alone) expected.push_back("GROUP@ ALLOW 64 0x1");
          if (!principal.parsed.empty()) {
            pbrpc::AccessControlList one;
            AddAclEntry(&one, principal.parsed,
                        type == pbrpc::AccessControlList::ALLOW
                            ? pbrpc::AccessControlList::ALLOW
                            : pbrpc::AccessControlList::DENY,
                        static_cast<uint32_t>(word),
                        static_cast<uint32_t>(~word));
            expected.push_back(EntriesText(one)[0]);
          }
          if (!alone) expected.push_back("EVERYONE@ DENY 0 0x2");
          EXPECT_EQ(EntriesText(parsed), expected) << what;
          // Writing the parsed list again gives the same bytes.
          EXPECT_EQ(Serialize(parsed), value) << what;
        }
      }
    }
  }
  EXPECT_EQ(cases, 9 * 3 * 7 * 2);
}

TEST(Nfs4AclXdrTest, HostileBytesNeverReadPastTheValue) {
  const std::string valid = Serialize(AclOf(
      {"OWNER@ DENY 0 0x16", "OWNER@ ALLOW 0 0x1E0189", "someone ALLOW 0 0x1",
       "GROUP@ ALLOW 64 0x120089", "EVERYONE@ ALLOW 64 0x12009F"}));
  for (size_t length = 0; length < valid.size(); ++length) {
    pbrpc::AccessControlList acl;
    EXPECT_FALSE(ParseExact(valid.substr(0, length), &acl)) << length;
  }
  std::mt19937 random(56);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = valid;
    for (int flips = 0; flips < 4; ++flips) {
      bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    bytes.resize(random() % (bytes.size() + 1));
    pbrpc::AccessControlList acl;
    // Every entry takes at least 16 bytes of the value.
    if (ParseExact(bytes, &acl)) {
      EXPECT_LE(static_cast<size_t>(acl.entries_size()),
                (bytes.size() - 4) / 16)
          << round;
    }
  }
}

}  // namespace
}  // namespace nfs4_acl_xdr_test
}  // namespace varnelo
