// Copyright the libvarnelo authors.
//
// Owner ids as the data services report them (both forms, and malformed
// ones that must parse to none), and the overlap and conflict tests.

#include "file/advisory_lock.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace advisory_lock_test {
namespace {

TEST(AdvisoryLockTest, OwnerIdsParseInBothFormsAndMalformedOnesDoNot) {
  struct Case {
    const char* id;
    bool valid;
    const char* client_uuid;
    const char* local_owner;
  } cases[] = {
      {"U/4711:42", true, "U", "42"},
      {"U:42", true, "U", "42"},
      {"U/-3:IMPLICIT", true, "U", "IMPLICIT"},
      {"u-u-i-d/1:2:3", true, "u-u-i-d", "3"},
      {"", false, "", ""},
      {"no delimiter", false, "", ""},
      {"U/4711", false, "", ""},
      {"U/4711:", false, "", ""},
      {":42", false, "", ""},
      {"/1:42", true, "/1", "42"},  // no uuid before "/": the old form's
      {"/:", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<ParsedOwnerId> parsed = ParseGlobalOwnerId(c.id);
    ASSERT_EQ(c.valid, parsed.has_value()) << c.id;
    if (!c.valid) continue;
    EXPECT_EQ(c.client_uuid, parsed->client_uuid) << c.id;
    EXPECT_EQ(c.local_owner, parsed->local_owner) << c.id;
  }
}

TEST(AdvisoryLockTest, LocalOwnerNumbers) {
  struct Case {
    const char* text;
    std::optional<uint64_t> number;
  } cases[] = {
      {"42", 42},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},  // out of range
      {"99999999999999999999999", std::nullopt},
      {" +7", 7},
      {"12abc", 12},
      {"IMPLICIT", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number, ParseLocalOwnerNumber(c.text)) << c.text;
  }
}

osd::Lock L(const std::string& owner, int64_t offset, int64_t length,
            bool exclusive) {
  osd::Lock lock;
  lock.set_owner_id(owner);
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(exclusive);
  return lock;
}

TEST(AdvisoryLockTest, OverlapsAndConflicts) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    osd::Lock held;
    osd::Lock requested;
    bool overlap;
    bool conflict;
  } cases[] = {
      {"two shared over one range", L("a", 0, 100, false),
       L("b", 0, 100, false), true, false},
      {"shared and exclusive", L("a", 0, 100, false), L("b", 0, 100, true),
       true, true},
      {"to infinity from 100 over 5000", L("a", 5000, 10, true),
       L("b", 100, -1, false), true, true},
      {"to infinity over an earlier one reaching in", L("a", 50, 100, true),
       L("b", 100, -1, true), true, true},
      {"to infinity after an earlier one", L("a", 0, 100, true),
       L("b", 100, -1, true), false, false},
      {"[0, 100) and [100, 200)", L("a", 0, 100, true), L("b", 100, 100, true),
       false, false},
      {"[100, 200) and [0, 100)", L("a", 100, 100, true), L("b", 0, 100, true),
       false, false},
      {"held to infinity before", L("a", 0, -1, true), L("b", 500, 1, false),
       true, true},
      {"held inside", L("a", 10, 5, true), L("b", 0, 100, false), true, true},
      {"a held end beyond int64", L("a", max - 1, max, true),
       L("b", 0, 100, true), false, false},
      {"a requested end beyond int64", L("a", max - 1, 1, true),
       L("b", 10, max, true), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.overlap, LocksOverlap(c.held, c.requested)) << c.what;
    EXPECT_EQ(c.conflict, LocksConflict(c.held, c.requested)) << c.what;
  }
}

TEST(AdvisoryLockTest, SameLockComparesNamespaceOwnerRangeAndMode) {
  const osd::Lock base = L("a", 0, 10, true);
  EXPECT_TRUE(IsSameLock(base, base));
  osd::Lock other = base;
  other.set_lock_namespace(osd::Lock::IMPLICIT);
  EXPECT_FALSE(IsSameLock(base, other));
  other = base;
  other.set_exclusive(false);
  EXPECT_FALSE(IsSameLock(base, other));
  other = base;
  other.set_length(-1);
  EXPECT_FALSE(IsSameLock(base, other));
  other = base;
  other.set_shared_access(true);  // not compared
  EXPECT_TRUE(IsSameLock(base, other));
}

}  // namespace
}  // namespace advisory_lock_test
}  // namespace varnelo
