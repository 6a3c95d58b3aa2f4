// Copyright the libvarnelo authors.
//
// Coded segments whose stripes were locked again behind the others, or
// lag under rows that hold unwritten data: their catch-up under the
// standing lease, against the test cluster's data service.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/read_result.h"
#include "ec/ec_metrics.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/commit_gate.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

// Three stripes, and a commit needs every one of them.
class CodedStateEveryStripeTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1> {};

// A commit reaches all stripes but the first, whose device refuses it for
// a while; then the data services restart. The first stripe loses the
// write-back the commit was for, every lock goes, and once locked again
// that stripe lags behind the others. The writer keeps its lease reference
// all along, so no new lease comes to catch the stripe up: the standing
// one must, or the commit that needs every stripe can never succeed. The
// commit is a sync's, or a synchronous write's.
TEST_F(CodedStateEveryStripeTest,
       StripeLockedAgainBehindIsCaughtUpUnderTheStandingLease) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    bool synchronous_write;  // else a cached write and a sync
  };
  const Case cases[] = {{"sync", false}, {"synchronous write", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    std::string data = Pattern(kRowBytes, 81);
    Write(front, 0, data, true);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    EcLeaseReference held = coded->preparation()->EnsureWriteable();
    const int64_t before = StoredEcState(0).commit_id();

    cluster::DataFault refused;
    refused.device = 1;
    refused.method = "commitEcState";
    refused.error = pbrpc::DEVICE_NOT_AVAILABLE;
    cluster_.data().AddFault(refused);
    const std::string patch = Pattern(kBlock, 82);
    data.replace(0, patch.size(), patch);
    if (!c.synchronous_write) Write(front, 0, patch);
    std::optional<std::string> failure;
    std::thread writer([&] {
      try {
        if (c.synchronous_write) {
          Write(front, 0, patch, true);
        } else {
          front->base_segment()->Sync();
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    const bool others_committed = testing_coded::WaitFor([&] {
      return StoredEcState(1).commit_id() > before &&
             StoredEcState(2).commit_id() > before;
    });
    cluster_.data().Crash();
    const bool all_lost = LoseEveryLock(lease);
    writer.join();
    ASSERT_TRUE(others_committed);
    ASSERT_TRUE(all_lost) << lease->Description();

    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    EXPECT_GT(commit_id, before);
    ExpectEveryStripeUpToDate(coded, commit_id);
    EXPECT_FALSE(lease->HoldsLeaseWithLostLocks()) << lease->Description();
    EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row differs";
    ExpectParityMatches(0);
    EXPECT_TRUE(Read(front, 0, kRowBytes) == data)
        << "the writer reads another row";
    // A reader would wait for the second stripe for ever.
    ASSERT_FALSE(HasFailure());
    // The caught-up stripe serves a reader in place of the second one.
    cluster_.data().SetDeviceDown(2, false);
    FileSegment* reader = OpenExisting(std::string("reader of ") + c.name);
    EXPECT_TRUE(Read(reader, 0, kRowBytes) == data)
        << "a reader reads another row";
    cluster_.data().SetDeviceUp(2);
    { EcLeaseReference drop(std::move(held)); }
    front->base_segment()->Sync();
    // The next case's segment takes the cluster's layout: no renewal of
    // this one may follow.
    lease->ReleaseLease();
  }
}

// Two clients take turns on the file: the first writes a row (or, having
// created the file, nothing) and gives the lease back, the second writes
// and commits on every stripe. When the first takes its turn again, the
// parity stripe's device is away: what the first still holds of that
// stripe is from before the second's commits, so it cannot count as
// usable. Once the device is back during the first's write, the write and
// its commit go through and the parity codes every row; the write failed
// when the commit found the parity short of the second's rows.
TEST_F(CodedStateEveryStripeTest,
       StripeAwayAtTheNextTurnIsNotTakenAsItWasHeld) {
  struct Case {
    const char* name;
    bool first_wrote;
  };
  const Case cases[] = {{"the first wrote a row", true},
                        {"the first created the file only", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* first = OpenCaseSegment(std::string("first ") + c.name);
    CodedSegment* coded = Coded(first);
    std::string data;
    if (c.first_wrote) {
      data = Pattern(kRowBytes, 91);
      Write(first, 0, data, true);
      first->base_segment()->Flush();
    } else {
      coded->UpdateEcState();
    }
    FileSegment* second = OpenExisting(std::string("second ") + c.name);
    const std::string more = Pattern(kRowBytes, 92);
    Write(second, static_cast<int64_t>(data.size()), more, true);
    second->base_segment()->Flush();
    data += more;
    const int64_t second_commit = StoredEcState(0).commit_id();
    ASSERT_EQ(second_commit, StoredEcState(kK).commit_id());

    cluster_.data().SetDeviceDown(kK + 1, false);
    first->UpdateEcStateAfterOtherWriters();
    EXPECT_EQ(second_commit, coded->ec_state_holder()->GetCurrentCommitId());
    EXPECT_FALSE(coded->ec_state_holder()->IsStripeHealthyOrUnused(kK));

    // A patch of the first row: the parity holds what the first has of it
    // only when the first wrote it.
    const std::string patch = Pattern(kBlock, 93);
    data.replace(0, patch.size(), patch);
    const int64_t writes_before = cluster_.data().calls("write");
    std::optional<std::string> failure;
    std::thread writer([&] {
      try {
        Write(first, 0, patch, true);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // The write has its lease (the parity's device still away) and is on
    // its way to the stripes, or waits for the device.
    EXPECT_TRUE(testing_coded::WaitFor([&] {
      return cluster_.data().calls("write") > writes_before ||
             coded->ec_lease_holder()->HasLease();
    })) << "the write neither took its lease nor reached the stripes";
    cluster_.data().SetDeviceUp(kK + 1);
    writer.join();

    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    const int64_t size = static_cast<int64_t>(data.size());
    EXPECT_TRUE(StoredData(0, size) == data) << "stored rows differ";
    first->base_segment()->Sync();
    ExpectEveryStripeUpToDate(coded,
                              coded->ec_state_holder()->GetCurrentCommitId());
    ExpectParityMatches();
    // The parity serves a reader in place of a data stripe.
    cluster_.data().SetDeviceDown(1, false);
    EXPECT_TRUE(Read(OpenExisting(std::string("reader ") + c.name, false), 0,
                     size) == data)
        << "a reader reads other rows";
    cluster_.data().SetDeviceUp(1);
    // The next case's segment takes the cluster's layout: no renewal of
    // this one may follow.
    first->base_segment()->Flush();
  }
}

// A sync writes back a row that this client wrote into while the devices
// of some stripes refuse the write-back; the others take it. Every lock is
// then lost and taken again under the standing lease, and the stripes that
// missed the write-back come back behind the others. The row's write-back
// now needs them, and it holds unwritten data that their catch-up must not
// rebuild them from: the row goes to them whole from this client's copy,
// they catch up, and the sync commits what was written.
template <typename Shape>
class CodedLagUnderUnwrittenRowTest : public Shape {
 protected:
  void SyncWritesTheRowToTheLaggingStripes(const std::vector<int>& lagging) {
    constexpr int kK = Shape::kK;
    constexpr int kM = Shape::kM;
    constexpr int64_t kRowBytes = Shape::kRowBytes;
    auto lags = [&lagging](int stripe) {
      return std::find(lagging.begin(), lagging.end(), stripe) != lagging.end();
    };
    test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
    FileSegment* front = this->Open("writer", true);
    std::string data = Pattern(kRowBytes, 91);
    this->Write(front, 0, data);
    front->base_segment()->Sync();
    CodedSegment* coded = this->Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    EcLeaseReference held = coded->preparation()->EnsureWriteable();
    const int64_t before = this->StoredEcState(1).object_commit_ids(0);

    for (const int stripe : lagging) {
      cluster::DataFault refused;
      refused.device = stripe + 1;
      refused.method = "write";
      refused.error = pbrpc::DEVICE_NOT_AVAILABLE;
      this->cluster_.data().AddFault(refused);
    }
    // Parts of blocks of the first and the last data stripe: the write
    // loads the row and leaves it dirty.
    const std::string patch = Pattern(300, 92);
    for (const int64_t at :
         {int64_t{100}, int64_t{(kK - 1) * Shape::kBlock + 7}}) {
      this->Write(front, at, patch);
      data.replace(at, patch.size(), patch);
    }
    std::optional<std::string> failure;
    std::thread syncer([&] {
      try {
        front->base_segment()->Sync();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // The others took the write-back: it waits for the refused stripes.
    const bool others_took_it = testing_coded::WaitFor([&] {
      for (int stripe = 0; stripe < kK + kM; ++stripe) {
        if (!lags(stripe) &&
            this->StoredEcState(stripe).object_commit_ids(0) <= before) {
          return false;
        }
      }
      return true;
    });
    const bool all_lost = this->LoseEveryLock(lease);
    syncer.join();
    ASSERT_TRUE(others_took_it);
    ASSERT_TRUE(all_lost) << lease->Description();

    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    this->ExpectEveryStripeUpToDate(coded, commit_id);
    EXPECT_TRUE(this->StoredData(0, kRowBytes) == data) << "stored row differs";
    this->ExpectParityMatches(0);
    EXPECT_TRUE(this->Read(front, 0, kRowBytes) == data)
        << "the writer reads another row";
    // The stripes that lagged serve a reader in place of others.
    std::vector<int> away;
    for (int stripe = 1; stripe < kK + kM && static_cast<int>(away.size()) < kM;
         ++stripe) {
      if (!lags(stripe)) away.push_back(stripe);
    }
    for (const int stripe : away)
      this->cluster_.data().SetDeviceDown(stripe + 1, false);
    FileSegment* reader = this->OpenExisting("reader");
    EXPECT_TRUE(this->Read(reader, 0, kRowBytes) == data)
        << "a reader reads another row";
    for (const int stripe : away) this->cluster_.data().SetDeviceUp(stripe + 1);
    { EcLeaseReference drop(std::move(held)); }
    lease->ReleaseLease();
  }
};
using LagShapes =
    ::testing::Types<testing_coded::SmallCodedSegmentFixture<2, 1>,
                     testing_coded::SmallCodedSegmentFixture<4, 2>>;
TYPED_TEST_SUITE(CodedLagUnderUnwrittenRowTest, LagShapes);

// As many stripes as there are parity stripes: a data stripe and, with two
// parity stripes, a parity stripe.
TYPED_TEST(CodedLagUnderUnwrittenRowTest,
           SyncWritesTheRowToTheLaggingStripesAndCommits) {
  std::vector<int> lagging = {0};
  for (int p = 0; p + 1 < TypeParam::kM; ++p)
    lagging.push_back(TypeParam::kK + p);
  this->SyncWritesTheRowToTheLaggingStripes(lagging);
}

// More stripes than there are parity stripes (all but one are refused),
// as when a restart of the data services took a write-back in flight from
// all of them but one: too few stripes are current to read from, yet the
// row is whole in this client's copy.
TYPED_TEST(CodedLagUnderUnwrittenRowTest,
           AllStripesButOneLagAndTheSyncStillCommits) {
  std::vector<int> lagging;
  for (int stripe = 0; stripe < TypeParam::kK + TypeParam::kM; ++stripe) {
    if (stripe != 1) lagging.push_back(stripe);
  }
  this->SyncWritesTheRowToTheLaggingStripes(lagging);
}

// A data service restarts without a sync while its stripe holds an
// unsynced write-back of row 1 that the others keep, and forgets the lock
// with it. The renewal finds the lock lost, and the next pass over the
// segment (the idle write-back's, made frequent here) takes it again with
// what the stripe holds. The writer
// then writes another block of that row on the same stripe and syncs. The
// sync may fail (EIO) where it cannot vouch for the write-back, but never
// succeed over the lost bytes: once it succeeds the row reads as written,
// and either way no reader reads bytes that were never written there. The
// writer either leaves its lease unused by then or keeps a reference to it.
TEST_F(CodedStateEveryStripeTest,
       SyncAfterALockTakenBackDoesNotVouchForAWriteBackTheStripeLost) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  test_support::ScopedTunable idle("ec_max_idle_secs_before_writeback", "1");
  struct Case {
    const char* name;
    bool keep_reference;
  };
  const Case cases[] = {{"lease unused", false}, {"reference kept", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    const std::string synced = Pattern(kRowBytes, 121);
    const std::string second = Pattern(kRowBytes, 122);
    Write(front, 0, synced);
    front->base_segment()->Sync();
    std::optional<EcLeaseReference> held(
        coded->preparation()->EnsureWriteable());
    Write(front, kRowBytes, second);
    ASSERT_TRUE(testing_coded::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    cluster_.data().store(2)->SyncAll();
    cluster_.data().store(kK + 1)->SyncAll();
    const int64_t asked = LocksTaken(1);
    cluster_.data().store(1)->LoseUnsyncedWrites();
    ASSERT_TRUE(testing_coded::WaitFor([&] {
      return LocksTaken(1) > asked && lease->Description() == "0:L 1:L 2:L ";
    })) << lease->Description();
    if (!c.keep_reference) held.reset();

    // Another block of the row on the same stripe, then a sync.
    const int64_t patch_at = kRowBytes + 2 * kBlock;
    ASSERT_EQ(0, Locate(patch_at).stripe);
    const std::string patch = Pattern(kBlock, 123);
    std::string expected = synced + second;
    expected.replace(patch_at, kBlock, patch);
    bool synced_ok = true;
    try {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      Write(front, patch_at, patch);
      front->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      synced_ok = false;
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    }
    held.reset();
    auto check = [&](const std::string& what, const std::string& read) {
      EXPECT_TRUE(read.substr(0, kRowBytes) == synced)
          << what << ": row 0 differs";
      if (synced_ok) {
        EXPECT_TRUE(read == expected) << what << ": the synced rows differ";
        return;
      }
      // Unsynced rows may have been lost, never replaced by other bytes.
      for (int64_t y = kRowBytes; y < 2 * kRowBytes; ++y) {
        if (read[y] != expected[y] && read[y] != '\0') {
          ADD_FAILURE() << what << ": byte " << y << " was never written";
          break;
        }
      }
    };
    const int64_t size = 2 * kRowBytes;
    check("the writer", Read(front, 0, size));
    check("a new reader",
          Read(OpenExisting(std::string("reader ") + c.name, false), 0, size));
    if (synced_ok) {
      EXPECT_TRUE(StoredData(0, size) == expected) << "stored rows differ";
      ExpectParityMatches(1);
    }
    lease->ReleaseLease();
  }
}

// A sync is under way while data stripe 0's device is away, and that
// stripe holds a write-back of row 1 that the other stripes wrote out. The
// device comes back restarted: it lost the write-back and forgot the lock,
// and the renewal takes the lock again at once, showing nothing of the
// loss. The sync goes on against a stripe with nothing left to sync. It
// may fail (EIO) where it cannot vouch for the write-back, but never
// succeed over the lost bytes: once it succeeds the row reads as written,
// directly and decoded through the parity with the other data stripe
// away. The device is away for every request, or refuses only the
// sync's commit, or only its request to make what the stripe holds
// durable (after the commit).
TEST_F(CodedStateEveryStripeTest,
       SyncUnderWayWhenAStripeRestartsOverAWriteBackDoesNotVouchForIt) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    const char* refused;  // the one method the device refuses, else it is down
  };
  const Case cases[] = {{"device down", nullptr},
                        {"commit refused", "commitEcState"},
                        {"stripe sync refused", "syncFile"}};
  int seed = 131;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    const std::string synced = Pattern(kRowBytes, ++seed);
    const std::string second = Pattern(kRowBytes, ++seed);
    Write(front, 0, synced);
    front->base_segment()->Sync();
    std::optional<EcLeaseReference> held(
        coded->preparation()->EnsureWriteable());
    Write(front, kRowBytes, second);
    ASSERT_TRUE(testing_coded::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    cluster_.data().store(2)->SyncAll();
    cluster_.data().store(kK + 1)->SyncAll();
    held.reset();

    auto asked_of_device_1 = [this] {
      int64_t count = 0;
      for (const cluster::RecordedRequest& r :
           cluster_.data().recorded_requests()) {
        if (r.device == 1 && r.method != "setLock") ++count;
      }
      return count;
    };
    const bool down = c.refused == nullptr;
    if (down) {
      cluster_.data().SetDeviceDown(1, /*silent=*/false);
    } else {
      cluster::DataFault refuse;
      refuse.device = 1;
      refuse.method = c.refused;
      refuse.error = pbrpc::DEVICE_NOT_AVAILABLE;
      cluster_.data().AddFault(refuse);
    }
    const int64_t asked = asked_of_device_1();
    const int64_t reacquired = LocksTaken(1);
    const int64_t refused_before = down ? 0 : cluster_.data().calls(c.refused);

    testing_coded::BackgroundSync syncing(front);
    // The sync met the device away; then the device restarts.
    const bool met = testing_coded::WaitFor([&] {
      return down ? asked_of_device_1() > asked
                  : cluster_.data().calls(c.refused) > refused_before;
    });
    cluster_.data().store(1)->LoseUnsyncedWrites();
    if (down) {
      cluster_.data().SetDeviceUp(1);
    } else {
      cluster_.data().ClearFaults();
    }
    // The sync's next attempt takes the lock back, before or after the
    // stripe answers again, or the sync ends without asking for it (its
    // retry reached the stripe before a renewal found the lock gone); the
    // outcome must not depend on which, and what follows checks that no
    // lost byte was vouched for.
    EXPECT_TRUE(testing_coded::WaitFor([&] {
      return LocksTaken(1) > reacquired || syncing.done();
    })) << "the sync neither ended nor took the stripe's lock back";
    // The interruption only ends a sync that would wait for good (EINTR).
    const int error = syncing.Finish();
    const std::string& text = syncing.message();
    ASSERT_TRUE(met) << "the sync never asked the stripe";
    ASSERT_NE(EINTR, error) << "the sync waited for good: " << text;
    const bool synced_ok = error == 0;
    if (!synced_ok) {
      EXPECT_EQ(EIO, error) << text;
    }
    const std::string expected = synced + second;
    const int64_t size = 2 * kRowBytes;
    auto check = [&](const std::string& what, const std::string& read) {
      ASSERT_EQ(static_cast<size_t>(size), read.size()) << what;
      EXPECT_TRUE(read.substr(0, kRowBytes) == synced)
          << what << ": row 0 differs";
      for (int64_t y = kRowBytes; y < size; ++y) {
        // Unsynced bytes may have been lost, never replaced by other bytes;
        // synced ones read as written.
        if (read[y] != expected[y] && (synced_ok || read[y] != '\0')) {
          ADD_FAILURE() << what << ": byte " << y << " reads " << int{read[y]}
                        << ", written " << int{expected[y]}
                        << (synced_ok ? " (the sync succeeded)" : "");
          break;
        }
      }
    };
    check("the writer", Read(front, 0, size));
    lease->ReleaseLease();
    check("a new reader",
          Read(OpenExisting(std::string("reader ") + c.name, false), 0, size));
    // Data stripe 1 away: row 1's bytes on stripe 0 are decoded through
    // the parity from what stripe 0 holds.
    cluster_.data().SetDeviceDown(2, /*silent=*/false);
    check("a reader without stripe 1",
          Read(OpenExisting(std::string("decoding reader ") + c.name, false), 0,
               size));
    cluster_.data().SetDeviceUp(2);
    if (synced_ok) {
      EXPECT_TRUE(StoredData(0, size) == expected) << "stored rows differ";
      ExpectParityMatches(1);
    }
  }
}

// The state is read again under the standing lease (as when a write-back
// found the stripes holding other objects than recorded), and one stripe's
// device answers that read with an I/O error once. The stripe counted for
// nothing until the next lease, and with no parity to spare the writer
// then failed with EIO: it is asked again.
TEST_F(CodedStateEveryStripeTest, StripeWhoseStateReadFailsOnceIsAskedAgain) {
  FileSegment* front = Open("writer", true);
  const std::string data = Pattern(kRowBytes, 71);
  Write(front, 0, data);
  front->base_segment()->Sync();
  CodedSegment* coded = Coded(front);
  EcLeaseReference held = coded->preparation()->EnsureWriteable();

  cluster::DataFault refuse;
  refuse.device = 2;
  refuse.method = "getFileSize";
  refuse.error = pbrpc::IO_ERROR;
  refuse.count = 1;
  cluster_.data().AddFault(refuse);
  const int64_t asked_before = cluster_.data().calls("getFileSize");
  coded->state_loader()->RereadStripeState();
  EXPECT_EQ(asked_before + kK + kM + 1, cluster_.data().calls("getFileSize"));
  for (int stripe = 0; stripe < kK + kM; ++stripe) {
    EXPECT_STREQ("up to date", Health(coded, stripe)) << "stripe " << stripe;
  }

  const std::string more = Pattern(kRowBytes, 72);
  ASSERT_NO_THROW(Write(front, kRowBytes, more));
  { EcLeaseReference drop(std::move(held)); }
  ASSERT_NO_THROW(front->base_segment()->Sync());
  EXPECT_TRUE(StoredData(0, 2 * kRowBytes) == data + more)
      << "stored rows differ";
  ExpectParityMatches(1);
}

// A synchronous write waits for room while the only open row holds
// unwritten data, and the parity stripe, which every write-back needs,
// refuses each write with an error that might pass. The background
// write-back that the writer triggers retried for ever and the writer
// waited with it: the write-back now gives up after a few attempts, the
// writer fails with EIO, and the row keeps its data for the flush that
// comes once the stripe takes writes again, where a second client reads
// it.
TEST_F(CodedStateEveryStripeTest,
       WriterWaitingForRoomFailsWhenTheWriteBackGivesUp) {
  // Pauses of no whole second: the attempts follow one another at once.
  test_support::ScopedTunable delay("ec-initial-retry-delay", "0.1");
  FileSegment* front = Open("writer", true);
  const std::string dirty = Pattern(kRowBytes - kBlock, 61);
  Write(front, 0, dirty);
  CodedSegment* coded = Coded(front);

  cluster::DataFault refuse;
  refuse.device = kK + kM;
  refuse.method = "write";
  refuse.error = pbrpc::IO_ERROR;
  cluster_.data().AddFault(refuse);
  std::atomic<bool> done{false};
  std::optional<int32_t> failed_with;
  std::thread writer([&] {
    try {
      Write(front, kRowBytes, Pattern(kBlock, 62), /*sync=*/true);
    } catch (const PosixErrorException& e) {
      failed_with = e.posix_errno();
    }
    done.store(true);
  });
  const bool ended = testing_coded::WaitFor([&] { return done.load(); });
  // Without a bound the writer waits for as long as the stripe refuses.
  cluster_.data().ClearFaults();
  writer.join();
  ASSERT_TRUE(ended) << "the writer waited for a write-back that never ends";
  EXPECT_EQ(std::optional<int32_t>(EIO), failed_with);
  EXPECT_EQ(std::vector<int64_t>{0},
            coded->coding_row_manager()->GetDirtyRows())
      << "the row that could not be written back lost its data";

  ASSERT_NO_THROW(front->base_segment()->Flush());
  EXPECT_TRUE(StoredData(0, kRowBytes - kBlock) == dirty)
      << "stored row differs";
  ExpectParityMatches(0);
  coded->ec_lease_holder()->ReleaseLease();
  FileSegment* other = OpenExistingAsOtherClient("other");
  EXPECT_TRUE(Read(other, 0, kRowBytes - kBlock) == dirty)
      << "the other client reads otherwise";
}

// As above, but the stripe refuses one write for good (another writer's
// change, as it claims), so the background write-back that the writer
// waits for finds it outdated, and every write-back needs it. The
// write-back brings the stripe up to the row from this client's copy, and
// the writer's own write-back and commit catch it up under the standing
// lease: the synchronous write succeeds, where it failed with EIO "a
// write-back of its open rows failed", and a second client reads both
// rows.
TEST_F(CodedStateEveryStripeTest,
       WriterWaitingForRoomCatchesUpAStripeTheWriteBackMissed) {
  struct Case {
    const char* name;
    int refusing;
  };
  const Case cases[] = {{"data stripe refuses", 1}, {"parity refuses", kK}};
  int seed = 63;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(front);
    const std::string dirty = Pattern(kRowBytes, ++seed);
    const std::string synced = Pattern(kBlock, ++seed);
    {
      // The row waits for the writer: its write-back meets the refusal.
      CommitGate::WritebacksOut closed(coded->commit_gate());
      Write(front, 0, dirty);
    }
    cluster::DataFault refuse;
    refuse.device = c.refusing + 1;
    refuse.method = "write";
    refuse.error = pbrpc::CONCURRENT_MODIFICATION;
    refuse.count = 1;
    cluster_.data().AddFault(refuse);
    std::atomic<bool> done{false};
    std::string failure;
    std::thread writer([&] {
      try {
        ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
        Write(front, kRowBytes, synced, /*sync=*/true);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done.store(true);
    });
    const bool ended = testing_coded::WaitFor([&] { return done.load(); });
    cluster_.data().ClearFaults();
    writer.join();
    ASSERT_TRUE(ended) << "the writer waited for ever";
    EXPECT_EQ("", failure);
    ASSERT_NO_THROW(front->base_segment()->Flush());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    coded->ec_lease_holder()->ReleaseLease();
    FileSegment* other =
        OpenExistingAsOtherClient(std::string("other ") + c.name);
    EXPECT_TRUE(Read(other, 0, kRowBytes) == dirty)
        << "the other client reads otherwise";
    EXPECT_TRUE(Read(other, kRowBytes, kBlock) == synced)
        << "the other client reads otherwise";
  }
}

// The data services restart one after the other without a sync, each
// dropping what this client wrote back since and its lock: the parity's
// first (it loses row 0's write-back, which the data stripes keep), then
// both data stripes' (the second loses row 1's, which the others keep).
// No lost lock is taken back without the stripe's state, also while the
// other locks still stand: locked again by the next operation, the parity
// shows its loss and is caught up. The writer keeps its lease reference,
// and its flush (of a row holding unwritten data) fails to commit without
// the stripes it wrote, so it catches them up under the standing lease;
// each row still has two stripes that agree on it: the segment is
// restored from them and the flush goes on, where it failed with EIO "too
// many stripes are outdated" (every stripe is needed for a commit).
TEST_F(CodedStateEveryStripeTest,
       StripesThatLostWriteBacksAndLocksOneAfterTheOtherAreRestored) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  FileSegment* front = Open("writer", true);
  CodedSegment* coded = Coded(front);
  EcLeaseHolder* lease = coded->ec_lease_holder();
  const std::string synced = Pattern(2 * kRowBytes, 111);
  Write(front, 0, synced);
  front->base_segment()->Sync();
  EcLeaseReference held = coded->preparation()->EnsureWriteable();
  auto write_back = [&](int64_t offset, const std::string& data) {
    Write(front, offset, data);
    ASSERT_TRUE(testing_coded::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  };
  const std::string first = Pattern(kRowBytes, 112);
  const std::string second = Pattern(kRowBytes, 113);

  write_back(0, first);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->SyncAll();
  cluster_.data().store(kK + 1)->LoseUnsyncedWrites();
  ASSERT_TRUE(testing_coded::WaitFor([&] { return lease->AsksLockAgain(kK); }))
      << lease->Description();
  EXPECT_STRNE("up to date", Health(coded, kK));

  write_back(kRowBytes, second);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(kK + 1)->SyncAll();
  // A row holding unwritten data, kept from the background passes: the
  // flush below writes it back first and is the first to catch up.
  const std::string third = Pattern(kRowBytes, 115);
  std::optional<CommitGate::WritebacksOut> closed;
  closed.emplace(coded->commit_gate());
  Write(front, 2 * kRowBytes, third);
  cluster_.data().store(2)->LoseUnsyncedWrites();
  RefuseLocks({1, 2}, true);
  // The text shows a lock lost as soon as its renewal is refused; the
  // refusals stand until both stripes are counted lost.
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->AsksLockAgain(0) && lease->AsksLockAgain(1);
  })) << lease->Description();
  ASSERT_EQ("0:X 1:X 2:L ", lease->Description());
  cluster_.data().ClearFaults();
  // A refusal still on its way may count a stripe lost once more.
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    lease->RelockLostStripes();
    return lease->Description() == "0:L 1:L 2:L ";
  })) << lease->Description();
  ASSERT_EQ(std::vector<int>{1}, lease->GetRelockedStripesThatLag());

  const std::string patch = Pattern(kBlock, 114);
  std::optional<std::string> failure;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    try {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      front->base_segment()->Flush();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done.store(true);
  });
  const bool ended = testing_coded::WaitFor([&] { return done.load(); });
  closed.reset();
  flusher.join();
  ASSERT_TRUE(ended) << "the flush waited for ever";
  EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
  Write(front, kRowBytes, patch, /*sync=*/true);
  { EcLeaseReference drop(std::move(held)); }
  // Unsynced write-backs may have gone with the restarts: a sync may say
  // so, but with nothing else than EIO.
  try {
    front->base_segment()->Sync();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
  }
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  ExpectParityMatches(2);
  // Row 0 is what the data stripes kept; of row 1, every byte is one that
  // was written there, the synchronous patch first of all.
  const std::string rows = Read(front, 0, 2 * kRowBytes);
  EXPECT_TRUE(rows.substr(0, kRowBytes) == first) << "row 0 differs";
  EXPECT_TRUE(rows.substr(kRowBytes, kBlock) == patch) << "the patch differs";
  for (int64_t y = kBlock; y < kRowBytes; ++y) {
    if (rows[kRowBytes + y] != second[y] &&
        rows[kRowBytes + y] != synced[kRowBytes + y]) {
      ADD_FAILURE() << "row 1 byte " << y << " was never written";
      break;
    }
  }
  EXPECT_TRUE(Read(front, 2 * kRowBytes, kRowBytes) == third)
      << "row 2 differs";
  EXPECT_TRUE(StoredData(0, 3 * kRowBytes) == rows + third)
      << "stored rows differ";
  // The restored parity serves a reader in place of either data stripe.
  for (const int device : {1, 2}) {
    SCOPED_TRACE("device " + std::to_string(device) + " away");
    cluster_.data().SetDeviceDown(device, false);
    FileSegment* reader =
        OpenExisting("reader without device " + std::to_string(device), false);
    EXPECT_TRUE(Read(reader, 0, 3 * kRowBytes) == rows + third)
        << "a reader reads other rows";
    cluster_.data().SetDeviceUp(device);
  }
  lease->ReleaseLease();
}

// The data services restart over write-backs that no sync made durable,
// each stripe having written out a different part of them: data stripe 0
// keeps the write-backs of rows 0 and 1, data stripe 1 row 0's, the parity
// neither. Every lock goes with the restart, and the writer, who
// keeps its lease reference, locks the stripes again: two of three lag,
// too many to catch up, yet each row has two stripes that agree on it
// (row 1 on its last commit). The flush of a row holding unwritten data
// reads their state again row by row and restores the segment from them. A read
// of that restore that fails once is a pause like any other: the flush failed
// with EIO over it, although the state read again restored the segment at once.
TEST_F(CodedStateEveryStripeTest,
       RestoreOfStripesLockedAgainBehindMeetsAFailedReadOnce) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    bool read_fails_once;
  };
  const Case cases[] = {{"every read answers", false},
                        {"one read fails", true}};
  uint32_t seed = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    const std::string synced = Pattern(2 * kRowBytes, ++seed);
    Write(front, 0, synced);
    front->base_segment()->Sync();
    EcLeaseReference held = coded->preparation()->EnsureWriteable();
    auto write_back = [&](int64_t offset, const std::string& data) {
      Write(front, offset, data);
      ASSERT_TRUE(testing_coded::WaitFor(
          [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    };
    const std::string first = Pattern(kRowBytes, ++seed);
    const std::string second = Pattern(kRowBytes, ++seed);
    const std::string third = Pattern(kRowBytes, ++seed);
    write_back(0, first);
    cluster_.data().store(2)->SyncAll();
    write_back(kRowBytes, second);
    std::optional<CommitGate::WritebacksOut> closed;
    closed.emplace(coded->commit_gate());
    Write(front, 2 * kRowBytes, third);
    cluster_.data().Crash();
    ASSERT_TRUE(testing_coded::WaitFor([&] { return lease->AllLocksLost(); }))
        << lease->Description();
    ASSERT_TRUE(testing_coded::WaitFor([&] {
      lease->RelockLostStripes();
      return lease->Description() == "0:L 1:L 2:L ";
    })) << lease->Description();
    ASSERT_EQ((std::vector<int>{1, kK}), lease->GetRelockedStripesThatLag());
    if (c.read_fails_once) {
      cluster::DataFault once;
      once.method = "read";
      once.error = pbrpc::IO_ERROR;
      once.count = 1;
      cluster_.data().AddFault(once);
    }

    std::optional<std::string> failure;
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      try {
        ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
        front->base_segment()->Flush();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done.store(true);
    });
    const bool ended = testing_coded::WaitFor([&] { return done.load(); });
    closed.reset();
    flusher.join();
    cluster_.data().ClearFaults();
    ASSERT_TRUE(ended) << "the flush waited for ever";
    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    { EcLeaseReference drop(std::move(held)); }
    // Unsynced write-backs went with the restart: a sync may say so, but
    // with nothing else than EIO.
    try {
      front->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    }
    ExpectEveryStripeUpToDate(coded);
    for (int64_t row = 0; row < 3; ++row) ExpectParityMatches(row);
    // Row 0 is what the data stripes kept; of row 1, every byte is one
    // that was written there.
    const std::string rows = Read(front, 0, 3 * kRowBytes);
    EXPECT_TRUE(rows.substr(0, kRowBytes) == first) << "row 0 differs";
    for (int64_t y = 0; y < kRowBytes; ++y) {
      if (rows[kRowBytes + y] != second[y] &&
          rows[kRowBytes + y] != synced[kRowBytes + y]) {
        ADD_FAILURE() << "row 1 byte " << y << " was never written";
        break;
      }
    }
    EXPECT_TRUE(rows.substr(2 * kRowBytes) == third) << "row 2 differs";
    EXPECT_TRUE(StoredData(0, 3 * kRowBytes) == rows) << "stored rows differ";
    lease->ReleaseLease();
  }
}

}  // namespace
}  // namespace varnelo
