// Copyright the libvarnelo authors.
//
// The test data service's side of coded stripes, through its wire: EC_LEASE
// locks on a clock the test moves, commit ids per stripe and per object,
// the changes only the lease holder may make, and stripes lost on demand.
// Hostile requests get error answers and leave the service serving; run
// under ASan.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "block_crc.h"
#include "cluster_process.h"
#include "data_service.h"
#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "scoped_temp_dir.h"
#include "storage_calls_for_testing.h"

namespace varnelo::cluster {
// Its own namespace: the tests of a folder compile in batches.
namespace data_service_ec_test {
namespace {

using pbrpc::OnDiskFormat;

constexpr int32_t kBlock = 4096;
constexpr int64_t kObject = 2 * kBlock;
constexpr char kFile[] = "volume-1:77#0,2";
constexpr char kOther[] = "volume-1:78#0,2";
constexpr char kOwnerA[] = "client-a/100:7";
constexpr char kOwnerB[] = "client-b/200:9";
constexpr int64_t kLeaseMs = 1000;

using Answer = StorageAnswer;

// The lease lock as clients send it.
osd::Lock LeaseLock(const std::string& owner) {
  osd::Lock lock;
  lock.set_owner_id(owner);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  return lock;
}

class DataServiceEcTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }
  void TearDown() override { StopService(); }

  void StartService(int64_t lock_wait_ms = 300) {
    PeerOptions options;
    options.udp = false;
    peer_ = std::make_unique<RpcPeer>(options);
    DataStoreOptions store;
    store.global_time_ms = [now = now_] { return now->load(); };
    store.lease_timeout_ms = kLeaseMs;
    store.lock_wait_ms = lock_wait_ms;
    service_ = std::make_unique<DataService>(peer_.get(), store);
    service_->AddDevice(1, dir_.File("one"));
    service_->AddDevice(2, dir_.File("two"));
    peer_->Start();
    client_ = RawClient::Connect(peer_->tcp_port());
    ASSERT_NE(client_, nullptr);
  }

  void StopService() {
    client_.reset();
    if (peer_) {
      peer_->Stop();
    }
    service_.reset();
    peer_.reset();
  }

  osd::StorageServiceRequest Request(const std::string& owner = "",
                                     const std::string& file = kFile,
                                     int64_t device = 1) const {
    osd::StorageServiceRequest request = StorageRequest(file, kBlock, kObject);
    request.set_device_id(device);
    if (!owner.empty()) {
      request.set_lock_owner_id(owner);
    }
    return request;
  }

  Answer Receive(RawClient* client, uint32_t call_id,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ReceiveStorageAnswer(client, call_id, timeout);
  }

  uint32_t SendOn(RawClient* client, uint32_t proc,
                  const osd::StorageServiceRequest& request,
                  std::string_view data = {}) {
    const uint32_t call_id = ++call_id_;
    EXPECT_TRUE(SendStorageCall(client, call_id, proc,
                                request.SerializeAsString(), data));
    return call_id;
  }

  Answer Call(uint32_t proc, const osd::StorageServiceRequest& request,
              std::string_view data = {}) {
    return Receive(client_.get(), SendOn(client_.get(), proc, request, data));
  }

  // The combined acquisition request of a lease: size, coded state and
  // the lock in one round trip.
  osd::StorageServiceRequest Acquire(const std::string& owner, bool wait,
                                     int64_t device = 1) const {
    osd::StorageServiceRequest request = Request("", kFile, device);
    request.mutable_get_file_size_request();
    osd::SetLockRequest* set = request.mutable_set_lock_request();
    set->set_wait_for_lock(wait);
    *set->add_lock() = LeaseLock(owner);
    set->mutable_lock(0)->set_exclusive(true);
    return request;
  }

  Answer Lock(const std::string& owner, bool renew = false) {
    osd::StorageServiceRequest request = Request();
    osd::SetLockRequest* set = request.mutable_set_lock_request();
    if (renew) {
      set->set_is_lock_renew(true);
    }
    *set->add_lock() = LeaseLock(owner);
    return Call(kStorageSetLockProcId, request);
  }

  Answer Unlock(const std::string& owner) {
    osd::StorageServiceRequest request = Request();
    *request.mutable_unlock_request()->mutable_lock() = LeaseLock(owner);
    return Call(kStorageUnlockProcId, request);
  }

  // A coded write of whole blocks of one object.
  Answer WriteEc(const std::string& owner, int64_t object,
                 const std::string& data, int64_t commit_id,
                 std::optional<int64_t> expected = std::nullopt,
                 bool repair = false, bool sync = false) {
    osd::StorageServiceRequest request = Request(owner);
    osd::WriteRequest* write = request.mutable_write_request();
    write->set_object_number(object);
    write->set_sync(sync);
    AddBlockChecksums(write, 0, data, kBlock, OnDiskFormat::CRC_32C);
    osd::WriteEcOptions* ec = write->mutable_write_ec_options();
    ec->set_object_commit_id(commit_id);
    if (repair) {
      ec->set_repair_overwrite(true);
    }
    if (expected.has_value()) {
      ec->add_expected_object_commit_id(*expected);
    }
    return Call(kStorageWriteProcId, request, data);
  }

  Answer Commit(const std::string& owner, int64_t commit_id,
                std::vector<int64_t> expected, bool repair = false) {
    osd::StorageServiceRequest request = Request(owner);
    osd::CommitEcStateRequest* commit =
        request.mutable_commit_ec_state_request();
    commit->set_commit_id(commit_id);
    if (repair) {
      commit->set_repair_overwrite(true);
    }
    for (const int64_t id : expected) {
      commit->add_expected_object_commit_id(id);
    }
    return Call(kStorageCommitEcStateProcId, request);
  }

  Answer UpdateObject(const std::string& owner, int64_t object,
                      int64_t expected, int64_t id) {
    osd::StorageServiceRequest request = Request(owner);
    auto* update = request.mutable_update_ec_object_commit_id_request();
    update->set_object_number(object);
    update->set_expected_object_commit_id(expected);
    update->set_new_object_commit_id(id);
    return Call(kStorageUpdateEcObjectCommitIdProcId, request);
  }

  Answer TruncateEc(const std::string& owner, int64_t size, int64_t epoch,
                    int64_t commit_id, bool repair = false) {
    osd::StorageServiceRequest request = Request(owner);
    osd::TruncateRequest* truncate = request.mutable_truncate_request();
    truncate->set_new_file_size(size);
    truncate->set_truncate_epoch(epoch);
    truncate->mutable_truncate_ec_options()->set_ec_commit_id(commit_id);
    if (repair) {
      truncate->mutable_truncate_ec_options()->set_repair_overwrite(true);
    }
    return Call(kStorageTruncateProcId, request);
  }

  Answer ResetForRebuild(const std::string& owner, int64_t epoch,
                         int64_t device = 1) {
    osd::StorageServiceRequest request = Request(owner, kFile, device);
    request.mutable_reset_ec_file_request()->set_truncate_epoch(epoch);
    return Call(kStorageResetFileForEcRebuildProcId, request);
  }

  Answer ReadExpecting(int64_t object, int64_t expected_commit_id) {
    osd::StorageServiceRequest request = Request();
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(object);
    read->set_bytes_to_read(kObject);
    read->mutable_read_ec_options()->set_expected_object_commit_id(
        expected_commit_id);
    return Call(kStorageReadProcId, request);
  }

  // The stripe's coded state as getEcState tells it, with object ids.
  osd::EcState State(int64_t device = 1) {
    osd::StorageServiceRequest request = Request("", kFile, device);
    request.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
    const Answer answer = Call(kStorageGetEcStateProcId, request);
    EXPECT_TRUE(answer.ok) << answer.error.ShortDebugString();
    return answer.response.get_ec_state_response().ec_state();
  }

  static std::vector<int64_t> Ids(const osd::EcState& state) {
    return {state.object_commit_ids().begin(), state.object_commit_ids().end()};
  }

  void Advance(int64_t ms) { now_->fetch_add(ms); }
  int64_t Now() const { return now_->load(); }

  ScopedTempDir dir_;
  const std::shared_ptr<std::atomic<int64_t>> now_ =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  std::unique_ptr<RpcPeer> peer_;
  std::unique_ptr<DataService> service_;
  std::unique_ptr<RawClient> client_;
  uint32_t call_id_ = 0;
};

TEST_F(DataServiceEcTest,
       LeaseIsGrantedRenewedRefusedAndRunsOutOnTheGlobalClock) {
  // The combined request: the size record, no coded state yet, the lock.
  Answer a = Call(kStorageGetFileSizeProcId, Acquire(kOwnerA, false));
  ASSERT_TRUE(a.ok) << a.error.ShortDebugString();
  EXPECT_EQ(a.response.file_size_update().size_in_bytes(), 0);
  EXPECT_FALSE(a.response.get_file_size_response().has_ec_state());
  const osd::SetLockResponse& granted = a.response.set_lock_response();
  EXPECT_EQ(granted.lock_timeout_timestamp_ms(), Now() + kLeaseMs);
  ASSERT_EQ(granted.locks_size(), 1);
  osd::Lock expected = LeaseLock(kOwnerA);
  expected.set_exclusive(true);
  EXPECT_EQ(granted.locks(0).SerializeAsString(), expected.SerializeAsString());

  // Another owner: refused at once with EAGAIN; a renewal of a lock it
  // never had is a lost lock; a check names the holder.
  Answer b = Call(kStorageGetFileSizeProcId, Acquire(kOwnerB, false));
  EXPECT_EQ(b.Outcome(), "ERRNO");
  EXPECT_EQ(b.error.posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);
  EXPECT_EQ(Lock(kOwnerB, true).Outcome(), "LOST_LOCK");
  osd::StorageServiceRequest check = Request();
  *check.mutable_check_lock_request()->mutable_lock() = LeaseLock(kOwnerB);
  Answer checked = Call(kStorageCheckLockProcId, check);
  ASSERT_TRUE(checked.ok);
  EXPECT_EQ(checked.response.check_lock_response().lock().owner_id(), kOwnerA);

  // Renewals move the timeout on with the clock.
  Advance(kLeaseMs - 1);
  Answer renewed = Lock(kOwnerA, true);
  ASSERT_TRUE(renewed.ok) << renewed.error.ShortDebugString();
  EXPECT_EQ(renewed.response.set_lock_response().lock_timeout_timestamp_ms(),
            Now() + kLeaseMs);

  // Unrenewed, the lease runs out: the other owner gets it, and the first
  // owner's renewal finds it lost.
  Advance(kLeaseMs);
  EXPECT_TRUE(Call(kStorageGetFileSizeProcId, Acquire(kOwnerB, false)).ok);
  EXPECT_EQ(Lock(kOwnerA, true).Outcome(), "LOST_LOCK");
  EXPECT_EQ(service_->store(1)->stats().leases_expired, 1);

  // Giving back what one does not hold changes nothing; the holder's
  // unlock frees the stripe.
  EXPECT_TRUE(Unlock(kOwnerA).ok);
  EXPECT_EQ(Lock(kOwnerA).Outcome(), "ERRNO");
  EXPECT_TRUE(Unlock(kOwnerB).ok);
  EXPECT_TRUE(Lock(kOwnerA).ok);

  // Each stripe file has its own lease; a device of another store too.
  EXPECT_TRUE(Call(kStorageGetFileSizeProcId, Acquire(kOwnerB, false, 2)).ok);
}

TEST_F(DataServiceEcTest,
       WaitingLockRequestsHoldNoThreadAndEndGrantedOrRefused) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  std::unique_ptr<RawClient> other = RawClient::Connect(peer_->tcp_port());
  ASSERT_NE(other, nullptr);

  // B waits; meanwhile its connection still serves other requests.
  const uint32_t waiting =
      SendOn(other.get(), kStorageGetFileSizeProcId, Acquire(kOwnerB, true));
  const uint32_t size_call =
      SendOn(other.get(), kStorageGetFileSizeProcId, Request());
  EXPECT_TRUE(Receive(other.get(), size_call).ok);
  // A gives the lease back: B's wait ends with the lock and the size.
  EXPECT_TRUE(Unlock(kOwnerA).ok);
  Answer b = Receive(other.get(), waiting);
  ASSERT_TRUE(b.ok) << b.error.ShortDebugString();
  EXPECT_EQ(b.response.set_lock_response().locks(0).owner_id(), kOwnerB);
  EXPECT_TRUE(b.response.has_file_size_update());

  // A now waits in vain: refused with EAGAIN once the wait is over.
  osd::StorageServiceRequest wait = Request();
  wait.mutable_set_lock_request()->set_wait_for_lock(true);
  *wait.mutable_set_lock_request()->add_lock() = LeaseLock(kOwnerA);
  const auto start = std::chrono::steady_clock::now();
  Answer refused = Call(kStorageSetLockProcId, wait);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(300));
  EXPECT_EQ(refused.Outcome(), "ERRNO");
  EXPECT_EQ(refused.error.posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);

  // A client that vanishes while it waits leaves the service serving.
  const uint32_t abandoned = SendOn(other.get(), kStorageSetLockProcId, wait);
  (void)abandoned;
  other.reset();
  EXPECT_TRUE(Unlock(kOwnerB).ok);
  EXPECT_TRUE(Lock(kOwnerA).ok);
}

TEST_F(DataServiceEcTest, TooManyWaitersAreRefusedAtOnce) {
  StopService();
  StartService(/*lock_wait_ms=*/60000);
  ASSERT_TRUE(Lock(kOwnerA).ok);
  osd::StorageServiceRequest wait = Request();
  wait.mutable_set_lock_request()->set_wait_for_lock(true);
  *wait.mutable_set_lock_request()->add_lock() = LeaseLock(kOwnerB);
  for (int64_t i = 0; i < kMaxLockWaiters; ++i) {
    SendOn(client_.get(), kStorageSetLockProcId, wait);
  }
  // One more than may wait: refused now, not in a minute.
  Answer extra = Call(kStorageSetLockProcId, wait);
  EXPECT_EQ(extra.Outcome(), "ERRNO");
  EXPECT_EQ(extra.error.posix_errno(), pbrpc::POSIX_ERROR_EAGAIN);
  // The waiters are still there: the holder's unlock grants the first.
  std::unique_ptr<RawClient> holder = RawClient::Connect(peer_->tcp_port());
  ASSERT_NE(holder, nullptr);
  osd::StorageServiceRequest unlock = Request();
  *unlock.mutable_unlock_request()->mutable_lock() = LeaseLock(kOwnerA);
  const uint32_t unlocked = SendOn(holder.get(), kStorageUnlockProcId, unlock);
  EXPECT_TRUE(Receive(holder.get(), unlocked).ok);
  // Whichever waiter looks first gets it.
  std::optional<Frame> first = client_->ReadFrame(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
}

TEST_F(DataServiceEcTest, CodedChangesNeedTheLeaseHolder) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  const std::string block = Bytes(kBlock, 1);
  struct Case {
    const char* name;
    std::function<Answer(const std::string& owner)> send;
  };
  const std::vector<Case> cases = {
      {"write", [&](const std::string& o) { return WriteEc(o, 0, block, 1); }},
      {"truncate",
       [&](const std::string& o) { return TruncateEc(o, kBlock, 1, 1); }},
      {"commit", [&](const std::string& o) { return Commit(o, 1, {1}); }},
      {"update",
       [&](const std::string& o) { return UpdateObject(o, 0, 1, 2); }},
      {"reset", [&](const std::string& o) { return ResetForRebuild(o, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send("").Outcome(), "LOCK_EXPECTED");
    EXPECT_EQ(c.send(kOwnerB).Outcome(), "LOCK_EXPECTED");
    EXPECT_EQ(c.send(kOwnerA).Outcome(), "ok");
  }
  // A lease that ran out and went to another owner no longer lets its
  // holder change the stripe.
  Advance(kLeaseMs);
  ASSERT_TRUE(Lock(kOwnerB).ok);
  EXPECT_EQ(Commit(kOwnerA, 1, {}).Outcome(), "LOCK_EXPECTED");
}

// With no lease held (it ran out, or a restart forgot it), a change that
// names an owner is refused as well: that writer may have missed what
// another did meanwhile, and learns of its lost lock this way. One that
// names none comes from a writer that never took a lease and goes on.
TEST_F(DataServiceEcTest, CodedChangesNamingAnOwnerNeedTheLeaseHeld) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, Bytes(kBlock, 1), 1).ok);
  Advance(kLeaseMs);
  EXPECT_EQ(WriteEc(kOwnerA, 0, Bytes(kBlock, 2), 2, 1).Outcome(),
            "LOCK_EXPECTED");
  // The refused write found the lease run out under the holder's change.
  EXPECT_TRUE(State().ungracefully_closed());
  EXPECT_EQ(UpdateObject(kOwnerA, 0, 1, 2).Outcome(), "LOCK_EXPECTED");
  EXPECT_EQ(Commit(kOwnerA, 1, {1}).Outcome(), "LOCK_EXPECTED");
  EXPECT_EQ(Lock(kOwnerA, true).Outcome(), "LOST_LOCK");
  EXPECT_EQ(WriteEc("", 0, Bytes(kBlock, 3), 2, 1).Outcome(), "ok");
}

TEST_F(DataServiceEcTest, CommitIdsFollowWritesUpdatesTruncatesAndCommits) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  const std::string row0 = Bytes(kObject, 2);
  const std::string row1 = Bytes(kObject, 3);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, row0, 1, 0).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 1, row1, 1).ok);
  osd::EcState state = State();
  EXPECT_TRUE(state.dirty());
  EXPECT_EQ(state.commit_id(), 0);
  EXPECT_EQ(Ids(state), (std::vector<int64_t>{1, 1}));
  // getFileSize reports the same state, always with the object ids.
  Answer size = Call(kStorageGetFileSizeProcId, Request());
  EXPECT_EQ(Ids(size.response.get_file_size_response().ec_state()),
            (std::vector<int64_t>{1, 1}));

  // Reads are checked against the commit id the reader expects.
  EXPECT_EQ(ReadExpecting(0, 1).Outcome(), "ok");
  EXPECT_EQ(ReadExpecting(0, 2).Outcome(), "COMMIT_ID_MISMATCH");
  EXPECT_EQ(ReadExpecting(3, 1).Outcome(), "COMMIT_ID_MISMATCH");

  struct Case {
    const char* name;
    std::function<Answer()> send;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"commit expecting other object ids",
       [&] {
         return Commit(kOwnerA, 1, {1, 2});
       },
       "COMMIT_ID_MISMATCH"},
      {"commit expecting fewer objects",
       [&] { return Commit(kOwnerA, 1, {1}); }, "COMMIT_ID_MISMATCH"},
      {"commit",
       [&] {
         return Commit(kOwnerA, 1, {1, 1});
       },
       "ok"},
      {"commit below the stripe's id",
       [&] {
         return Commit(kOwnerA, 0, {1, 1});
       },
       "COMMIT_ID_MISMATCH"},
      {"write expecting another object id",
       [&] { return WriteEc(kOwnerA, 0, row0, 2, 5); }, "COMMIT_ID_MISMATCH"},
      {"write", [&] { return WriteEc(kOwnerA, 0, row0, 2, 1); }, "ok"},
      {"update expecting another id",
       [&] { return UpdateObject(kOwnerA, 1, 7, 2); }, "COMMIT_ID_MISMATCH"},
      {"update", [&] { return UpdateObject(kOwnerA, 1, 1, 2); }, "ok"},
      {"repair write ignores the ids",
       [&] { return WriteEc(kOwnerA, 1, row1, 2, 9, true); }, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send().Outcome(), c.outcome) << c.name;
  }
  state = State();
  EXPECT_EQ(state.commit_id(), 1);
  EXPECT_TRUE(state.dirty());
  EXPECT_EQ(Ids(state), (std::vector<int64_t>{2, 2}));

  // A coded truncate into object 0 drops object 1's id and gives the cut
  // object the truncate's commit id; the commit makes the stripe clean.
  ASSERT_TRUE(TruncateEc(kOwnerA, kBlock, 1, 3).ok);
  EXPECT_EQ(Ids(State()), (std::vector<int64_t>{3}));
  ASSERT_TRUE(Commit(kOwnerA, 3, {3}).ok);
  EXPECT_EQ(WriteEc(kOwnerA, 0, row0, 2).Outcome(), "COMMIT_ID_MISMATCH");
  state = State();
  EXPECT_FALSE(state.dirty());
  EXPECT_EQ(state.commit_id(), 3);
  osd::StorageServiceRequest without_ids = Request();
  without_ids.mutable_get_ec_state_request();
  EXPECT_EQ(Call(kStorageGetEcStateProcId, without_ids)
                .response.get_ec_state_response()
                .ec_state()
                .object_commit_ids_size(),
            0);

  // Freeze checks the committed id; a frozen stripe takes only repairs.
  osd::StorageServiceRequest freeze = Request();
  freeze.mutable_freeze_file_request()->set_expected_ec_commit_id(2);
  EXPECT_EQ(Call(kStorageFreezeFileProcId, freeze).Outcome(),
            "COMMIT_ID_MISMATCH");
  freeze.mutable_freeze_file_request()->set_expected_ec_commit_id(3);
  EXPECT_EQ(Call(kStorageFreezeFileProcId, freeze).Outcome(), "ok");
  EXPECT_EQ(UpdateObject(kOwnerA, 0, 3, 4).Outcome(), "FILE_IS_FROZEN");
  EXPECT_EQ(Commit(kOwnerA, 4, {3}).Outcome(), "FILE_IS_FROZEN");
  EXPECT_EQ(Commit(kOwnerA, 3, {3}, true).Outcome(), "ok");
  EXPECT_EQ(WriteEc(kOwnerA, 0, Bytes(kBlock, 4), 4).Outcome(),
            "FILE_IS_FROZEN");
  EXPECT_EQ(WriteEc(kOwnerA, 0, Bytes(kBlock, 4), 4, 3, true).Outcome(), "ok");
}

// The client gives the last object that holds bytes of a truncated stripe
// the truncate's commit id and expects it so with its next commit, also
// when the new size ends on an object's end.
TEST_F(DataServiceEcTest,
       ACodedTruncateGivesTheLastObjectWithBytesItsCommitId) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, Bytes(kObject, 2), 1, 0).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 1, Bytes(kObject, 3), 1).ok);
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"into an object", kObject + kBlock, {1, 2}},
      {"to an object's end", kObject, {3}},
      {"up to an object's end", 3 * kObject, {3, 0, 4}},
      {"up into an object", 3 * kObject + kBlock, {3, 0, 4, 5}},
      {"to nothing", 0, {}},
  };
  int64_t commit_id = 1;
  for (const Case& c : cases) {
    ++commit_id;
    ASSERT_TRUE(TruncateEc(kOwnerA, c.size, commit_id - 1, commit_id).ok)
        << c.name;
    EXPECT_EQ(Ids(State()), c.ids) << c.name;
    EXPECT_EQ(Commit(kOwnerA, commit_id, c.ids).Outcome(), "ok") << c.name;
  }
}

// A truncate at the epoch the stripe has is a replay and changes nothing,
// unless it is the lease holder's repair: a restore or catch-up cuts a
// stripe that a writer left longer than the file at that epoch, and
// expects the cut size back. An older epoch changes nothing either way.
TEST_F(DataServiceEcTest, ARepairCutsAStripeAtTheEpochItHas) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, Bytes(kObject, 2), 1, 0).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 1, Bytes(kObject, 3), 1).ok);
  ASSERT_TRUE(TruncateEc(kOwnerA, kObject + kBlock, 1, 2).ok);
  struct Case {
    const char* name;
    int64_t size;
    int64_t epoch;
    bool repair;
    int64_t stored_size;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"a replay at the epoch", kBlock, 1, false, kObject + kBlock, {1, 2}},
      {"a repair at an older epoch", kBlock, 0, true, kObject + kBlock, {1, 2}},
      {"a repair at the epoch", kObject + 10, 1, true, kObject + 10, {1, 3}},
      {"a repair into the first object", kBlock, 1, true, kBlock, {3}},
  };
  for (const Case& c : cases) {
    const Answer answer = TruncateEc(kOwnerA, c.size, c.epoch, 3, c.repair);
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.error.ShortDebugString();
    EXPECT_EQ(answer.response.file_size_update().size_in_bytes(), c.stored_size)
        << c.name;
    EXPECT_EQ(answer.response.file_size_update().truncate_epoch(), 1) << c.name;
    EXPECT_EQ(Ids(State()), c.ids) << c.name;
  }
  EXPECT_EQ(service_->store(1)->stats().truncates_not_applied, 2);
  // The cut bytes are gone: growing the stripe again shows zeros.
  ASSERT_TRUE(TruncateEc(kOwnerA, kObject, 2, 4).ok);
  const Answer read = ReadExpecting(0, 4);
  ASSERT_TRUE(read.ok) << read.error.ShortDebugString();
  std::string stored = read.data;
  stored.resize(kObject, '\0');
  EXPECT_TRUE(SameBytes(stored, Bytes(kObject, 2).substr(0, kBlock) +
                                    std::string(kObject - kBlock, '\0')));
}

TEST_F(DataServiceEcTest, CodedStateIsDurableWithItsDataAndLocksAreNot) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, Bytes(kObject, 5), 1, 0, false, true).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 1, Bytes(kObject, 6), 1).ok);
  EXPECT_EQ(Ids(State()), (std::vector<int64_t>{1, 1}));
  // The unsynced write's object commit id goes with its data.
  service_->Crash();
  client_ = RawClient::Connect(peer_->tcp_port());
  ASSERT_NE(client_, nullptr);
  EXPECT_EQ(Ids(State()), (std::vector<int64_t>{1}));
  // The restarted service knows no lock: the holder's renewal is lost and
  // a fresh request gets the lease back.
  EXPECT_EQ(Lock(kOwnerA, true).Outcome(), "LOST_LOCK");
  ASSERT_TRUE(Lock(kOwnerA).ok);
  ASSERT_TRUE(Commit(kOwnerA, 1, {1}).ok);

  // A stopped and started service reads the committed state back.
  StopService();
  StartService();
  osd::EcState state = State();
  EXPECT_EQ(state.commit_id(), 1);
  EXPECT_FALSE(state.dirty());
  EXPECT_EQ(Ids(state), (std::vector<int64_t>{1}));
  EXPECT_EQ(Lock(kOwnerA, true).Outcome(), "LOST_LOCK");
}

// A row's write-back as the client makes it: the written object's data
// and id, the other object's id moved on alone, then maybe the commit.
// Whatever is answered survives a crash and a restart.
TEST_F(DataServiceEcTest, CommitIdsAnsweredSurviveCrashesAndRestarts) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, Bytes(kObject, 1), 1).ok);
  ASSERT_TRUE(WriteEc(kOwnerA, 1, Bytes(kObject, 2), 1).ok);
  ASSERT_TRUE(UpdateObject(kOwnerA, 0, 1, 2).ok);
  ASSERT_TRUE(Commit(kOwnerA, 2, {2, 1}).ok);
  std::vector<int64_t> ids = {2, 1};
  for (int64_t round = 0; round < 6; ++round) {
    const int64_t written = round % 2;
    const int64_t c = 3 + round;
    ASSERT_TRUE(WriteEc(kOwnerA, written, Bytes(kObject, 10 + round), c,
                        ids[static_cast<size_t>(written)])
                    .ok);
    ASSERT_TRUE(UpdateObject(kOwnerA, written, c, c).ok);
    ASSERT_TRUE(UpdateObject(kOwnerA, 1 - written,
                             ids[static_cast<size_t>(1 - written)], c)
                    .ok);
    ids = {c, c};
    const bool committed = round % 3 == 2;
    if (committed) {
      ASSERT_TRUE(Commit(kOwnerA, c, ids).ok);
    }
    if (round % 2 == 0) {
      service_->Crash();
      client_ = RawClient::Connect(peer_->tcp_port());
      ASSERT_NE(client_, nullptr);
    } else {
      StopService();
      StartService();
    }
    ASSERT_TRUE(Lock(kOwnerA).ok);
    const osd::EcState state = State();
    EXPECT_EQ(Ids(state), ids) << round;
    EXPECT_EQ(state.dirty(), !committed) << round;
    const Answer read = ReadExpecting(written, c);
    ASSERT_TRUE(read.ok) << round << " " << read.error.ShortDebugString();
    EXPECT_TRUE(SameBytes(read.data, Bytes(kObject, 10 + round))) << round;
  }
}

TEST_F(DataServiceEcTest,
       AWriterWhoseLeaseRunsOutLeavesTheStripeUngracefullyClosed) {
  // A reader's lease that runs out leaves nothing behind.
  ASSERT_TRUE(Lock(kOwnerB).ok);
  Advance(kLeaseMs);
  ASSERT_TRUE(Lock(kOwnerA).ok);
  EXPECT_FALSE(State().ungracefully_closed());

  ASSERT_TRUE(WriteEc(kOwnerA, 0, Bytes(kObject, 7), 1).ok);
  Advance(kLeaseMs);
  Answer b = Call(kStorageGetFileSizeProcId, Acquire(kOwnerB, false));
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(
      b.response.get_file_size_response().ec_state().ungracefully_closed());
  // The recommit of the repairing holder clears the mark.
  ASSERT_TRUE(Commit(kOwnerB, 0, {}, true).ok);
  EXPECT_FALSE(State().ungracefully_closed());
}

TEST_F(DataServiceEcTest, StripesAreLostOnDemand) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  const std::string data = Bytes(kObject, 8);
  ASSERT_TRUE(WriteEc(kOwnerA, 0, data, 1).ok);

  // A device that stays down, loud or silent, until it is brought up.
  service_->SetDeviceDown(1, false);
  EXPECT_EQ(Call(kStorageGetFileSizeProcId, Request()).Outcome(),
            "DEVICE_NOT_AVAILABLE");
  service_->ClearFaults();
  EXPECT_EQ(Call(kStorageGetFileSizeProcId, Request()).Outcome(),
            "DEVICE_NOT_AVAILABLE");
  service_->SetDeviceDown(1, true);
  const uint32_t unanswered =
      SendOn(client_.get(), kStorageGetFileSizeProcId, Request());
  EXPECT_FALSE(
      Receive(client_.get(), unanswered, std::chrono::milliseconds(200))
          .received);
  service_->SetDeviceUp(1);
  client_ = RawClient::Connect(peer_->tcp_port());
  ASSERT_NE(client_, nullptr);
  EXPECT_TRUE(Call(kStorageGetFileSizeProcId, Request()).ok);

  // Another file's data: the device answers for kFile from kOther.
  osd::StorageServiceRequest other = Request("", kOther);
  other.mutable_write_request()->set_object_number(0);
  const std::string other_data = Bytes(kBlock, 9);
  other.mutable_write_request()->add_block_metadata()->set_block_number(0);
  ASSERT_TRUE(Call(kStorageWriteProcId, other, other_data).ok);
  service_->RedirectFile(1, kFile, kOther);
  Answer mixed = ReadExpecting(0, 0);
  ASSERT_TRUE(mixed.ok);
  EXPECT_EQ(mixed.data, other_data);
  EXPECT_EQ(State().object_commit_ids_size(), 0);
  service_->SetDeviceUp(1);
  EXPECT_EQ(ReadExpecting(0, 1).data, data);

  // A lost stripe file: gone for every request, also after a restart,
  // until a rebuild resets it; the rebuilder then holds its lease.
  ASSERT_TRUE(service_->LoseFile(1, kFile));
  EXPECT_FALSE(service_->LoseFile(9, kFile));
  for (const uint32_t proc : {kStorageGetFileSizeProcId, kStorageReadProcId,
                              kStorageGetEcStateProcId}) {
    osd::StorageServiceRequest request = Request();
    request.mutable_read_request()->set_bytes_to_read(kBlock);
    EXPECT_EQ(Call(proc, request).Outcome(), "ENTITY_NOT_FOUND")
        << StorageMethodName(proc);
  }
  EXPECT_EQ(Call(kStorageGetFileSizeProcId, Acquire(kOwnerA, false)).Outcome(),
            "ENTITY_NOT_FOUND");
  StopService();
  StartService();
  EXPECT_EQ(Call(kStorageGetFileSizeProcId, Request()).Outcome(),
            "ENTITY_NOT_FOUND");
  EXPECT_EQ(ResetForRebuild("", 4).Outcome(), "LOCK_EXPECTED");
  Answer reset = ResetForRebuild(kOwnerB, 4);
  ASSERT_TRUE(reset.ok) << reset.error.ShortDebugString();
  EXPECT_EQ(reset.response.file_size_update().size_in_bytes(), 0);
  EXPECT_EQ(reset.response.file_size_update().truncate_epoch(), 4);
  EXPECT_TRUE(WriteEc(kOwnerB, 0, data, 1, 0, true).ok);
  EXPECT_TRUE(Commit(kOwnerB, 1, {1}, true).ok);
  EXPECT_EQ(ReadExpecting(0, 1).data, data);
  // An older epoch cannot reset the rebuilt stripe.
  EXPECT_EQ(ResetForRebuild(kOwnerB, 3).Outcome(), "COMMIT_ID_MISMATCH");
}

TEST_F(DataServiceEcTest, HostileCodedRequestsGetErrorsAndTheServiceServesOn) {
  ASSERT_TRUE(Lock(kOwnerA).ok);
  auto lock_with = [&](auto change) {
    osd::StorageServiceRequest request = Request();
    *request.mutable_set_lock_request()->add_lock() = LeaseLock(kOwnerB);
    change(&request);
    return Call(kStorageSetLockProcId, request);
  };
  auto with = [&](uint32_t proc, auto change) {
    osd::StorageServiceRequest request = Request(kOwnerA);
    change(&request);
    return Call(proc, request);
  };
  const std::vector<int64_t> many(kMaxEcObjects + 1, 0);
  struct Case {
    const char* name;
    std::function<Answer()> send;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      // Served beside the lease (advisory_locks.h), not refused.
      {"POSIX lock",
       [&] {
         return lock_with([](osd::StorageServiceRequest* r) {
           r->mutable_set_lock_request()->mutable_lock(0)->set_lock_namespace(
               osd::Lock::POSIX);
         });
       },
       "ok"},
      {"no lock: the list of the file's locks",
       [&] {
         return lock_with([](osd::StorageServiceRequest* r) {
           r->mutable_set_lock_request()->clear_lock();
         });
       },
       "ok"},
      {"two locks",
       [&] {
         return lock_with([](osd::StorageServiceRequest* r) {
           *r->mutable_set_lock_request()->add_lock() = LeaseLock(kOwnerA);
         });
       },
       "INVALID_ARGUMENTS"},
      {"empty owner",
       [&] {
         return lock_with([](osd::StorageServiceRequest* r) {
           r->mutable_set_lock_request()->mutable_lock(0)->clear_owner_id();
         });
       },
       "INVALID_ARGUMENTS"},
      {"huge owner",
       [&] {
         return lock_with([](osd::StorageServiceRequest* r) {
           r->mutable_set_lock_request()->mutable_lock(0)->set_owner_id(
               std::string(kMaxLockOwnerIdLength + 1, 'o'));
         });
       },
       "INVALID_ARGUMENTS"},
      {"part of the stripe",
       [&] {
         return lock_with([](osd::StorageServiceRequest* r) {
           r->mutable_set_lock_request()->mutable_lock(0)->set_length(0);
         });
       },
       "INVALID_ARGUMENTS"},
      {"setLock without its request",
       [&] { return Call(kStorageSetLockProcId, Request()); },
       "INVALID_ARGUMENTS"},
      {"unlock without its request",
       [&] { return Call(kStorageUnlockProcId, Request()); },
       "INVALID_ARGUMENTS"},
      {"checkLock of another namespace with an empty range",
       [&] {
         return with(
             kStorageCheckLockProcId, [](osd::StorageServiceRequest* r) {
               r->mutable_check_lock_request()->mutable_lock()->set_owner_id(
                   "x");
             });
       },
       "INVALID_ARGUMENTS"},
      {"commit to a negative id", [&] { return Commit(kOwnerA, -1, {}); },
       "INVALID_ARGUMENTS"},
      {"commit expecting more ids than objects",
       [&] { return Commit(kOwnerA, 1, many); }, "INVALID_ARGUMENTS"},
      {"commitEcState without its request",
       [&] { return Call(kStorageCommitEcStateProcId, Request(kOwnerA)); },
       "INVALID_ARGUMENTS"},
      {"update of a negative object",
       [&] { return UpdateObject(kOwnerA, -1, 0, 1); }, "INVALID_ARGUMENTS"},
      {"update of a far object",
       [&] { return UpdateObject(kOwnerA, int64_t{1} << 50, 0, 1); },
       "INVALID_ARGUMENTS"},
      {"update to a negative id",
       [&] { return UpdateObject(kOwnerA, 0, 0, -5); }, "INVALID_ARGUMENTS"},
      {"coded write without an object commit id",
       [&] { return WriteEc(kOwnerA, 0, Bytes(kBlock, 1), 0); },
       "INVALID_ARGUMENTS"},
      {"coded write far beyond the objects",
       [&] { return WriteEc(kOwnerA, kMaxEcObjects, Bytes(kBlock, 1), 1); },
       "INVALID_ARGUMENTS"},
      {"coded write expecting two ids",
       [&] {
         return with(kStorageWriteProcId, [](osd::StorageServiceRequest* r) {
           auto* ec = r->mutable_write_request()->mutable_write_ec_options();
           ec->set_object_commit_id(1);
           ec->add_expected_object_commit_id(0);
           ec->add_expected_object_commit_id(0);
         });
       },
       "INVALID_ARGUMENTS"},
      {"coded truncate to a negative commit id",
       [&] { return TruncateEc(kOwnerA, 0, 1, -1); }, "INVALID_ARGUMENTS"},
      {"coded truncate that stamps an object beyond the last one",
       [&] { return TruncateEc(kOwnerA, kMaxEcObjects * kObject + 1, 1, 1); },
       "INVALID_ARGUMENTS"},
      {"reset to a negative epoch",
       [&] { return ResetForRebuild(kOwnerA, -1); }, "INVALID_ARGUMENTS"},
      {"reset without its request",
       [&] {
         return Call(kStorageResetFileForEcRebuildProcId, Request(kOwnerA));
       },
       "INVALID_ARGUMENTS"},
      {"huge lock owner id on a coded change",
       [&] { return Commit(std::string(1 << 20, 'z'), 1, {}); },
       "LOCK_EXPECTED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send().Outcome(), c.outcome) << c.name;
  }
  // Nothing of it changed the stripe or its lease.
  const osd::EcState state = State();
  EXPECT_EQ(state.commit_id(), 0);
  EXPECT_EQ(state.object_commit_ids_size(), 0);
  EXPECT_TRUE(Lock(kOwnerA, true).ok);
}

TEST(DataServiceEcProcessTest,
     LeaseTimeoutFollowsTheRegistrysClockAndStripesAreLostByCommand) {
  ScopedTempDir dir;
  ClusterProcess process(
      {"--registry", "--io-threads=1", "--data-lease-timeout-ms=60000",
       "--data-lock-wait-ms=0", "--data-service=1:" + dir.File("a"),
       "--data-service=2:" + dir.File("b")});
  std::unique_ptr<RawClient> client = RawClient::Connect(process.data_port(1));
  ASSERT_NE(client, nullptr);
  uint32_t call_id = 0;
  // "ok" or the error type's name.
  auto call = [&](uint32_t proc, const osd::StorageServiceRequest& request,
                  osd::StorageServiceResponse* response = nullptr) {
    EXPECT_TRUE(SendStorageCall(client.get(), ++call_id, proc,
                                request.SerializeAsString()));
    Answer answer = ReceiveStorageAnswer(client.get(), call_id);
    if (response != nullptr) {
      *response = std::move(answer.response);
    }
    return answer.Outcome();
  };
  auto lock = [&](const std::string& owner, int64_t device,
                  osd::StorageServiceResponse* response = nullptr) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(kFile);
    request.set_device_id(device);
    request.mutable_set_lock_request()->set_wait_for_lock(true);
    *request.mutable_set_lock_request()->add_lock() = LeaseLock(owner);
    return call(kStorageSetLockProcId, request, response);
  };

  osd::StorageServiceResponse granted;
  ASSERT_EQ(lock(kOwnerA, 1, &granted), "ok");
  const int64_t timeout =
      granted.set_lock_response().lock_timeout_timestamp_ms();
  EXPECT_EQ(lock(kOwnerB, 1), "ERRNO");
  // Moving the registry's clock past the timeout ends the lease.
  process.Control("time-offset 61000");
  osd::StorageServiceResponse taken;
  EXPECT_EQ(lock(kOwnerB, 1, &taken), "ok");
  EXPECT_GE(taken.set_lock_response().lock_timeout_timestamp_ms(),
            timeout + 61000);

  process.Control("data-down 2");
  EXPECT_EQ(lock(kOwnerA, 2), "DEVICE_NOT_AVAILABLE");
  process.Control("data-up 2");
  EXPECT_EQ(lock(kOwnerA, 2), "ok");
  process.Control("data-lose 2 " + std::string(kFile));
  EXPECT_EQ(lock(kOwnerA, 2), "ENTITY_NOT_FOUND");
  process.Control("data-swap 1 " + std::string(kFile) + " " + kOther);
  EXPECT_EQ(lock(kOwnerA, 1), "ok");  // kOther's lease is free
  process.Control("data-up 1");
  EXPECT_EQ(lock(kOwnerA, 1), "ERRNO");
  for (const char* bad : {"data-down", "data-down 9", "data-down 1 loudly",
                          "data-lose 9 f", "data-lose 1", "data-swap 1 f"}) {
    EXPECT_THROW(process.Control(bad), std::runtime_error) << bad;
  }
}

}  // namespace
}  // namespace data_service_ec_test
}  // namespace varnelo::cluster
