// Copyright the libvarnelo authors.
//
// The test data service's byte-range locks: ranges split and merged per
// owner, conflicts per namespace, requests of several locks, waiting,
// renewal and expiry on a clock the test moves, and what the store does
// with them (dispatch beside the EC lease, deletion, restart).

#include "advisory_locks.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data_store.h"
#include "gtest/gtest.h"
#include "scoped_temp_dir.h"

namespace varnelo::cluster {
namespace {

constexpr char kFile[] = "volume-1:7#0,0";
constexpr int64_t kTimeout = 1000;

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

osd::Lock ShareMode(const std::string& owner, bool exclusive, bool shared,
                    bool prevent_deletion, bool request_write,
                    bool request_deletion = false) {
  osd::Lock lock = L(owner, 0, -1, exclusive, osd::Lock::SHARE_MODE);
  lock.set_shared_access(shared);
  lock.set_prevent_deletion(prevent_deletion);
  lock.set_request_write(request_write);
  if (request_deletion) lock.set_request_deletion(true);
  return lock;
}

osd::SetLockRequest Request(std::vector<osd::Lock> locks, bool renew = false,
                            bool wait = false) {
  osd::SetLockRequest request;
  for (osd::Lock& lock : locks) *request.add_lock() = std::move(lock);
  request.set_is_lock_renew(renew);
  request.set_wait_for_lock(wait);
  return request;
}

// "owner:offset+length[x]" per lock, in answer order.
std::string Text(const google::protobuf::RepeatedPtrField<osd::Lock>& locks) {
  std::string text;
  for (const osd::Lock& lock : locks) {
    if (!text.empty()) text += " ";
    text += lock.owner_id() + ":" + std::to_string(lock.offset()) + "+" +
            std::to_string(lock.length()) + (lock.exclusive() ? "x" : "");
  }
  return text;
}

class AdvisoryLocksTest : public ::testing::Test {
 protected:
  // Answers the owner's locks after the request, or "EAGAIN" / "LOST_LOCK"
  // / "INVALID".
  std::string Set(const osd::SetLockRequest& request, bool last = true) {
    try {
      std::optional<osd::SetLockResponse> answer =
          locks_.Set(kFile, request, last);
      if (!answer.has_value()) return "WAIT";
      return Text(answer->locks());
    } catch (const DataServiceError& e) {
      if (e.type() == pbrpc::ERRNO &&
          e.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
        return "EAGAIN";
      }
      if (e.type() == pbrpc::LOST_LOCK) return "LOST_LOCK";
      if (e.type() == pbrpc::INVALID_ARGUMENTS) return "INVALID";
      return "other error " + std::string(e.what());
    }
  }
  std::string Set(const osd::Lock& lock) { return Set(Request({lock})); }
  std::string All() { return Set(osd::SetLockRequest()); }

  std::atomic<int64_t> now_{100000};
  AdvisoryLocks locks_{[this] { return now_.load(); }, kTimeout};
};

TEST_F(AdvisoryLocksTest, AnOwnersRangesSplitAndMerge) {
  struct Step {
    const char* what;
    osd::Lock lock;
    bool unlock;
    const char* held;  // the owner's locks afterwards
  } steps[] = {
      {"first", L("a", 0, 100, true), false, "a:0+100x"},
      {"touching, same mode: merged", L("a", 100, 100, true), false,
       "a:0+200x"},
      {"apart", L("a", 300, 50, true), false, "a:0+200x a:300+50x"},
      {"bridging the gap", L("a", 150, 200, true), false, "a:0+350x"},
      {"downgrade of the middle splits", L("a", 100, 100, false), false,
       "a:0+100x a:100+100 a:200+150x"},
      {"unlock across two ranges", L("a", 50, 100, false), true,
       "a:0+50x a:150+50 a:200+150x"},
      {"to the end of the file", L("a", 300, -1, true), false,
       "a:0+50x a:150+50 a:200+-1x"},
      {"unlock of the tail", L("a", 250, -1, false), true,
       "a:0+50x a:150+50 a:200+50x"},
      {"unlock of everything", L("a", 0, -1, true), true, ""},
  };
  for (const Step& step : steps) {
    std::string held;
    if (step.unlock) {
      held = Text(locks_.Unlock(kFile, step.lock).locks());
    } else {
      held = Set(step.lock);
    }
    EXPECT_EQ(step.held, held) << step.what;
  }
}

TEST_F(AdvisoryLocksTest, ConflictsBetweenOwners) {
  struct Case {
    const char* what;
    osd::Lock held;
    osd::Lock asked;
    bool conflict;
  } cases[] = {
      {"two shared", L("a", 0, 100, false), L("b", 0, 100, false), false},
      {"shared and exclusive", L("a", 0, 100, false), L("b", 50, 10, true),
       true},
      {"exclusive and shared", L("a", 0, 100, true), L("b", 99, 1, false),
       true},
      {"touching", L("a", 0, 100, true), L("b", 100, 100, true), false},
      {"infinite over a later one", L("a", 5000, 10, true),
       L("b", 100, -1, false), true},
      {"later infinite one", L("a", 100, -1, false), L("b", 0, 100, true),
       false},
      {"same owner never", L("a", 0, 100, true), L("a", 0, 100, true), false},
      {"other namespace", L("a", 0, -1, true, osd::Lock::IMPLICIT),
       L("b", 0, -1, true), false},
      {"implicit against implicit", L("a", 0, -1, true, osd::Lock::IMPLICIT),
       L("b", 0, 10, false, osd::Lock::IMPLICIT), true},
      {"share modes that share", ShareMode("a", false, true, false, true),
       ShareMode("b", false, true, false, true), false},
      {"an exclusive share mode", ShareMode("a", true, true, false, false),
       ShareMode("b", false, true, false, false), true},
      {"a writer where access is not shared",
       ShareMode("a", false, false, false, false),
       ShareMode("b", false, true, false, true), true},
      {"the deletion check where deletion is prevented",
       ShareMode("a", false, true, true, false),
       ShareMode("b", false, true, false, false, true), true},
      {"the deletion check where it is allowed",
       ShareMode("a", false, true, false, true),
       ShareMode("b", false, true, false, false, true), false},
  };
  for (const Case& c : cases) {
    locks_.ForgetAll();
    ASSERT_NE("EAGAIN", Set(c.held)) << c.what;
    const osd::Lock answered = locks_.Check(kFile, c.asked).lock();
    EXPECT_EQ(c.conflict, answered.owner_id() != c.asked.owner_id()) << c.what;
    if (c.asked.request_deletion()) continue;  // a check, never set
    EXPECT_EQ(c.conflict, Set(c.asked) == "EAGAIN") << c.what;
  }
  locks_.ForgetAll();
  ASSERT_EQ("a:0+100x", Set(L("a", 0, 100, true)));
  // The check names the lock in the way.
  EXPECT_EQ("a:0+100x",
            Text(locks_.Set(kFile, osd::SetLockRequest(), true)->locks()));
  const osd::Lock in_the_way = locks_.Check(kFile, L("b", 10, 1, false)).lock();
  EXPECT_EQ("a", in_the_way.owner_id());
  EXPECT_EQ(100, in_the_way.length());
}

TEST_F(AdvisoryLocksTest, ARequestOfSeveralLocksIsGrantedWholeOrNotAtAll) {
  ASSERT_EQ("b:500+10x", Set(L("b", 500, 10, true)));
  EXPECT_EQ("EAGAIN",
            Set(Request({L("a", 0, 10, true), L("a", 505, 1, false)})));
  EXPECT_EQ("b:500+10x", All());
  EXPECT_EQ("a:0+10x a:20+10 c:0+-1x",
            Set(Request({L("a", 0, 10, true), L("a", 20, 10, false),
                         L("c", 0, -1, true, osd::Lock::IMPLICIT)})));
  EXPECT_EQ(2, locks_.stats().granted);
  EXPECT_EQ(1, locks_.stats().conflicts);
}

TEST_F(AdvisoryLocksTest, AWaitingRequestIsAskedAgainUntilItsLastTry) {
  ASSERT_EQ("a:0+-1x", Set(L("a", 0, -1, true)));
  const osd::SetLockRequest waiting =
      Request({L("b", 0, 1, true)}, false, true);
  EXPECT_EQ("WAIT", Set(waiting, /*last=*/false));
  EXPECT_EQ("EAGAIN", Set(waiting, /*last=*/true));
  locks_.Unlock(kFile, L("a", 0, -1, true));
  EXPECT_EQ("b:0+1x", Set(waiting, false));
}

TEST_F(AdvisoryLocksTest, LocksLastUntilTheirTimeoutUnlessRenewed) {
  const osd::SetLockResponse granted =
      *locks_.Set(kFile, Request({L("a", 0, 100, true)}), true);
  EXPECT_EQ(now_.load() + kTimeout, granted.lock_timeout_timestamp_ms());
  ASSERT_EQ("b:200+100x", Set(L("b", 200, 100, true)));

  now_ += kTimeout - 1;
  const osd::SetLockResponse renewed =
      *locks_.Set(kFile, Request({L("a", 0, 100, true)}, true), true);
  EXPECT_EQ(now_.load() + kTimeout, renewed.lock_timeout_timestamp_ms());
  EXPECT_EQ("a:0+100x", Text(renewed.locks()));
  // A part of a held range renews; a range not held does not.
  EXPECT_EQ("a:0+100x", Set(Request({L("a", 10, 10, true)}, true)));
  EXPECT_EQ("LOST_LOCK", Set(Request({L("a", 50, 100, true)}, true)));
  EXPECT_EQ("LOST_LOCK", Set(Request({L("a", 0, 100, false)}, true)));

  // b was not renewed: gone, its renewal refused, its range free.
  now_ += 1;
  EXPECT_EQ("LOST_LOCK", Set(Request({L("b", 200, 100, true)}, true)));
  EXPECT_EQ("a:0+100x", All());
  EXPECT_EQ("c:200+100x", Set(L("c", 200, 100, true)));
  EXPECT_EQ(1, locks_.stats().expired);

  // One renewal request renews several owners at once.
  EXPECT_EQ("a:0+100x c:200+100x",
            Set(Request({L("a", 0, 100, true), L("c", 200, 100, true)}, true)));
  locks_.ForgetFile(kFile);
  EXPECT_EQ("LOST_LOCK", Set(Request({L("a", 0, 100, true)}, true)));
}

TEST_F(AdvisoryLocksTest, HostileLocksAreRefused) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const osd::Lock refused[] = {
      L("a", 0, 0, true),
      L("a", -1, 10, true),
      L("a", 0, -2, true),
      L("a", max - 5, 10, true),
      L("a", max - 10, 10, true),  // would end where infinite ones do
      L("", 0, 10, true),
      L(std::string(kMaxLockOwnerIdLength + 1, 'o'), 0, 10, true),
      L("a", 0, -1, true, osd::Lock::EC_LEASE),
  };
  for (const osd::Lock& lock : refused) {
    EXPECT_EQ("INVALID", Set(lock)) << lock.ShortDebugString();
    EXPECT_THROW(locks_.Check(kFile, lock), DataServiceError);
    EXPECT_THROW(locks_.Unlock(kFile, lock), DataServiceError);
  }
  std::vector<osd::Lock> many(kMaxLocksPerRequest + 1, L("a", 0, 1, false));
  EXPECT_EQ("INVALID", Set(Request(many)));
  EXPECT_EQ("a:9223372036854775796+10x", Set(L("a", max - 11, 10, true)));
}

TEST(AdvisoryLocksStoreTest, TheStoreServesThemBesideTheLeaseAndForgetsThem) {
  ScopedTempDir dir;
  DataStore store(dir.path());
  auto request = [](const osd::SetLockRequest& set) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(kFile);
    *request.mutable_set_lock_request() = set;
    return request;
  };
  EXPECT_EQ("a:0+10x",
            Text(store.SetLock(request(Request({L("a", 0, 10, true)})))
                     .set_lock_response()
                     .locks()));
  store.SetLock(
      request(Request({L("lease", 0, -1, true, osd::Lock::EC_LEASE)})));
  EXPECT_EQ("a:0+10x lease:0+-1x",
            Text(store.SetLock(request({})).set_lock_response().locks()));

  osd::StorageServiceRequest check;
  check.set_storage_file_id(kFile);
  *check.mutable_check_lock_request()->mutable_lock() = L("b", 5, 1, false);
  EXPECT_EQ("a",
            store.CheckLock(check).check_lock_response().lock().owner_id());

  store.ForgetLocks(kFile);
  EXPECT_EQ("lease:0+-1x",
            Text(store.SetLock(request({})).set_lock_response().locks()));
  store.SetLock(request(Request({L("a", 0, 10, true)})));
  store.LoseUnsyncedWrites();
  EXPECT_EQ("", Text(store.SetLock(request({})).set_lock_response().locks()));
  try {
    store.SetLock(request(Request({L("a", 0, 10, true)}, true)));
    ADD_FAILURE() << "a renewal after a restart";
  } catch (const DataServiceError& e) {
    EXPECT_EQ(pbrpc::LOST_LOCK, e.type());
  }
  store.SetLock(request(Request({L("a", 0, 10, true)})));
  osd::StorageServiceRequest deletion;
  deletion.set_storage_file_id(kFile);
  deletion.mutable_delete_file_request();
  store.DeleteFile(deletion);
  EXPECT_EQ("", Text(store.SetLock(request({})).set_lock_response().locks()));
}

}  // namespace
}  // namespace varnelo::cluster
