// Copyright the libvarnelo authors.
//
// The lock manager's owner ids, local table and renewal arithmetic, with
// no data service: replies are applied as a data service would send them
// (also hostile ones), and local-only files grant their locks themselves.

#include "file/advisory_lock_manager.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/advisory_lock_metrics.h"
#include "threads/operation_context.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

constexpr char kUuid[] = "client-uuid";
constexpr int64_t kDay = 24 * 3600 * 1000;

osd::Lock L(const std::string& owner, int64_t offset, int64_t length,
            bool exclusive, osd::Lock::LockNamespace ns = osd::Lock::POSIX) {
  osd::Lock lock;
  lock.set_owner_id(owner);
  lock.set_offset(offset);
  lock.set_length(length);
  lock.set_exclusive(exclusive);
  lock.set_lock_namespace(ns);
  return lock;
}

class AdvisoryLockManagerTest : public ::testing::Test {
 protected:
  std::string Owner(uint64_t n) { return manager_.MakeGlobalOwnerId(n); }

  // Applies a set-lock reply listing `locks` for owner key `key`.
  void Reply(const std::string& key, std::vector<osd::Lock> locks,
             int64_t timeout = 0) {
    osd::SetLockResponse response;
    for (osd::Lock& lock : locks) *response.add_locks() = std::move(lock);
    if (timeout != 0) response.set_lock_timeout_timestamp_ms(timeout);
    manager_.UpdateLocalLockList(key, response);
  }

  AdvisoryLockManager manager_{kUuid, "volume:1"};
};

TEST_F(AdvisoryLockManagerTest, OwnerIds) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(std::string(kUuid) + "/" + pid + ":42", Owner(42));
  EXPECT_EQ(std::string(kUuid) + "/" + pid + ":IMPLICIT",
            manager_.MakeGlobalOwnerId(std::string("IMPLICIT")));
  for (const char* id : {"U/4711:42", "U:42"}) {
    EXPECT_EQ("U", manager_.GetClientUuidFromGlobalOwnerId(id)) << id;
    EXPECT_EQ("42", manager_.GetLocalOwnerIdAsString(id)) << id;
    EXPECT_EQ(42u, manager_.GetLocalOwnerId(id)) << id;
  }
  // What a data service reports must never end the process.
  for (const char* id : {"", "nothing", "U/4711:", "U/1:"}) {
    EXPECT_THROW(manager_.GetLocalOwnerIdAsString(id), VarneloException) << id;
    EXPECT_THROW(manager_.GetLocalOwnerId(id), VarneloException) << id;
    EXPECT_THROW(manager_.GetClientUuidFromGlobalOwnerId(id), VarneloException)
        << id;
  }
  // A local owner without a client UUID: the owner, but no client.
  EXPECT_EQ(42u, manager_.GetLocalOwnerId(":42"));
  EXPECT_THROW(manager_.GetClientUuidFromGlobalOwnerId(":42"),
               VarneloException);
  for (const char* id :
       {"U/1:abc", "U/1:IMPLICIT", "U/1:18446744073709551616"}) {
    try {
      manager_.GetLocalOwnerId(id);
      ADD_FAILURE() << id;
    } catch (const VarneloException& e) {
      EXPECT_EQ(std::string("Invalid lock owner ") + id, e.what());
    }
  }
}

TEST_F(AdvisoryLockManagerTest, TheConflictTestOfTheTable) {
  Reply("1", {L(Owner(1), 0, 100, false), L(Owner(1), 5000, 10, true),
              L(Owner(1), 0, -1, true, osd::Lock::SHARE_MODE)});
  struct Case {
    const char* what;
    osd::Lock asked;
    bool conflict;
    bool cached;
  } cases[] = {
      {"shared over shared", L(Owner(2), 0, 100, false), false, false},
      {"exclusive over shared", L(Owner(2), 50, 10, true), true, false},
      {"from 100 to infinity over [5000, 5010)", L(Owner(2), 100, -1, false),
       true, false},
      {"touching", L(Owner(2), 100, 100, true), false, false},
      {"an implicit lock never meets a POSIX one",
       L(Owner(2), 0, -1, true, osd::Lock::IMPLICIT), false, false},
      {"the owner's own lock", L(Owner(1), 5000, 10, true), false, true},
      {"another range of the owner's", L(Owner(1), 0, -1, true), false, false},
      {"the same owner number of another process",
       L(std::string(kUuid) + "/1:1", 0, 10, true), true, false},
  };
  for (const Case& c : cases) {
    osd::Lock conflicting;
    bool cached = true;
    bool conflict = true;
    manager_.CheckLockLocally(c.asked, &conflicting, &cached, &conflict);
    EXPECT_EQ(c.conflict, conflict) << c.what;
    EXPECT_EQ(c.cached, cached) << c.what;
    if (conflict) {
      EXPECT_EQ(Owner(1), conflicting.owner_id()) << c.what;
    }
  }
}

TEST_F(AdvisoryLockManagerTest, RepliesKeepOnlyTheOwnersOwnLocks) {
  Reply("1", {L(Owner(1), 0, 10, true), L("other-client/9:1", 20, 10, true),
              L(Owner(2), 40, 10, true),
              L(Owner(1), 0, -1, true, osd::Lock::EC_LEASE),
              // Hostile owner ids: left out, the rest kept.
              L("", 0, 1, true), L("nothing", 0, 1, true),
              L(std::string(kUuid) + "/1:", 0, 1, true), L(":1", 0, 1, true),
              L(Owner(1), 100, 10, false)});
  const std::vector<osd::Lock> kept = manager_.GetLocksOfOwner("1");
  ASSERT_EQ(2u, kept.size());
  EXPECT_EQ(0, kept[0].offset());
  EXPECT_EQ(100, kept[1].offset());
  EXPECT_FALSE(manager_.HasLocksOfOwner("2"));
  EXPECT_EQ(2u, manager_.GetNumberOfLocks());

  // A reply without the owner's locks ends its entry.
  Reply("1", {L(Owner(2), 40, 10, true)});
  EXPECT_FALSE(manager_.HasLocksOfOwner("1"));
  EXPECT_EQ(0u, manager_.GetNumberOfLocks());
  osd::UnlockResponse unlocked;
  *unlocked.add_locks() = L(Owner(3), 0, 1, false);
  manager_.UpdateLocalLockList("3", unlocked);
  EXPECT_EQ(1u, manager_.GetLocksOfOwner("3").size());
  manager_.UpdateLocalLockList("3", osd::UnlockResponse());
  EXPECT_TRUE(manager_.GetAllLocks().empty());
}

TEST_F(AdvisoryLockManagerTest, PartiallyLockedBlocks) {
  struct Case {
    const char* what;
    std::vector<osd::Lock> locks;
    Range range;
    bool partial;
  } cases[] = {
      {"aligned range", {L(Owner(1), 50, 10, true)}, Range(4096, 4096), false},
      {"a lock starting inside the first block",
       {L(Owner(1), 50, 10, true)},
       Range(100, 100),
       true},
      {"only a whole-file lock",
       {L(Owner(1), 0, -1, true)},
       Range(100, 100),
       false},
      {"a lock ending inside the last block",
       {L(Owner(1), 0, 150, true)},
       Range(100, 100),
       true},
      {"a lock ending on a block boundary",
       {L(Owner(1), 0, 4096, true)},
       Range(100, 100),
       false},
      {"a lock starting in a middle block",
       {L(Owner(1), 5000, 10, true)},
       Range(100, 10000),
       false},
      {"a lock ending in the last of three blocks",
       {L(Owner(1), 0, 9000, true)},
       Range(100, 10000),
       true},
      {"an empty range", {L(Owner(1), 50, 10, true)}, Range(50, 0), false},
      {"a hostile end beyond int64",
       {L(Owner(1), std::numeric_limits<int64_t>::max() - 1, 100, true)},
       Range(100, 100),
       false},
  };
  for (const Case& c : cases) {
    Reply("1", c.locks);
    EXPECT_EQ(c.partial, manager_.CheckIfBlockIsPartiallyLocked(c.range, 4096))
        << c.what;
  }
  EXPECT_THROW(manager_.CheckIfBlockIsPartiallyLocked(Range(1, 1), 0),
               VarneloException);
}

TEST(AdvisoryLockRenewalTest, RenewalTargets) {
  const int64_t now = 1000000;
  struct Case {
    const char* what;
    int64_t timeout;
    int64_t target;
  } cases[] = {
      {"20 s before a distant timeout", now + 60000, now + 40000},
      {"20 s before at twice the lead", now + 40000, now + 20000},
      {"halfway to a nearer one", now + 30000, now + 15000},
      {"halfway to a short lock timeout", now + 2000, now + 1000},
      {"not at once for a timeout about to pass", now + 100, now + 500},
      {"not at once for a timeout passed", now - 5000, now + 500},
      {"the default timeout when none is given", 0, now + 15000},
      {"less than a day for a timeout days ahead", now + 3 * kDay,
       now + kDay - 1},
      {"the largest timeout", std::numeric_limits<int64_t>::max(),
       now + kDay - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.target, AdvisoryLockManager::RenewalTargetMs(c.timeout, now))
        << c.what;
  }
  const int64_t delays[] = {1000, 2000, 4000, 8000, 8000};
  for (int32_t failures = 1; failures <= 5; ++failures) {
    EXPECT_EQ(delays[failures - 1],
              AdvisoryLockManager::RenewalRetryDelayMs(failures));
  }
  EXPECT_EQ(8000, AdvisoryLockManager::RenewalRetryDelayMs(
                      std::numeric_limits<int32_t>::max()));
}

class LocalOnlyLockManagerTest : public AdvisoryLockManagerTest {
 protected:
  // A file at an external location: no stub.
  void SetUp() override { manager_.Configure(nullptr, /*local_only=*/true); }
};

TEST_F(LocalOnlyLockManagerTest, LocksCoverTheWholeFileAndConflictLocally) {
  std::unique_ptr<osd::Lock> lock = manager_.SetLock(1, 100, 10, true, false);
  EXPECT_EQ(0, lock->offset());
  EXPECT_EQ(-1, lock->length());
  // Asked again: the same lock, not a second one.
  manager_.SetLock(1, 100, 10, true, false);
  EXPECT_EQ(1u, manager_.GetNumberOfLocks());
  try {
    manager_.SetLock(2, 5000, 1, false, false);
    ADD_FAILURE() << "a second owner got the file";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EAGAIN, e.posix_errno());
    EXPECT_STREQ("local lock conflict", e.what());
  }
  // The implicit lock is in its own namespace.
  manager_.SetImplicitLock(0, 0, true, false);
  EXPECT_EQ(2u, manager_.GetNumberOfLocks());

  // No stub: checks and queries are answered by the table.
  std::unique_ptr<osd::Lock> found =
      manager_.CheckLock(2, 0, 10, true, false, false, false, osd::Lock::POSIX);
  EXPECT_EQ(Owner(1), found->owner_id());
  found = manager_.CheckLock(2, 0, -1, false, true, false, true,
                             osd::Lock::SHARE_MODE);
  EXPECT_EQ(Owner(2), found->owner_id());
  EXPECT_EQ(2u, manager_.GetLocksFromStorage().size());
  std::unique_ptr<osd::Lock> share =
      manager_.SetShareModeLock(3, false, true, false, true);
  EXPECT_TRUE(share->exclusive());
  EXPECT_TRUE(share->prevent_deletion());
  EXPECT_EQ(2u, manager_.GetNumberOfLocks());  // not recorded

  manager_.UnlockRange(1, 0, 0, true);
  EXPECT_FALSE(manager_.HasLocksOfOwner("1"));
  manager_.SetLock(2, 0, 0, false, false);
  manager_.ReleaseLocksOfProcess(2);
  EXPECT_FALSE(manager_.HasLocksOfOwner("2"));
  manager_.UnlockAll(kRpcRetryModeInteractive);
  EXPECT_EQ(0u, manager_.GetNumberOfLocks());
  EXPECT_FALSE(manager_.CheckForLostLocks());
}

TEST_F(LocalOnlyLockManagerTest, AWaitingGrantGetsTheLockSoonAfterItsRelease) {
  manager_.SetLock(1, 0, 0, true, false);
  auto waited = std::async(std::launch::async, [this] {
    const auto start = std::chrono::steady_clock::now();
    manager_.SetLock(2, 0, 0, true, /*wait=*/true);
    return std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1, GetAdvisoryLockMetrics().waiting_for_local_lock.Get());
  const auto released = std::chrono::steady_clock::now();
  manager_.UnlockRange(1, 0, 0, true);
  waited.get();
  EXPECT_LT(std::chrono::steady_clock::now() - released,
            std::chrono::milliseconds(1000));
  EXPECT_TRUE(manager_.HasLocksOfOwner("2"));
  EXPECT_EQ(0, GetAdvisoryLockMetrics().waiting_for_local_lock.Get());
}

TEST_F(LocalOnlyLockManagerTest, AnInterruptedWaitingGrantIsCancelled) {
  manager_.SetLock(1, 0, 0, true, false);
  OperationContext context;
  auto waited = std::async(std::launch::async, [this, &context] {
    ScopedOperationContext scope(&context);
    manager_.SetLock(2, 0, 0, true, /*wait=*/true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  context.SetInterrupted(true);
  try {
    waited.get();
    ADD_FAILURE() << "an interrupted wait got the lock";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.posix_errno());
    EXPECT_STREQ("request cancelled", e.what());
  }
  EXPECT_FALSE(manager_.HasLocksOfOwner("2"));
  EXPECT_TRUE(manager_.HasLocksOfOwner("1"));
}

TEST_F(AdvisoryLockManagerTest, RemainingLocksAndForgottenOwners) {
  const int64_t now = TimeSync::Get()->GetGlobalTimeMs();
  // Far ahead: the renewal is armed far ahead, nothing runs in this test.
  Reply("1", {L(Owner(1), 0, 10, true)}, now + 600000);
  Reply("2", {L(Owner(2), 20, 10, true)}, now + 900000);
  EXPECT_FALSE(manager_.CheckForLostLocks());
  // LogRemainingLocks forgets the implicit owner alone.
  Reply(AdvisoryLockManager::kImplicitOwner,
        {L(manager_.MakeGlobalOwnerId(std::string("IMPLICIT")), 0, -1, true,
           osd::Lock::IMPLICIT)},
        now + 600000);
  EXPECT_EQ(3u, manager_.GetNumberOfLocks());
  manager_.LogRemainingLocks();
  EXPECT_EQ(2u, manager_.GetNumberOfLocks());
  manager_.ForgetOwner(Owner(2));
  EXPECT_EQ(1u, manager_.GetNumberOfLocks());
}

}  // namespace
}  // namespace varnelo
