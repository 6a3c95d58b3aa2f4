// Copyright the libvarnelo authors.
//
// The write-back of one coding row against the test cluster's data
// service, which keeps the stripes' EC leases and object commit ids and
// refuses coded changes that do not fit them: every stripe's object
// written back under the lease, object commit ids moved forward, stripes
// that fail (retryably, for good, with a commit id mismatch, a full device
// or an exhausted quota), a step carried out whose answer was lost, and a
// service that answers garbage or not at all.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "cache/storage_file_fixture_for_testing.h"
#include "ec/ec_state_testing.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operations_testing.h"
#include "ec/operations/ec_retry_loop.h"
#include "tasks/thread_pool_executor.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace ec_writeback_operation_test {
namespace {

using cluster::DataFault;
using cluster::Reply;
using testing_storage::LocalDataService;
using testing_storage::Pattern;
using testing_storage::StorageClient;

constexpr int kK = 4;
constexpr int kM = 2;
constexpr int kStripes = kK + kM;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlocks = 2;
constexpr int64_t kObjectSize = int64_t{kBlockSize} * kBlocks;
constexpr int64_t kRow = 0;
const std::set<int> kAll = {0, 1, 2, 3, 4, 5};

std::string StorageFileId(int stripe) {
  return "F#0," + std::to_string(stripe);
}

// What a coded segment's stripe list gives the lease holder.
struct Stripe {
  BaseFile* GetBaseFile() const { return file.get(); }
  ObjectCacheIO* GetObjectCacheIO() const { return file->GetObjectCacheIO(); }
  std::unique_ptr<BaseFile> file;
};

testing_storage::StorageClientOptions ClientOptions() {
  testing_storage::StorageClientOptions options;
  options.format = testing_storage::MakeFormat(kObjectSize, kBlockSize);
  // A service that never answers fails the step in seconds, not minutes.
  options.request_timeout_s = 2;
  options.max_attempts = 1;
  return options;
}

class EcWritebackOperationTest : public ::testing::Test {
 protected:
  EcWritebackOperationTest()
      : client_(service_.port(), ClientOptions()),
        pool_("ec_writeback_test", kStripes) {
    testing_storage::StripeDevices devices;
    for (int s = 0; s < kStripes; ++s) {
      service_.AddDevice(s + 1);
      devices.push_back({s + 1});
    }
    client_.Open(testing_storage::MakeLayout(devices));
    BaseFileFactory factory = client_.Factory();
    for (int s = 0; s < kStripes; ++s) {
      auto stripe = std::make_unique<Stripe>();
      stripe->file.reset(factory.CreateBaseFile(StorageFileId(s), 0, s,
                                                /*is_ec_file=*/true, nullptr));
      stripe->file->CreateObjectCacheIO(
          &sink_, [](const auto&) {}, [](int64_t) {}, {});
      stripe->file->SetJustCreatedAndResetSize();
      stripes_.push_back(stripe.get());
      owned_stripes_.push_back(std::move(stripe));
    }
    testing_ec::Geometry geometry;
    geometry.k = kK;
    geometry.m = kM;
    geometry.block_size = kBlockSize;
    geometry.object_size = kObjectSize;
    geometry.coding_rows = 4;
    state_ = testing_ec::MakeHolder(geometry);
    lease_ = std::make_unique<EcLeaseHolder>(state_.get(), &stripes_, kK, "F",
                                             0, "writer", nullptr);
    testing_ec::FileSizeRecordsHolder sizes(kStripes);
    reference_.emplace(lease_->TryAcquireFastLease(false, &sizes.records));
    owner_ = lease_->GetLockOwnerId();
    objects_.assign(kStripes, nullptr);
    data_.assign(kStripes, std::string());
  }

  ~EcWritebackOperationTest() override {
    service_.peer().ClearScripts();
    service_.data().ClearFaults();
    DropRow();
    reference_.reset();
    lease_->ReleaseLease();
    lease_.reset();
    for (const auto& stripe : owned_stripes_) stripe->file->CloseCache();
  }

  // Fills the row's object on each of `stripes` with new data, as a coding
  // row holds them for its write-back.
  void FillRow(const std::set<int>& stripes, uint32_t seed) {
    for (const int s : stripes) {
      if (objects_[s] == nullptr) {
        objects_[s] = stripes_[s]->GetObjectCacheIO()->GetOrCreateEcObject(
            kRow, false, kObjectSize, false, /*pin=*/true, false, std::nullopt,
            AccessPattern::kSequential);
      }
      data_[s] = Pattern(kObjectSize, seed * 100 + s);
      for (int32_t b = 0; b < kBlocks; ++b) {
        objects_[s]->WriteRaw(b, data_[s].data() + b * kBlockSize, kBlockSize,
                              false, false);
      }
    }
  }

  void DropRow() {
    for (int s = 0; s < kStripes; ++s) {
      if (objects_[s] == nullptr) continue;
      stripes_[s]->GetObjectCacheIO()->ReleaseEcObject(
          kRow, objects_[s], ObjectCacheIO::kReleaseForce);
      objects_[s] = nullptr;
    }
  }

  // The write-back of the row with `commit_id`; each stripe that reports
  // success is recorded in the state holder, as the coding row does.
  std::unique_ptr<EcWritebackOperation> Writeback(std::set<int> write,
                                                  std::set<int> update,
                                                  int64_t commit_id,
                                                  int32_t required,
                                                  bool repair = false) {
    return std::make_unique<EcWritebackOperation>(
        "F", &pool_, state_.get(), lease_.get(), std::move(write),
        [this, commit_id](int stripe) {
          std::lock_guard<std::mutex> lock(mutex_);
          reported_.insert(stripe);
          state_->ReflectWrite(stripe, kRow, commit_id);
        },
        std::move(update), &objects_, kRow, required, commit_id, repair,
        &owner_);
  }

  std::set<int> Reported() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_;
  }
  void ClearReported() {
    std::lock_guard<std::mutex> lock(mutex_);
    reported_.clear();
  }

  // What the data service holds, asked in-process.
  osd::EcState StoredState(int stripe) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(StorageFileId(stripe));
    request.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
    return service_.data()
        .store(stripe + 1)
        ->GetEcState(request)
        .get_ec_state_response()
        .ec_state();
  }
  int64_t StoredObjectCommitId(int stripe) {
    const osd::EcState state = StoredState(stripe);
    return state.object_commit_ids_size() > kRow ? state.object_commit_ids(kRow)
                                                 : 0;
  }
  std::string StoredData(int stripe) {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(StorageFileId(stripe));
    *request.mutable_on_disk_format() = client_.format();
    osd::ReadRequest* read = request.mutable_read_request();
    read->set_object_number(kRow);
    read->set_offset_in_object(0);
    read->set_bytes_to_read(kObjectSize);
    std::string data;
    service_.data().store(stripe + 1)->Read(request, &data);
    return data;
  }

  // Writes the row back once, then starts writing it again with `write`
  // and `update`, while stripe 3 holds back its answer to `method` until
  // every stripe carried its step out and the connections go. Returns the
  // second write-back after its failed first pass.
  std::unique_ptr<EcWritebackOperation> LoseTheAnswerOfStripe3(
      const std::set<int>& write, const std::set<int>& update,
      const std::string& method, int64_t* commit_id) {
    FillRow(kAll, 50);
    EcRetryLoop("F").Run(
        *Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1));
    ClearReported();
    FillRow(write, 51);
    const int64_t id = state_->GetCommitIdToWriteBack(kRow);
    *commit_id = id;
    DataFault fault;
    fault.device = 3 + 1;
    fault.method = method;
    fault.delay = std::chrono::seconds(30);
    fault.count = 1;
    service_.data().AddFault(fault);
    std::thread reset([this, id] {
      for (int s = 0; s < kStripes; ++s) {
        while (StoredObjectCommitId(s) != id) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      service_.peer().ResetConnections();
    });
    auto writeback = Writeback(write, update, id, kStripes);
    EXPECT_FALSE(writeback->Run());
    reset.join();
    EXPECT_EQ(0u, Reported().count(3));
    return writeback;
  }

  // Runs passes until one succeeds, for a few seconds at most: a failed
  // connection keeps the client away for a moment.
  static bool RunUntilDone(EcWritebackOperation* writeback) {
    for (int pass = 0; pass < 50; ++pass) {
      if (writeback->Run()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void ExpectWrittenEverywhere(const EcWritebackOperation& writeback,
                               int64_t commit_id) {
    EXPECT_EQ(kAll, writeback.GetResults());
    EXPECT_EQ(kAll, Reported());
    for (int s = 0; s < kStripes; ++s) {
      EXPECT_EQ(commit_id, StoredObjectCommitId(s)) << "stripe " << s;
      EXPECT_EQ(commit_id, state_->GetObjectCommitId(s, kRow))
          << "stripe " << s;
      EXPECT_EQ(data_[s], StoredData(s)) << "stripe " << s;
    }
    EXPECT_TRUE(state_->IsStripeHealthyOrUnused(3));
  }

  void FailMethod(int stripe, const std::string& method, pbrpc::ErrorType error,
                  pbrpc::POSIXErrno posix_errno = pbrpc::POSIX_ERROR_NONE) {
    DataFault fault;
    fault.device = stripe + 1;
    fault.method = method;
    fault.error = error;
    fault.posix_errno = posix_errno;
    service_.data().AddFault(fault);
  }

  testing_storage::NullSink sink_;
  LocalDataService service_;
  StorageClient client_;
  ThreadPoolExecutor pool_;
  std::vector<std::unique_ptr<Stripe>> owned_stripes_;
  std::vector<Stripe*> stripes_;
  std::unique_ptr<EcStateHolder> state_;
  std::unique_ptr<EcLeaseHolder> lease_;
  std::optional<EcLeaseReference> reference_;
  std::string owner_;
  std::vector<CachedObject*> objects_;
  std::vector<std::string> data_;

  std::mutex mutex_;
  std::set<int> reported_;
};

TEST_F(EcWritebackOperationTest, EveryStripesObjectLandsWithItsCommitId) {
  FillRow(kAll, 1);
  const int64_t commit_id = state_->GetCommitIdToWriteBack(kRow);
  ASSERT_EQ(1, commit_id);
  auto writeback = Writeback(kAll, {}, commit_id, kK + 1);
  EXPECT_STREQ("write", writeback->GetName());
  EcRetryLoop("F").Run(*writeback);
  EXPECT_EQ(kAll, writeback->GetResults());
  EXPECT_EQ(kAll, Reported());
  for (int s = 0; s < kStripes; ++s) {
    EXPECT_EQ(commit_id, StoredObjectCommitId(s)) << "stripe " << s;
    EXPECT_EQ(data_[s], StoredData(s)) << "stripe " << s;
    EXPECT_EQ(commit_id, state_->GetObjectCommitId(s, kRow));
  }
}

// The rewrite of part of a row: the written stripes get the new data, the
// others only the new object commit id, so that the row stays one
// generation on every stripe. A stripe in both sets is written.
TEST_F(EcWritebackOperationTest,
       ARewriteMovesTheUnwrittenStripesCommitIdsForward) {
  FillRow(kAll, 1);
  EcRetryLoop("F").Run(*Writeback(kAll, {}, 1, kK + 1));
  const std::vector<std::string> first = data_;
  ClearReported();

  FillRow({0, 4, 5}, 2);
  auto rewrite = Writeback({0, 4, 5}, {0, 1, 2, 3}, 2, kK + 1);
  EcRetryLoop("F").Run(*rewrite);
  EXPECT_EQ(kAll, rewrite->GetResults());
  EXPECT_EQ(kAll, Reported());
  for (int s = 0; s < kStripes; ++s) {
    EXPECT_EQ(2, StoredObjectCommitId(s)) << "stripe " << s;
    EXPECT_EQ(s == 0 || s >= kK ? data_[s] : first[s], StoredData(s))
        << "stripe " << s;
  }
}

TEST_F(EcWritebackOperationTest, AStripeWithoutAnObjectIsNotAskedToMoveItsId) {
  FillRow({0, 1, 2, 3, 4}, 1);
  EcRetryLoop("F").Run(*Writeback({0, 1, 2, 3, 4}, {}, 1, kK + 1));
  ClearReported();
  const int64_t updates = service_.data().calls("updateEcObjectCommitId");
  // Stripe 5 never had the object: nothing to move, and nothing to report.
  auto update = Writeback({}, {0, 5}, 2, 2);
  EXPECT_TRUE(update->Run());
  EXPECT_EQ((std::set<int>{0, 5}), update->GetResults());
  EXPECT_EQ((std::set<int>{0}), Reported());
  EXPECT_EQ(updates + 1, service_.data().calls("updateEcObjectCommitId"));
  EXPECT_EQ(2, StoredObjectCommitId(0));
  EXPECT_EQ(0, StoredObjectCommitId(5));
}

// A stripe whose state shows a later write of the row than the step's
// own id (another writer's, read with the stripes' state) refuses the
// move of its id as a mismatch: moved back, the later write would hide
// behind an older id. The check ended the process.
TEST_F(EcWritebackOperationTest, AnIdMoveBehindALaterWriteIsAMismatch) {
  FillRow(kAll, 1);
  EcRetryLoop("F").Run(*Writeback(kAll, {}, 3, kK + 1));
  const int64_t updates = service_.data().calls("updateEcObjectCommitId");
  auto update = Writeback({}, {0}, 2, 1);
  EXPECT_FALSE(update->Run());
  EXPECT_TRUE(update->GetResults().empty());
  EXPECT_EQ(updates, service_.data().calls("updateEcObjectCommitId"));
  EXPECT_EQ(3, StoredObjectCommitId(0));
}

// One stripe's data service fails the write while all stripes are
// required: the pass fails, the others are written and reported, and the
// next pass sends the write of the failed stripe alone.
TEST_F(EcWritebackOperationTest, ARetryableFailureIsRetriedOnItsStripeOnly) {
  struct Case {
    const char* name;
    pbrpc::ErrorType error;
    pbrpc::POSIXErrno posix_errno;
  };
  const std::vector<Case> cases = {
      {"device down", pbrpc::DEVICE_NOT_AVAILABLE, pbrpc::POSIX_ERROR_NONE},
      {"I/O error", pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO},
      {"lease not seen", pbrpc::LOCK_EXPECTED, pbrpc::POSIX_ERROR_NONE},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearReported();
    const int64_t commit_id = state_->GetCommitIdToWriteBack(kRow);
    FillRow(kAll, ++seed);
    FailMethod(3, "write", c.error, c.posix_errno);
    auto writeback = Writeback(kAll, {}, commit_id, kStripes);
    EXPECT_FALSE(writeback->Run());
    EXPECT_EQ((std::set<int>{0, 1, 2, 4, 5}), writeback->GetResults());
    EXPECT_EQ((std::set<int>{0, 1, 2, 4, 5}), Reported());
    EXPECT_TRUE(writeback->IsStripeRetryable(3));
    EXPECT_FALSE(writeback->IsStripeRetryable(0));
    EXPECT_NE(commit_id, StoredObjectCommitId(3));
    EXPECT_NE(data_[3], StoredData(3));

    service_.data().ClearFaults();
    const int64_t writes = service_.data().calls("write");
    EXPECT_TRUE(writeback->Run());
    EXPECT_EQ(writes + 1, service_.data().calls("write"));
    EXPECT_EQ(kAll, writeback->GetResults());
    EXPECT_EQ(commit_id, StoredObjectCommitId(3));
    EXPECT_EQ(data_[3], StoredData(3));
    EXPECT_TRUE(state_->IsStripeHealthyOrUnused(3));
  }
}

// With enough stripes written the operation is done; the stripe that
// failed lags behind the row and counts as outdated until it catches up.
TEST_F(EcWritebackOperationTest,
       EnoughStripesSucceedAndTheFailedOneIsOutdated) {
  FillRow(kAll, 12);
  FailMethod(3, "write", pbrpc::DEVICE_NOT_AVAILABLE);
  auto writeback = Writeback(kAll, {}, 1, kK + 1);
  EXPECT_TRUE(writeback->Run());
  EXPECT_EQ((std::set<int>{0, 1, 2, 4, 5}), writeback->GetResults());
  EXPECT_TRUE(state_->IsStripeOutdated(3));
  EXPECT_EQ(0, StoredObjectCommitId(3));
  for (const int s : {0, 1, 2, 4, 5}) EXPECT_EQ(1, StoredObjectCommitId(s));
}

// Two stripes take their step while a restart of their data service makes
// the lease find their locks lost, which outdates them: the pass counts
// four usable stripes of the five required. They lag for the lost locks
// alone, so the write-back goes on, locks them again at its next pass and
// counts them; it failed with EIO for "too many stripes lost".
TEST_F(EcWritebackOperationTest,
       StripesOutdatedForLocksLostDuringTheStepCountOnceLockedAgain) {
  FillRow(kAll, 14);
  const std::set<int> late = {3, 5};
  for (const int s : late) {
    DataFault slow;
    slow.device = s + 1;
    slow.method = "write";
    slow.delay = std::chrono::milliseconds(1500);
    slow.count = 1;
    service_.data().AddFault(slow);
  }
  auto writes_received = [&] {
    int n = 0;
    for (const auto& r : service_.data().recorded_requests()) {
      n += r.method == "write" && late.count(static_cast<int>(r.device) - 1)
               ? 1
               : 0;
    }
    return n;
  };
  const int64_t id = state_->GetCommitIdToWriteBack(kRow);
  auto writeback = Writeback(kAll, {}, id, kK + 1);
  std::thread lose_locks([&] {
    EXPECT_TRUE(
        testing_storage::WaitFor([&] { return writes_received() == 2; }));
    for (const int s : late) {
      FailMethod(s, "setLock", pbrpc::LOST_LOCK);
      FailMethod(s, "getFileSize", pbrpc::IO_ERROR);
      lease_->RenewLeaseForStripeNow(s);
    }
    EXPECT_TRUE(testing_storage::WaitFor([&] {
      return state_->IsStripeOutdated(3) && state_->IsStripeOutdated(5);
    }));
  });
  try {
    // The locks cannot be had again before the pass ends; the retry loop
    // goes on rather than give up on the outdated stripes.
    EXPECT_FALSE(writeback->Run());
    lose_locks.join();
    EXPECT_EQ(kEcNoPermanentErrno, writeback->GetPermanentErrno());
    service_.data().ClearFaults();
    EcRetryLoop("F").Run(*writeback);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "write-back failed: " << e.what();
  }
  if (lose_locks.joinable()) lose_locks.join();
  ExpectWrittenEverywhere(*writeback, id);
  for (int s = 0; s < kStripes; ++s) {
    EXPECT_TRUE(state_->IsStripeHealthyOrUnused(s)) << "stripe " << s;
  }
}

// Two stripes fell behind (outdated), so four current ones are too few
// for the write-back. Named as stripes to catch up, they take the row and
// count; an outdated stripe not named is still left out.
TEST_F(EcWritebackOperationTest, OutdatedStripesToCatchUpTakeTheWriteAndCount) {
  FillRow(kAll, 15);
  EcRetryLoop("F").Run(*Writeback(kAll, {}, 1, kK + 1));
  state_->MarkOutdated(0);
  state_->MarkOutdated(4);
  struct Case {
    const char* name;
    std::set<int> catch_up;
    bool done;
    std::set<int> written;
    int32_t permanent_errno;
  };
  const Case cases[] = {
      {"none named", {}, false, {1, 2, 3, 5}, EIO},
      {"one named", {4}, true, {1, 2, 3, 4, 5}, kEcNoPermanentErrno},
      {"both named", {0, 4}, true, kAll, kEcNoPermanentErrno},
  };
  int64_t commit_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++commit_id;
    FillRow(kAll, 15 + static_cast<uint32_t>(commit_id));
    std::map<int, int64_t> before;
    for (int s = 0; s < kStripes; ++s) before[s] = StoredObjectCommitId(s);
    auto writeback = Writeback(kAll, {}, commit_id, kK + 1);
    writeback->SetStripesToCatchUp(c.catch_up);
    writeback->ResetErrorCounters();
    EXPECT_EQ(c.done, writeback->Run());
    EXPECT_EQ(c.written, writeback->GetResults());
    EXPECT_EQ(c.permanent_errno, writeback->GetPermanentErrno());
    for (int s = 0; s < kStripes; ++s) {
      EXPECT_EQ(c.written.count(s) != 0 ? commit_id : before[s],
                StoredObjectCommitId(s))
          << "stripe " << s;
    }
    // The state holder's verdict on them is the catch-up's to change.
    EXPECT_TRUE(state_->IsStripeOutdated(0));
    EXPECT_TRUE(state_->IsStripeOutdated(4));
  }
}

// Errors that end the retry loop instead of retrying for ever.
TEST_F(EcWritebackOperationTest, PermanentFailuresEndTheRetryLoop) {
  struct Case {
    const char* name;
    std::set<int> failing;
    pbrpc::ErrorType error;
    pbrpc::POSIXErrno posix_errno;
    RpcRetryMode mode;
    int32_t expected_errno;
  };
  const std::vector<Case> cases = {
      // More mismatches than code stripes: another writer changed the row.
      {"commit id mismatch on three",
       {0, 1, 2},
       pbrpc::COMMIT_ID_MISMATCH,
       pbrpc::POSIX_ERROR_NONE,
       kRpcRetryModeForever,
       EIO},
      // Two mismatches are what two lagging stripes look like: retried.
      {"commit id mismatch on two",
       {0, 1},
       pbrpc::COMMIT_ID_MISMATCH,
       pbrpc::POSIX_ERROR_NONE,
       kRpcRetryModeForever,
       kEcNoPermanentErrno},
      {"devices full",
       {0, 1},
       pbrpc::DEVICE_FULL,
       pbrpc::POSIX_ERROR_NONE,
       kRpcRetryModeForeverUnlessFull,
       ENOSPC},
      {"devices full, retried for ever",
       {0, 1},
       pbrpc::DEVICE_FULL,
       pbrpc::POSIX_ERROR_NONE,
       kRpcRetryModeForever,
       kEcNoPermanentErrno},
      {"quota",
       {2},
       pbrpc::OUT_OF_QUOTA,
       pbrpc::POSIX_ERROR_NONE,
       kRpcRetryModeForeverUnlessFull,
       EDQUOT},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillRow(kAll, ++seed);
    for (const int s : c.failing)
      FailMethod(s, "write", c.error, c.posix_errno);
    ScopedRpcRetryMode mode(c.mode, true);
    auto writeback =
        Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kStripes);
    writeback->ResetErrorCounters();
    EXPECT_FALSE(writeback->Run());
    EXPECT_EQ(c.expected_errno, writeback->GetPermanentErrno());
    // The counters belong to one pass.
    writeback->ResetErrorCounters();
    EXPECT_EQ(kEcNoPermanentErrno, writeback->GetPermanentErrno());
    service_.data().ClearFaults();
    EXPECT_TRUE(writeback->Run());
  }
}

// A write-back with more stripes outdated than it can spare cannot
// succeed, unless a lock lost may be asked again. A stripe that refused
// its step for a lock its data service does not know has its renewal
// under way, which may yet find the lock lost (a restart forgot it) and
// have it asked again: that pass gives no verdict for good. Given at
// once, it failed a write-back with EIO "0 out of 3 required stripes"
// whenever the pass ran ahead of the renewals after a restart.
TEST_F(EcWritebackOperationTest, ARefusedLockPutsTheVerdictOffToTheNextPass) {
  FillRow(kAll, 60);
  state_->MarkOutdated(4);
  state_->MarkOutdated(5);
  FailMethod(3, "write", pbrpc::LOCK_EXPECTED);
  auto writeback =
      Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kStripes);
  EXPECT_FALSE(writeback->Run());
  EXPECT_TRUE(writeback->AwaitsLockVerdict());
  EXPECT_EQ(kEcNoPermanentErrno, writeback->GetPermanentErrno());
  // The lock stood: the next pass takes stripe 3 and finds the outdated
  // stripes still missing.
  service_.data().ClearFaults();
  EXPECT_FALSE(writeback->Run());
  EXPECT_FALSE(writeback->AwaitsLockVerdict());
  EXPECT_EQ(EIO, writeback->GetPermanentErrno());
}

// One stripe lags (outdated) and another did not answer the last read of
// the state (unknown): the step leaves both out, and four stripes are
// fewer than the five required. Only the outdated one counts as failed,
// so the segment could still spare it; the step retried for ever, waiting
// for stripes that only the caller's catch-up or state read, after it
// failed, brings back. It ends after a few passes, unless a lost lock is
// still to be asked again.
TEST_F(EcWritebackOperationTest,
       StripesLeftOutForTheirStateEndTheLoopWhenTheyAreNeeded) {
  FillRow(kAll, 65);
  state_->MarkOutdated(2);
  state_->ForgetSilentStripes({4});
  ASSERT_TRUE(state_->IsStripeUnknown(4));
  auto writeback =
      Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1);
  int32_t passes = 0;
  int32_t errno_given = kEcNoPermanentErrno;
  while (errno_given == kEcNoPermanentErrno &&
         passes < 2 * EcWritebackOperation::kMismatchPassesBeforeGivingUp) {
    EXPECT_FALSE(writeback->Run());
    ++passes;
    errno_given = writeback->GetPermanentErrno();
  }
  EXPECT_EQ(EIO, errno_given);
  EXPECT_EQ(EcWritebackOperation::kMismatchPassesBeforeGivingUp, passes);
  EXPECT_EQ((std::set<int>{0, 1, 3, 5}), writeback->GetResults());
}

// A restart of the data services dropped the row's write-back on one
// stripe while another lags: the stripe answers COMMIT_ID_MISMATCH to the
// object commit id the state holder expects, at every pass, and without
// it too few stripes are left. After a few passes, time enough for the
// lease to find lost locks and read the stripes again, the retry loop
// ends with EIO and the caller reads the stripes' state again; it retried
// for ever. A refusal that the others can do without leaves the step to
// them.
TEST_F(EcWritebackOperationTest,
       AStripeHoldingAnotherObjectEndsTheLoopWhenItIsNeeded) {
  FillRow(kAll, 40);
  EcRetryLoop("F").Run(
      *Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1));
  const int64_t held = StoredObjectCommitId(0);
  // The state holder expects on stripe 0 a write-back it does not hold.
  state_->ReflectWrite(0, kRow, held + 100);
  state_->MarkOutdated(1);

  FillRow(kAll, 41);
  auto writeback =
      Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1);
  const int32_t passes = EcWritebackOperation::kMismatchPassesBeforeGivingUp;
  int32_t verdict = kEcNoPermanentErrno;
  int32_t pass = 0;
  // Bounded: twice the passes the operation may take.
  while (verdict == kEcNoPermanentErrno && pass < 2 * passes) {
    writeback->ResetErrorCounters();
    EXPECT_FALSE(writeback->Run());
    ++pass;
    verdict = writeback->GetPermanentErrno();
  }
  EXPECT_EQ(EIO, verdict);
  EXPECT_EQ(passes, pass);
  EXPECT_EQ(1, writeback->commit_id_mismatches());
  EXPECT_EQ((std::set<int>{2, 3, 4, 5}), writeback->GetResults());
  EXPECT_EQ(held, StoredObjectCommitId(0));

  // The lagging stripe caught up by the next write-back makes five.
  FillRow(kAll, 42);
  const int64_t id = state_->GetCommitIdToWriteBack(kRow);
  auto caught_up = Writeback(kAll, {}, id, kK + 1);
  caught_up->SetStripesToCatchUp({1});
  caught_up->ResetErrorCounters();
  EXPECT_TRUE(caught_up->Run());
  EXPECT_EQ((std::set<int>{1, 2, 3, 4, 5}), caught_up->GetResults());
  EXPECT_EQ(held, StoredObjectCommitId(0));
  for (const int s : {1, 2, 3, 4, 5})
    EXPECT_EQ(id, StoredObjectCommitId(s)) << s;
}

// A caller that reads the stripes' state again itself when a write-back
// fails over a refused object (ScopedEcMismatchesFinal) has the loop end
// at the first pass that the refusal leaves short: every further pass
// would ask the same stripe with the same expectation. A stripe that is
// away for a moment is still retried, and the scope ends with its holder.
TEST_F(EcWritebackOperationTest,
       InsideAScopeOfFinalMismatchesTheFirstRefusalEndsTheLoop) {
  FillRow(kAll, 50);
  EcRetryLoop("F").Run(
      *Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1));
  state_->MarkOutdated(1);
  {
    ScopedEcMismatchesFinal mismatches_final;
    FillRow(kAll, 51);
    FailMethod(0, "write", pbrpc::DEVICE_NOT_AVAILABLE);
    auto away =
        Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1);
    away->ResetErrorCounters();
    EXPECT_FALSE(away->Run());
    EXPECT_EQ(kEcNoPermanentErrno, away->GetPermanentErrno());
    service_.data().ClearFaults();
    away->ResetErrorCounters();
    EXPECT_TRUE(away->Run());

    // The state holder expects on stripe 0 a write-back it does not hold.
    const int64_t held = StoredObjectCommitId(0);
    state_->ReflectWrite(0, kRow, held + 100);
    FillRow(kAll, 52);
    auto refused =
        Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1);
    refused->ResetErrorCounters();
    EXPECT_FALSE(refused->Run());
    // A nested scope's end leaves this one standing.
    { ScopedEcMismatchesFinal nested; }
    EXPECT_EQ(EIO, refused->GetPermanentErrno());
    EXPECT_EQ(1, refused->commit_id_mismatches());
    EXPECT_EQ(held, StoredObjectCommitId(0));
  }
  EXPECT_FALSE(ScopedEcMismatchesFinal::Active());
  // Outside the scope the lease gets its passes to read the stripes again.
  FillRow(kAll, 53);
  auto outside =
      Writeback(kAll, {}, state_->GetCommitIdToWriteBack(kRow), kK + 1);
  outside->ResetErrorCounters();
  EXPECT_FALSE(outside->Run());
  EXPECT_EQ(kEcNoPermanentErrno, outside->GetPermanentErrno());
  EXPECT_EQ(1, outside->commit_id_mismatches());
}

// The write-back runs under the lease: a stripe whose lock another client
// took refuses it, and the rest still reach the required count.
TEST_F(EcWritebackOperationTest, AWriteWithoutTheLeaseIsRefused) {
  FillRow(kAll, 30);
  const std::string stranger = "somebody-else";
  auto writeback = std::make_unique<EcWritebackOperation>(
      "F", &pool_, state_.get(), lease_.get(), kAll, [](int) {},
      std::set<int>{}, &objects_, kRow, kK + 1, 1, false, &stranger);
  EXPECT_FALSE(writeback->Run());
  EXPECT_TRUE(writeback->GetResults().empty());
  for (int s = 0; s < kStripes; ++s) EXPECT_EQ(0, StoredObjectCommitId(s));
}

// A restart of a data service, or a connection lost on the way back, can
// take the answer of a step that the stripe carried out. Its retry then
// expects the commit id the stripe no longer holds: finding the step's own
// id there, it counts the stripe instead of failing it for ever, for a
// write of data and for a move of the object commit id alike.
TEST_F(EcWritebackOperationTest,
       AWriteWhoseAnswerWasLostCountsWhenTheStripeHoldsIt) {
  int64_t commit_id = 0;
  auto writeback = LoseTheAnswerOfStripe3(kAll, {}, "write", &commit_id);
  EXPECT_TRUE(RunUntilDone(writeback.get()));
  ExpectWrittenEverywhere(*writeback, commit_id);
}

TEST_F(EcWritebackOperationTest,
       AnIdMoveWhoseAnswerWasLostCountsWhenTheStripeHoldsIt) {
  int64_t commit_id = 0;
  auto writeback = LoseTheAnswerOfStripe3({0, 4, 5}, {1, 2, 3},
                                          "updateEcObjectCommitId", &commit_id);
  EXPECT_TRUE(RunUntilDone(writeback.get()));
  ExpectWrittenEverywhere(*writeback, commit_id);
}

// The stripe's own account of its state is outside input: answers that
// are garbage, or list no id for the object, leave the stripe failed and
// retryable, and the next good answer settles it.
TEST_F(EcWritebackOperationTest,
       ABadAnswerAboutTheStripesStateLeavesItToTheNextPass) {
  int64_t commit_id = 0;
  auto writeback = LoseTheAnswerOfStripe3(kAll, {}, "write", &commit_id);
  osd::StorageServiceResponse no_ids;
  no_ids.mutable_get_ec_state_response()->mutable_ec_state()->set_commit_id(1);
  const std::vector<Reply> replies = {
      Reply::Raw(std::string("\xff\xff\xff\xff\x0f\x01", 6)),
      Reply::Raw(std::string("\x0a\x80\x80", 3)),
      Reply::Success(no_ids, std::string()),
  };
  for (const Reply& reply : replies) {
    service_.peer().SetStandingReply(testing_ec::kStorageInterface,
                                     cluster::kStorageGetEcStateProcId, reply);
    for (int pass = 0; pass < 5; ++pass) {
      EXPECT_FALSE(writeback->Run());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(0u, Reported().count(3));
    EXPECT_TRUE(writeback->IsStripeRetryable(3));
  }
  service_.peer().ClearScripts();
  EXPECT_TRUE(RunUntilDone(writeback.get()));
  ExpectWrittenEverywhere(*writeback, commit_id);
}

// Answers that are not answers: every step fails and stays retryable,
// nothing is reported written, and the process goes on.
TEST_F(EcWritebackOperationTest, GarbageOrMissingAnswersFailTheStepsOnly) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"unparsable", Reply::Raw(std::string("\xff\xff\xff\xff\x0f\x01", 6))},
      {"truncated", Reply::Raw(std::string("\x0a\x80\x80", 3))},
      {"never answered", Reply::None()},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearReported();
    FillRow(kAll, ++seed);
    const int64_t commit_id = state_->GetCommitIdToWriteBack(kRow);
    service_.peer().SetStandingReply(testing_ec::kStorageInterface,
                                     cluster::kStorageWriteProcId, c.reply);
    auto writeback = Writeback(kAll, {}, commit_id, kK + 1);
    EXPECT_FALSE(writeback->Run());
    EXPECT_TRUE(Reported().empty());
    EXPECT_TRUE(writeback->IsStripeRetryable(0));
    service_.peer().ClearScripts();
    EXPECT_TRUE(writeback->Run());
    EXPECT_EQ(kAll, Reported());
    for (int s = 0; s < kStripes; ++s) {
      EXPECT_EQ(commit_id, StoredObjectCommitId(s)) << "stripe " << s;
    }
  }
}

}  // namespace
}  // namespace ec_writeback_operation_test
}  // namespace varnelo
