// Copyright the libvarnelo authors.
//
// The write lease of a 4+2 segment against stripes served by the test
// cluster's peer through real channels: what the requests carry, how the
// answers (good, refused, failed, malformed, late) become lock and stripe
// states, acquisition failures, renewal and the loss of locks, giving back, and
// the holder's lifetime against its timer.

#include "ec/operations/ec_lease_holder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_testing.h"
#include "ec/operations/ec_operations_testing.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace ec_lease_holder_test {
namespace {

using cluster::Reply;
using testing_ec::GrantLock;
using testing_ec::kGetFileSize;
using testing_ec::kSetLock;
using testing_ec::kUnlock;
using testing_ec::ScopedTunable;
using testing_ec::ScriptedStripes;

constexpr int kData = 4;
constexpr int kCode = 2;
constexpr int kStripes = kData + kCode;

Reply Error(pbrpc::ErrorType type,
            pbrpc::POSIXErrno posix = pbrpc::POSIX_ERROR_NONE) {
  return Reply::Error(type, "scripted", posix);
}

// A granted lock whose answer carries a size record and, optionally, a
// stripe state.
testing_ec::StripeBehaviour GrantWithSize(int64_t size,
                                          std::optional<osd::EcState> state) {
  return [size, state](int, const osd::StorageServiceRequest& request) {
    osd::StorageServiceResponse response =
        GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000);
    response.mutable_file_size_update()->set_size_in_bytes(size);
    if (state)
      *response.mutable_get_file_size_response()->mutable_ec_state() = *state;
    return Reply::Success(response);
  };
}

testing_ec::StripeBehaviour Answer(Reply reply) {
  return [reply](int, const osd::StorageServiceRequest&) { return reply; };
}

// Success without our lock: another owner holds it.
Reply ForeignLock(const osd::StorageServiceRequest& request) {
  osd::StorageServiceResponse response = GrantLock(request, 0);
  response.mutable_set_lock_response()->mutable_locks(0)->set_owner_id("other");
  return Reply::Success(response);
}

class EcLeaseHolderTest : public ::testing::Test {
 protected:
  EcLeaseHolderTest()
      : stripes_(kStripes),
        info_(testing_ec::MakeOpenFileInfo()),
        state_(testing_ec::MakeHolder(testing_ec::Geometry{}, info_)),
        lease_(std::make_unique<EcLeaseHolder>(state_.get(),
                                               stripes_.Channels(), kData, "F",
                                               3, "client", info_)) {}

  ~EcLeaseHolderTest() override {
    lease_->ReleaseLease();
    lease_.reset();
  }

  EcLeaseReference FastLease(bool exclusive = false) {
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    return lease_->TryAcquireFastLease(exclusive, &sizes.records);
  }

  std::string Letters() {
    // "0:L 1:L ..." -> "LL..."
    std::string text = lease_->Description();
    std::string letters;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == ':') letters += text[i + 1];
    }
    return letters;
  }

  ScriptedStripes stripes_;
  std::shared_ptr<OpenFileInfo> info_;
  std::unique_ptr<EcStateHolder> state_;
  std::unique_ptr<EcLeaseHolder> lease_;
};

TEST_F(EcLeaseHolderTest, LockStateLettersAndTheFreshHoldersText) {
  const std::pair<StripeLeaseState, const char*> cases[] = {
      {StripeLeaseState::NONE, "_"},
      {StripeLeaseState::LOCKED, "L"},
      {StripeLeaseState::WAITING, "W"},
      {StripeLeaseState::UNAVAILABLE, "U"},
      {StripeLeaseState::CANCELLED, "C"},
      {StripeLeaseState::CANCELLING, "c"},
      {StripeLeaseState::LOST_LOCK, "X"},
      {StripeLeaseState::STRIPE_LOST, "S"},
      {StripeLeaseState::FILE_DELETED, "D"},
  };
  for (const auto& [state, letter] : cases) {
    std::ostringstream text;
    text << state;
    EXPECT_EQ(letter, text.str());
  }
  EXPECT_EQ("0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ", lease_->Description());
  EXPECT_EQ("0:_ 1:_ 2:_ 3:_ 4:_ 5:_ ", info_->GetEcLease(3));
  EXPECT_FALSE(lease_->HasValidLease());
  // The peer, the channels and the pools run threads: a forked child could
  // inherit a lock one of them held and hang, so the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::ostringstream text;
        text << static_cast<StripeLeaseState>(9);
      },
      "Unexpected state 9");
}

TEST_F(EcLeaseHolderTest, NegotiationWindowGrowsWithTheLockedStripes) {
  ScopedTunable round_trip("ec.estimated_ec_state_round_trip_time_ms", "250");
  const StripeLeaseState L = StripeLeaseState::LOCKED;
  const StripeLeaseState N = StripeLeaseState::NONE;
  const StripeLeaseState C = StripeLeaseState::CANCELLED;
  const std::pair<std::vector<StripeLeaseState>, int64_t> cases[] = {
      {{L, L, L, L, L, L}, 2000}, {{L, L, L, L, N, N}, 1119},
      {{N, N, L, L, L, L}, 1476}, {{L, N, N, N, N, N}, 257},
      {{N, C, N, N, N, N}, 0},
  };
  for (const auto& [states, window] : cases) {
    EXPECT_EQ(window, lease_->CalculateNegotiationTimeMs(states));
  }
}

TEST_F(EcLeaseHolderTest, OwnerIdsAreDistinctPerHolderAndCarryPrefixAndPid) {
  std::set<std::string> ids{lease_->GetLockOwnerId()};
  const std::string id = lease_->GetLockOwnerId();
  const std::string head = "client/" + std::to_string(getpid()) + ":";
  ASSERT_EQ(head, id.substr(0, head.size())) << id;
  ASSERT_GT(id.size(), head.size()) << id;
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789", head.size()))
      << id;
  for (int i = 0; i < 20; ++i) {
    EcLeaseHolder other(state_.get(), stripes_.Channels(), kData, "F", 3,
                        "client", nullptr);
    EXPECT_TRUE(ids.insert(other.GetLockOwnerId()).second)
        << "owner id handed out twice: " << other.GetLockOwnerId();
  }
}

TEST_F(EcLeaseHolderTest, FastLeaseSendsOneCombinedRequestPerStripe) {
  osd::EcState known;
  known.set_commit_id(0);
  known.set_dirty(true);
  known.set_ungracefully_closed(true);
  stripes_.SetStripe(0, GrantWithSize(0, std::nullopt));
  stripes_.SetStripe(1, GrantWithSize(4096, std::nullopt));
  stripes_.SetStripe(2, GrantWithSize(8192, known));
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  {
    EcLeaseReference ref = lease_->TryAcquireFastLease(true, &sizes.records);
    EXPECT_FALSE(ref.empty());
    EXPECT_TRUE(lease_->HasValidLease());
    EXPECT_EQ("LLLLLL", Letters());
  }
  const std::vector<testing_ec::SeenRequest> seen = stripes_.Seen(kGetFileSize);
  ASSERT_EQ(size_t{kStripes}, seen.size());
  for (const testing_ec::SeenRequest& s : seen) {
    EXPECT_TRUE(s.request.has_get_file_size_request());
    ASSERT_EQ(1, s.request.set_lock_request().lock_size());
    const osd::Lock& lock = s.request.set_lock_request().lock(0);
    EXPECT_FALSE(s.request.set_lock_request().wait_for_lock());
    EXPECT_FALSE(s.request.set_lock_request().has_is_lock_renew());
    EXPECT_EQ(lease_->GetLockOwnerId(), lock.owner_id());
    EXPECT_EQ(-1, lock.length());
    EXPECT_EQ(0, lock.offset());
    EXPECT_EQ(osd::Lock::EC_LEASE, lock.lock_namespace());
    EXPECT_TRUE(lock.exclusive());
  }
  // Every entry of the caller's records was filled.
  for (int i = 0; i < kStripes; ++i)
    ASSERT_TRUE(sizes.records[i].has_value()) << i;
  EXPECT_EQ(4096, sizes.records[1]->size_in_bytes());
  // A stripe state made up from the size record, or the one the service
  // sent.
  EXPECT_TRUE(state_->IsInitialized());
  EXPECT_FALSE(state_->IsStripeDirty(0));
  EXPECT_TRUE(state_->IsStripeHealthyOrUnused(0));
  EXPECT_TRUE(state_->IsStripeDirty(1));
  EXPECT_EQ(std::vector<int>{2}, state_->GetUngracefullyClosedStripes());
}

TEST_F(EcLeaseHolderTest, FastLeaseStandsWithTwoStripesUnavailable) {
  stripes_.SetStripe(4, Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)));
  stripes_.SetStripe(5, Answer(Error(pbrpc::IO_ERROR)));
  EcLeaseReference ref = FastLease();
  EXPECT_EQ("LLLLUU", Letters());
  EXPECT_TRUE(state_->IsStripeUnknown(4));
  EXPECT_TRUE(state_->IsStripeUnknown(5));
  EXPECT_TRUE(lease_->HasValidLease());
}

// One stripe's answer, the letter it leaves and the health of the stripe
// in the state holder after a lease that the other five stripes carry.
TEST(EcLeaseAnswerTest, EachAnswerOfOneStripeBecomesALockState) {
  struct Case {
    const char* what;
    testing_ec::StripeBehaviour answer;
    char letter;
    StripeHealth health;
  };
  osd::Lock other_exclusive;
  const Case cases[] = {
      {"granted", nullptr, 'L', StripeHealth::UNUSED},
      {"granted, other exclusive flag",
       [](int, const osd::StorageServiceRequest& request) {
         if (!request.has_set_lock_request()) {
           return Reply::Success(osd::StorageServiceResponse());
         }
         osd::StorageServiceResponse response =
             GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000);
         response.mutable_set_lock_response()->mutable_locks(0)->set_exclusive(
             !request.set_lock_request().lock(0).exclusive());
         return Reply::Success(response);
       },
       'L', StripeHealth::UNUSED},
      {"no lock answer (protocol error)",
       Answer(Reply::Success(osd::StorageServiceResponse())), 'U',
       StripeHealth::UNKNOWN},
      {"device unavailable", Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)), 'U',
       StripeHealth::UNKNOWN},
      {"entity not found", Answer(Error(pbrpc::ENTITY_NOT_FOUND)), 'S',
       StripeHealth::LOST},
      {"majority inaccessible", Answer(Error(pbrpc::MAJORITY_INACCESSIBLE)),
       'S', StripeHealth::LOST},
      {"malformed answer", Answer(Reply::Raw(std::string("\xff\xff\xff", 3))),
       'U', StripeHealth::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStripes stripes(kStripes);
    if (c.answer) stripes.SetStripe(0, c.answer);
    std::unique_ptr<EcStateHolder> state =
        testing_ec::MakeHolder(testing_ec::Geometry{});
    {
      EcLeaseHolder lease(state.get(), stripes.Channels(), kData, "F", 3, "",
                          nullptr);
      testing_ec::FileSizeRecordsHolder sizes(kStripes);
      {
        EcLeaseReference ref = lease.TryAcquireFastLease(false, &sizes.records);
        EXPECT_EQ(c.letter, lease.Description()[2]) << lease.Description();
      }
      EXPECT_EQ(c.health == StripeHealth::UNUSED,
                state->IsStripeHealthyOrUnused(0));
      EXPECT_EQ(c.health == StripeHealth::LOST, state->IsStripeLost(0));
      EXPECT_EQ(c.health == StripeHealth::UNKNOWN, state->IsStripeUnknown(0));
      lease.ReleaseLease();
    }
  }
}

TEST_F(EcLeaseHolderTest, FastLeaseFailuresGiveEveryLockBack) {
  struct Case {
    const char* what;
    std::vector<testing_ec::StripeBehaviour> answers;  // stripes 0..
    int errno_value;
    int ec_error;  // -1: a plain PosixErrorException
    const char* message_end;
  };
  const auto conflict = [](int, const osd::StorageServiceRequest& r) {
    return ForeignLock(r);
  };
  const auto eagain = Answer(Error(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN));
  const auto down = Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE));
  const auto missing = Answer(Error(pbrpc::ENTITY_NOT_FOUND));
  const auto deleted = Answer(Error(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT));
  const Case cases[] = {
      {"3 locked, 1 conflict, 2 unavailable",
       {conflict, down, down},
       EAGAIN,
       EcErrorException::LEASE_LOCKED,
       " as it is currently in use."},
      {"EAGAIN counts as a conflict",
       {eagain, down, down},
       EAGAIN,
       EcErrorException::LEASE_LOCKED,
       " as it is currently in use."},
      {"3 stripes lost",
       {missing, missing, missing},
       EPERM,
       EcErrorException::TOO_MANY_STRIPES_LOST,
       " as there are too many stripes lost."},
      {"deleted wins over locks",
       {deleted, down, down},
       ENOENT,
       -1,
       " has been deleted"},
      {"3 unavailable",
       {down, down, down},
       EAGAIN,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
       ". Retry later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stripes_.SetAll([](int, const osd::StorageServiceRequest& request) {
      if (request.has_set_lock_request()) {
        return Reply::Success(
            GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000));
      }
      return Reply::Success(osd::StorageServiceResponse());
    });
    for (size_t i = 0; i < c.answers.size(); ++i) {
      stripes_.SetStripe(static_cast<int>(i), c.answers[i]);
    }
    stripes_.ClearSeen();
    const int64_t failed_before = GetEcMetrics().fast_leases_failed.Get();
    try {
      FastLease();
      ADD_FAILURE() << "no failure";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(c.errno_value, e.posix_errno());
      const auto* ec = dynamic_cast<const EcErrorException*>(&e);
      EXPECT_EQ(c.ec_error, ec == nullptr ? -1 : ec->ec_error());
      const std::string what = e.what();
      EXPECT_EQ(c.message_end,
                what.substr(what.size() - std::string(c.message_end).size()))
          << what;
    }
    EXPECT_EQ(failed_before + 1, GetEcMetrics().fast_leases_failed.Get());
    // Each lock got (the three stripes beyond the scripted ones) was given
    // back, and only those.
    const std::vector<testing_ec::SeenRequest> unlocks = stripes_.Seen(kUnlock);
    std::set<int> unlocked;
    for (const auto& u : unlocks) {
      unlocked.insert(u.stripe);
      EXPECT_EQ(lease_->GetLockOwnerId(),
                u.request.unlock_request().lock().owner_id());
      EXPECT_FALSE(u.request.unlock_request().lock().has_exclusive());
    }
    EXPECT_EQ((std::set<int>{3, 4, 5}), unlocked);
    EXPECT_EQ("______", Letters());
    EXPECT_FALSE(lease_->HasValidLease());
    for (int i = 0; i < 3; ++i) stripes_.SetStripe(i, nullptr);
  }
}

TEST_F(EcLeaseHolderTest, AcquiringAValidLeaseAgainSendsNothing) {
  EcLeaseReference ref = FastLease();
  stripes_.ClearSeen();
  EXPECT_THROW(FastLease(), PosixErrorException);
  const int64_t waiting = GetEcMetrics().current_waiting_segment_lease.Get();
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  auto [again, acquired] = lease_->AcquireLease(false, &sizes.records);
  EXPECT_FALSE(acquired);
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(waiting, GetEcMetrics().current_waiting_segment_lease.Get());
  EXPECT_TRUE(stripes_.Seen().empty());
}

TEST_F(EcLeaseHolderTest, ShortFileSizeListFailsAfterGivingBackWhatItGot) {
  testing_ec::FileSizeRecordsHolder sizes(3);
  EXPECT_THROW(lease_->TryAcquireFastLease(false, &sizes.records),
               std::out_of_range);
  EXPECT_EQ("______", Letters());
  EXPECT_EQ(3u, stripes_.Seen(kUnlock).size());
}

TEST_F(EcLeaseHolderTest, ReferencesKeepTheLeaseAndTheLastOneMayGiveItBack) {
  EXPECT_THROW(lease_->GetLeaseReference(), VarneloException);
  const int64_t active = GetEcMetrics().current_active_segment_leases.Get();
  {
    EcLeaseReference first = FastLease();
    EXPECT_EQ(active + 1, GetEcMetrics().current_active_segment_leases.Get());
    EXPECT_EQ(0, lease_->GetUnusedTimeMs());
    EcLeaseReference second = lease_->GetLeaseReference();
    EcLeaseReference moved(std::move(second));
    EXPECT_TRUE(second.empty());
    // A reference is in use: giving back does nothing.
    lease_->ReleaseLease();
    EXPECT_TRUE(lease_->HasValidLease());
    EXPECT_TRUE(stripes_.Seen(kUnlock).empty());
  }
  // Dropped without the flag: still held.
  EXPECT_TRUE(lease_->HasValidLease());
  EXPECT_GE(lease_->GetUnusedTimeMs(), 0);
  {
    EcLeaseReference last = lease_->GetLeaseReference();
    last.SetUnlockOnLastRelease(true);
  }
  EXPECT_FALSE(lease_->HasValidLease());
  EXPECT_EQ(size_t{kStripes}, stripes_.Seen(kUnlock).size());
  EXPECT_EQ(active, GetEcMetrics().current_active_segment_leases.Get());
  EXPECT_EQ("______", Letters());
  // Nothing locked: giving back again sends nothing.
  stripes_.ClearSeen();
  lease_->ReleaseLease();
  EXPECT_TRUE(stripes_.Seen().empty());
  EXPECT_EQ(active, GetEcMetrics().current_active_segment_leases.Get());
}

TEST_F(EcLeaseHolderTest, NegotiationWaitsForLocksAndReportsWhetherItAcquired) {
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  const uint64_t before = lease_->GetCurrentLease();
  auto [ref, acquired] = lease_->AcquireLease(false, &sizes.records);
  EXPECT_TRUE(acquired);
  EXPECT_NE(before, lease_->GetCurrentLease());
  EXPECT_GT(lease_->GetLeaseAcquisitionTime(), 0);
  for (const auto& s : stripes_.Seen(kGetFileSize)) {
    EXPECT_TRUE(s.request.set_lock_request().wait_for_lock());
  }
  // A commit's reference after a negotiated lease: the lease is valid, so
  // nothing is sent.
  stripes_.ClearSeen();
  EcLeaseReference commit = lease_->GetOrAcquireLease();
  EXPECT_TRUE(stripes_.Seen().empty());
}

TEST_F(EcLeaseHolderTest, NegotiationInModeNeverGivesUpAfterOneRound) {
  ScopedRpcRetryMode never(kRpcRetryModeNever, true);
  ScopedTunable cancel_timeout("ec.max_cancel_timeout_ms", "200");
  const auto conflict = Answer(Error(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN));
  for (int i = 0; i < 3; ++i) stripes_.SetStripe(i, conflict);
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  try {
    lease_->AcquireLease(false, &sizes.records);
    ADD_FAILURE() << "acquired";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EAGAIN, e.posix_errno());
    EXPECT_STREQ("Could not acquire lease", e.what());
  }
  EXPECT_EQ(size_t{kStripes}, stripes_.Seen(kGetFileSize).size());
  EXPECT_EQ(3u, stripes_.Seen(kUnlock).size());
  EXPECT_EQ("______", Letters());
}

TEST_F(EcLeaseHolderTest, NegotiationWindowAfterTheFirstLockEndsTheRound) {
  // Stripes 4 and 5 answer long after the window of four locks has passed:
  // the round ends without them, withdraws them ("c") and, when one of
  // them is granted after all, gives that lock back too.
  ScopedRpcRetryMode never(kRpcRetryModeNever, true);
  ScopedTunable round_trip("ec.estimated_ec_state_round_trip_time_ms", "20");
  stripes_.SetStripe(3, Answer(Error(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN)));
  for (int i : {4, 5}) {
    stripes_.SetStripe(i, [](int, const osd::StorageServiceRequest& request) {
      Reply reply = Reply::Success(
          GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000));
      if (request.has_get_file_size_request()) {
        reply.WithDelay(std::chrono::milliseconds(1500));
      }
      return reply;
    });
  }
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(lease_->AcquireLease(false, &sizes.records),
               PosixErrorException);
  // The call waited for the late answers before it returned.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(1400));
  EXPECT_EQ("______", Letters());
  // Stripes 4 and 5: one unlock when withdrawn, one after the late grant.
  EXPECT_EQ(2, stripes_.CountSeen(kUnlock, 4));
  EXPECT_EQ(2, stripes_.CountSeen(kUnlock, 5));
}

TEST_F(EcLeaseHolderTest, RenewalsUseTheKnownTimeouts) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  // Stripe 5 never had a lock in this holder's life.
  stripes_.SetMethod(5, kGetFileSize,
                     Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)));
  EcLeaseReference ref = FastLease();
  ASSERT_TRUE(stripes_.WaitForSeen(kSetLock, 12));
  bool first_of_stripe5 = true;
  for (const auto& s : stripes_.Seen(kSetLock)) {
    const osd::SetLockRequest& set_lock = s.request.set_lock_request();
    EXPECT_FALSE(set_lock.lock(0).has_exclusive());
    if (s.stripe == 5 && first_of_stripe5) {
      first_of_stripe5 = false;
      EXPECT_FALSE(set_lock.is_lock_renew());
      EXPECT_TRUE(set_lock.wait_for_lock());
    } else {
      EXPECT_TRUE(set_lock.is_lock_renew());
      EXPECT_FALSE(set_lock.has_wait_for_lock());
    }
  }
  // The renewal of stripe 5 was granted: the lock states show it.
  for (int attempt = 0; attempt < 600 && Letters() != "LLLLLL"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ("LLLLLL", Letters());
}

TEST_F(EcLeaseHolderTest, ASlowStripeDoesNotHoldUpTheOthersRenewals) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  stripes_.SetMethod(5, kSetLock, [](int, const osd::StorageServiceRequest& r) {
    return Reply::Success(
               GrantLock(r, TimeSync::Get()->GetGlobalTimeMs() + 60000))
        .WithDelay(std::chrono::milliseconds(2000));
  });
  EcLeaseReference ref = FastLease();
  // While stripe 5's first renewal is unanswered, stripe 0 is renewed again
  // and again; stripe 5 gets no second request meanwhile.
  ASSERT_TRUE(stripes_.WaitForSeen(kSetLock, 6 * 5));
  EXPECT_GE(stripes_.CountSeen(kSetLock, 0), 4);
  EXPECT_EQ(1, stripes_.CountSeen(kSetLock, 5));
}

// The renewal timer starts with the first granted lock, so with a short
// interval it may renew stripes while the acquisition still waits for
// others. A data service that loses its lock from the start would make the
// acquisition itself fail now and then; these stripes keep granting until
// the test has its lease, and only then answer LOST_LOCK.
class LockLoss {
 public:
  testing_ec::StripeBehaviour Behaviour() {
    return [this](int, const osd::StorageServiceRequest& request) {
      if (!lost_.load()) {
        return Reply::Success(
            GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      refused_.push_back(request.set_lock_request());
      return Error(pbrpc::LOST_LOCK);
    };
  }
  void Lose() { lost_.store(true); }
  // The data service is back and grants locks again.
  void Regain() { lost_.store(false); }
  // The requests answered with LOST_LOCK, in order.
  std::vector<osd::SetLockRequest> Refused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }

 private:
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::vector<osd::SetLockRequest> refused_;
};

// Waits for a condition that background renewals bring about, generously
// so that a loaded machine does not fail the test.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A renewal that finds a lock lost does not take it back at once, even
// though the other five still stand: after a restart of the data services
// the other locks count as held only until their own renewals answer, and
// another writer may have written meanwhile. The stripe is outdated and
// not asked again by the renewals; the operations' relock asks it with its
// state, and one that answers as recorded counts again.
TEST_F(EcLeaseHolderTest, ALostLockIsTakenBackOnlyWithItsState) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  LockLoss loss;
  stripes_.SetMethod(0, kSetLock, loss.Behaviour());
  EcLeaseReference ref = FastLease();
  loss.Lose();
  ASSERT_TRUE(WaitUntil([&] { return state_->IsStripeOutdated(0); }));
  // Several renewal intervals: none asks the stripe again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<osd::SetLockRequest> refused = loss.Refused();
  ASSERT_EQ(1u, refused.size());
  EXPECT_TRUE(refused[0].is_lock_renew());
  EXPECT_EQ("XLLLLL", Letters());
  EXPECT_TRUE(lease_->HasValidLease());
  EXPECT_TRUE(lease_->HoldsLeaseWithLostLocks());

  loss.Regain();
  lease_->RelockLostStripes();
  EXPECT_EQ("LLLLLL", Letters());
  EXPECT_FALSE(state_->IsStripeOutdated(0));
  EXPECT_FALSE(lease_->HoldsLeaseWithLostLocks());
}

// Besides the operations' own attempts to lock such a stripe again, the
// writer gives a lease that stands with a lost lock back between its
// operations, and the next negotiation locks every stripe. A lease in use,
// or one without lost locks, is kept.
TEST_F(EcLeaseHolderTest,
       AStandingLeaseWithALostLockIsGivenBackOnlyWhenUnused) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  LockLoss loss;
  stripes_.SetMethod(0, kSetLock, loss.Behaviour());
  {
    EcLeaseReference ref = FastLease();
    loss.Lose();
    ASSERT_TRUE(WaitUntil([&] { return state_->IsStripeOutdated(0); }));
    ASSERT_EQ("XLLLLL", Letters());
    EXPECT_FALSE(lease_->ReleaseLeaseWithLostLocks());
    EXPECT_EQ("XLLLLL", Letters());
  }
  EXPECT_TRUE(lease_->ReleaseLeaseWithLostLocks());
  EXPECT_EQ("X_____", Letters());
  EXPECT_FALSE(lease_->HasValidLease());

  loss.Regain();
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  {
    std::pair<EcLeaseReference, bool> acquired =
        lease_->AcquireLease(false, &sizes.records);
    EXPECT_TRUE(acquired.second);
  }
  EXPECT_EQ("LLLLLL", Letters());
  EXPECT_FALSE(state_->IsStripeOutdated(0));
  EXPECT_FALSE(lease_->ReleaseLeaseWithLostLocks());
  EXPECT_EQ("LLLLLL", Letters());
}

// The lock of a stripe that is outdated already (a write failed on it) is
// asked for again at once when a renewal finds it lost, while the other
// locks keep the lease. Until that request is answered the lease has lost
// nothing: a writer that looked at it then would flush its rows and give
// it back, where one a moment later goes on under it. Only a refusal
// makes the lock lost.
TEST_F(EcLeaseHolderTest,
       AnOutdatedStripesLockAskedAgainLeavesTheLeaseStanding) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  const struct {
    const char* name;
    bool granted;
    const char* letters_after;
    bool lost_after;
  } kCases[] = {
      {"granted again", true, "LLLLLL", false},
      {"refused again", false, "XLLLLL", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Shared with the scripted stripe, which may be asked after the case.
    struct Script {
      std::atomic<bool> lost{false};
      std::atomic<bool> asked_again{false};
      std::atomic<bool> answer{false};
      std::atomic<bool> answered{false};
    };
    auto script = std::make_shared<Script>();
    // Answered however the case ends: the holder waits for the request.
    struct AnswerAtEnd {
      Script* script;
      ~AnswerAtEnd() { script->answer.store(true); }
    } answer_at_end{script.get()};
    const bool granted = c.granted;
    stripes_.SetMethod(
        0, kSetLock,
        [script, granted](int, const osd::StorageServiceRequest& request) {
          if (!script->lost.load()) {
            return Reply::Success(
                GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000));
          }
          if (request.set_lock_request().is_lock_renew())
            return Error(pbrpc::LOST_LOCK);
          script->asked_again.store(true);
          return Reply::Later(
              [script, request, granted]() -> std::optional<Reply> {
                if (!script->answer.load()) return std::nullopt;
                script->answered.store(true);
                if (!granted) return Error(pbrpc::LOST_LOCK);
                return Reply::Success(GrantLock(
                    request, TimeSync::Get()->GetGlobalTimeMs() + 60000));
              },
              std::chrono::milliseconds(5));
        });
    {
      EcLeaseReference ref = FastLease();
      state_->MarkOutdated(0);
      script->lost.store(true);
      ASSERT_TRUE(WaitUntil([&] { return script->asked_again.load(); }));
      EXPECT_EQ("XLLLLL", Letters());
      EXPECT_TRUE(lease_->HasValidLease());
      // Giving the lease back below would wait for the request held open.
      ASSERT_FALSE(lease_->HoldsLeaseWithLostLocks());
    }
    EXPECT_FALSE(lease_->ReleaseLeaseWithLostLocks());
    EXPECT_TRUE(lease_->HasValidLease());

    script->answer.store(true);
    // A refusal leaves the letters as they were: the holder's verdict shows it.
    EXPECT_TRUE(WaitUntil([&] {
      return script->answered.load() && Letters() == c.letters_after &&
             lease_->HoldsLeaseWithLostLocks() == c.lost_after;
    })) << Letters();
    // The lock alone does not catch the stripe up.
    EXPECT_TRUE(state_->IsStripeOutdated(0));
    EXPECT_EQ(c.lost_after, lease_->ReleaseLeaseWithLostLocks());

    // The next case has a holder of its own.
    lease_->ReleaseLease();
    lease_.reset();
    stripes_.SetMethod(0, kSetLock, nullptr);
    state_ = testing_ec::MakeHolder(testing_ec::Geometry{}, info_);
    lease_ = std::make_unique<EcLeaseHolder>(state_.get(), stripes_.Channels(),
                                             kData, "F", 3, "client", info_);
  }
}

TEST_F(EcLeaseHolderTest, ALostLockWithoutEnoughOtherLocksIsLostAtOnce) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  stripes_.SetMethod(4, kGetFileSize,
                     Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)));
  stripes_.SetMethod(5, kGetFileSize,
                     Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)));
  stripes_.SetMethod(4, kSetLock, Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)));
  stripes_.SetMethod(5, kSetLock, Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE)));
  LockLoss loss;
  stripes_.SetMethod(0, kSetLock, loss.Behaviour());
  EcLeaseReference ref = FastLease();
  loss.Lose();
  ASSERT_TRUE(WaitUntil([&] { return state_->IsStripeOutdated(0); }));
  for (const osd::SetLockRequest& request : loss.Refused()) {
    EXPECT_TRUE(request.is_lock_renew());
  }
  // Three locks left of four needed.
  EXPECT_FALSE(lease_->HasValidLease());
  EXPECT_THROW(lease_->GetLeaseReference(), VarneloException);
}

// A data service that lost its locks (a restart) may serve them again: the
// next negotiation asks those stripes like free ones rather than failing
// the segment for good, and the state it installs comes from what the
// stripes answer then: stripes that were outdated only for their lost
// locks and answer as before are not outdated any more.
TEST_F(EcLeaseHolderTest, ANegotiationAsksStripesWithLostLocksAgain) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  LockLoss loss;
  for (int i = 0; i < 3; ++i) stripes_.SetMethod(i, kSetLock, loss.Behaviour());
  {
    EcLeaseReference ref = FastLease();
    loss.Lose();
    ASSERT_TRUE(WaitUntil([&] { return Letters().substr(0, 3) == "XXX"; }));
    EXPECT_FALSE(lease_->HasValidLease());
    // Declared lost once the attempts to lock them again were refused.
    ASSERT_TRUE(WaitUntil([&] {
      return state_->IsStripeOutdated(0) && state_->IsStripeOutdated(1) &&
             state_->IsStripeOutdated(2);
    }));
  }
  lease_->ReleaseLease();
  // Lost locks survive giving the lease back.
  EXPECT_EQ("XXX___", Letters());
  loss.Regain();
  stripes_.ClearSeen();
  testing_ec::FileSizeRecordsHolder sizes(kStripes);
  std::pair<EcLeaseReference, bool> acquired =
      lease_->AcquireLease(false, &sizes.records);
  EXPECT_TRUE(acquired.second);
  EXPECT_EQ("LLLLLL", Letters());
  for (int i = 0; i < kStripes; ++i) {
    EXPECT_EQ(1, stripes_.CountSeen(kGetFileSize, i)) << "stripe " << i;
    EXPECT_FALSE(state_->IsStripeOutdated(i)) << "stripe " << i;
  }
  EXPECT_TRUE(lease_->HasValidLease());
}

// A writer holds its reference to a lease that lost too many locks (the
// data services restarted) while a write-back negotiates the lease anew:
// nothing is given back between the rounds then. The stripes that one
// round did not get are asked again by the next ones, so the negotiation
// ends once their data services answer again, instead of going round for
// ever behind the writer's reference.
TEST_F(EcLeaseHolderTest,
       NegotiationUnderAReferenceAsksAgainWhatARoundDidNotGet) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  LockLoss loss;
  for (int i = 0; i < 3; ++i) stripes_.SetMethod(i, kSetLock, loss.Behaviour());
  EcLeaseReference writer = FastLease();
  loss.Lose();
  ASSERT_TRUE(WaitUntil([&] { return Letters().substr(0, 3) == "XXX"; }));
  ASSERT_FALSE(lease_->HasValidLease());
  const auto away = Answer(Error(pbrpc::DEVICE_NOT_AVAILABLE));
  for (int i = 0; i < 3; ++i) stripes_.SetMethod(i, kGetFileSize, away);
  stripes_.ClearSeen();

  OperationContext context;
  std::atomic<bool> acquired{false};
  std::thread writeback([&] {
    ScopedOperationContext scope(&context);
    ScopedRpcRetryMode forever(kRpcRetryModeForever, true);
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    try {
      acquired.store(lease_->AcquireLease(false, &sizes.records).second);
    } catch (const PosixErrorException&) {
    }
  });
  // A round asked them and got nothing; their services are back after it.
  const bool round_failed = WaitUntil([&] {
    return stripes_.CountSeen(kGetFileSize, 0) > 0 &&
           stripes_.CountSeen(kGetFileSize, 1) > 0 &&
           stripes_.CountSeen(kGetFileSize, 2) > 0;
  });
  loss.Regain();
  for (int i = 0; i < 3; ++i) stripes_.SetMethod(i, kGetFileSize, nullptr);
  // Only ends the test when the negotiation would go on for ever.
  if (!WaitUntil([&] { return acquired.load(); })) context.SetInterrupted(true);
  writeback.join();
  EXPECT_TRUE(round_failed);
  EXPECT_TRUE(acquired.load());
  // A stripe asked just before its service was back may still be missing.
  const std::string letters = Letters();
  EXPECT_GE(std::count(letters.begin(), letters.end(), 'L'), kData) << letters;
  EXPECT_TRUE(lease_->HasValidLease());
}

// A renewal that learns of a lost lock while the acquisition still waits
// for another stripe comes before there is a state to mark; the state the
// acquisition installs must still show the stripe as outdated (another
// writer may have changed it), not merely unknown.
TEST_F(EcLeaseHolderTest,
       ALockLostDuringTheAcquisitionLeavesTheStripeOutdated) {
  stripes_.SetMethod(0, kSetLock, Answer(Error(pbrpc::LOST_LOCK)));
  auto stripe5_may_answer = std::make_shared<std::atomic<bool>>(false);
  stripes_.SetMethod(
      5, kGetFileSize,
      [stripe5_may_answer](int, const osd::StorageServiceRequest& request) {
        const osd::StorageServiceResponse granted =
            GrantLock(request, TimeSync::Get()->GetGlobalTimeMs() + 60000);
        return Reply::Later(
            [stripe5_may_answer, granted]() -> std::optional<Reply> {
              if (!stripe5_may_answer->load()) return std::nullopt;
              return Reply::Success(granted);
            },
            std::chrono::milliseconds(5));
      });
  std::optional<EcLeaseReference> ref;
  std::thread acquirer([&] { ref = FastLease(); });
  struct Finish {
    std::shared_ptr<std::atomic<bool>> gate;
    std::thread* thread;
    ~Finish() {
      gate->store(true);
      if (thread->joinable()) thread->join();
    }
  } finish{stripe5_may_answer, &acquirer};

  ASSERT_TRUE(WaitUntil([&] { return Letters() == "LLLLLW"; }));
  lease_->RenewLeaseForStripeNow(0);
  // The renewal fails: the stripe is lost before the acquisition has a
  // state.
  ASSERT_TRUE(WaitUntil([&] {
    return Letters() == "XLLLLW" && stripes_.CountSeen(kSetLock, 0) == 1;
  }));
  EXPECT_FALSE(state_->IsInitialized());
  stripe5_may_answer->store(true);
  acquirer.join();
  ASSERT_TRUE(ref.has_value());
  EXPECT_TRUE(state_->IsStripeOutdated(0));
  EXPECT_TRUE(lease_->HasValidLease());
}

TEST_F(EcLeaseHolderTest,
       ImmediateRenewalOfANeverLockedStripeAsksForAFreshLock) {
  lease_->RenewLeaseForStripeNow(2);
  ASSERT_TRUE(stripes_.WaitForSeen(kSetLock, 1));
  // Never locked: a fresh lock that may wait.
  const auto seen = stripes_.Seen(kSetLock);
  EXPECT_EQ(2, seen[0].stripe);
  EXPECT_TRUE(seen[0].request.set_lock_request().wait_for_lock());
}

// Holders made and destroyed while their renewal timer fires every few
// milliseconds and answers arrive: no timer run or answer may touch a
// destroyed holder (ASan and TSan watch).
TEST_F(EcLeaseHolderTest, ConcurrentRenewalsAndDestruction) {
  ScopedTunable interval("ec.lease_renewal_interval_ms", "1");
  for (int round = 0; round < 15; ++round) {
    auto lease = std::make_unique<EcLeaseHolder>(
        state_.get(), stripes_.Channels(), kData, "F", 3, "c", info_);
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    {
      EcLeaseReference ref = lease->TryAcquireFastLease(false, &sizes.records);
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));
    }
    if (round % 2 == 0) lease->ReleaseLease();
    lease.reset();
  }
}

}  // namespace
}  // namespace ec_lease_holder_test
}  // namespace varnelo
