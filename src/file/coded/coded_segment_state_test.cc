// Copyright the libvarnelo authors.
//
// The erasure-coding state of coded segments as the data services report
// it: retrieval, a stripe whose commit lags behind and its catch-up, and
// the health report, against the test cluster's data service.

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
#include "file/coded/background_writeback_gate.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

class CodedStateTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {};

TEST_F(CodedStateTest, JustCreatedStripesAreUnusedWithoutAsking) {
  FileSegment* front = Open("creator", true);
  const int64_t asked = cluster_.data().calls("getEcState");
  Coded(front)->UpdateEcState();
  EXPECT_EQ(asked, cluster_.data().calls("getEcState"));
  EcStateHolder* state = Coded(front)->ec_state_holder();
  EXPECT_EQ(kK + kM, state->CountHealthyOrUninitializedStripes());
  EXPECT_EQ(0, state->GetCurrentCommitId());
  for (int stripe = 0; stripe < kK + kM; ++stripe) {
    EXPECT_FALSE(state->IsStripeDirty(stripe)) << stripe;
  }
}

TEST_F(CodedStateTest, StripesThatCannotBeAskedAreLostOrUnknown) {
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(kRowBytes, 1));
  writer->Sync();
  ASSERT_TRUE(cluster_.data().LoseFile(
      2, BaseSegment::StorageFileId(SegmentCluster::kFileId, 0, 1)));
  cluster_.data().SetDeviceDown(3, false);
  FileSegment* reader = OpenExisting("reader");
  Coded(reader)->UpdateEcState();
  CodedSegment* coded = Coded(reader);
  EXPECT_STREQ("up to date", Health(coded, 0));
  EXPECT_STREQ("LOST", Health(coded, 1));
  EXPECT_STREQ("UNKNOWN", Health(coded, 2));
  EXPECT_STREQ("up to date", Health(coded, 3));
  cluster_.data().SetDeviceUp(3);
}

TEST_F(CodedStateTest, StateAnswersThatCannotBeTrusted) {
  FileSegment* writer = Open("writer", true);
  const std::string data = Pattern(kRowBytes, 6);
  Write(writer, 0, data);
  writer->Sync();
  struct Case {
    const char* name;
    cluster::DataFault fault;
    const char* stripe1;
  };
  auto fault = [](const std::string& words) {
    cluster::DataFault parsed;
    std::string error;
    EXPECT_TRUE(cluster::ParseDataFault("device=2 method=getEcState " + words,
                                        &parsed, &error))
        << error;
    return parsed;
  };
  const Case cases[] = {
      {"refused", fault("error=INVALID_ARGUMENTS"), "UNKNOWN"},
      {"unreadable file", fault("error=ENTITY_UNREADABLE"), "LOST"},
      {"late answer", fault("delay_ms=1500"), "up to date"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster_.data().AddFault(c.fault);
    FileSegment* reader = OpenExisting("reader" + std::to_string(n++));
    Coded(reader)->UpdateEcState();
    EXPECT_STREQ(c.stripe1, Health(Coded(reader), 1));
    cluster_.data().ClearFaults();
    // Whatever stripe 1 said, the data comes back whole.
    EXPECT_EQ(data, Read(reader, 0, kRowBytes));
  }
}

TEST_F(CodedStateTest, StripeAnsweringForAnotherFileIsNotTrusted) {
  FileSegment* writer = Open("writer", true);
  const std::string data = Pattern(kRowBytes, 7);
  Write(writer, 0, data);
  writer->Sync();
  // Device 2 mixes files up: stripe 1's requests are served from a file
  // that holds nothing.
  cluster_.data().RedirectFile(
      2, BaseSegment::StorageFileId(SegmentCluster::kFileId, 0, 1),
      BaseSegment::StorageFileId("G", 0, 1));
  FileSegment* reader = OpenExisting("reader");
  EXPECT_EQ(data, Read(reader, 0, kRowBytes));
  EXPECT_STREQ("OUTDATED", Health(Coded(reader), 1));
  cluster_.data().SetDeviceUp(2);
}

TEST_F(CodedStateTest, LaggingStripeIsCaughtUpByTheNextWriter) {
  const std::string first = Pattern(kRowBytes, 2);
  const std::string second = Pattern(kRowBytes, 3);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, first);
  writer->Sync();
  const int64_t first_commit = StoredEcState(3).commit_id();
  ASSERT_GE(first_commit, 1);
  // The last parity stripe misses the second row and its commit.
  cluster_.data().SetDeviceDown(4, false);
  Write(writer, kRowBytes, second);
  writer->Sync();
  cluster_.data().SetDeviceUp(4);
  const int64_t second_commit = StoredEcState(0).commit_id();
  ASSERT_GT(second_commit, first_commit);
  EXPECT_EQ(first_commit, StoredEcState(3).commit_id());

  // A new client reads the state: stripe 3 lags.
  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  coded->UpdateEcState();
  EXPECT_NE("up to date", std::string(Health(coded, 3)));
  const int64_t caught_up_before = GetCodedMetrics().catchedup_segments.Get();
  // Preparing to write catches it up.
  { EcLeaseReference lease = coded->EnsureWriteableLocked(); }
  EXPECT_EQ(caught_up_before + 1, GetCodedMetrics().catchedup_segments.Get());
  ExpectEveryStripeUpToDate(coded, second_commit);
  // The caught-up parity alone (with one data stripe) serves the data now.
  cluster_.data().SetDeviceDown(1, false);
  cluster_.data().SetDeviceDown(3, false);
  FileSegment* reader = OpenExisting("reader");
  EXPECT_EQ(first + second, Read(reader, 0, 2 * kRowBytes));
  cluster_.data().SetDeviceUp(1);
  cluster_.data().SetDeviceUp(3);
}

// A stripe that missed commits may be the only one to answer when the
// state is read again (its device is back, the others are away): it lags,
// and the segment's commit id does not go back to its own, whether this
// client saw it fall behind or never heard from it. Once the others answer
// again, the data of the last commit comes back whole.
TEST_F(CodedStateTest, LaggingStripesAloneAnsweringDoNotLowerTheCommitId) {
  struct Case {
    const char* name;
    bool writer_asks;  // else a client that opened while the stripe was away
  };
  const Case cases[] = {
      {"the writer that went on without the stripe", true},
      {"a reader that never heard from the stripe", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(n * kLength);
    const std::string first = Pattern(kRowBytes, 60 + n);
    const std::string second = Pattern(kRowBytes, 70 + n);
    // Opened as an existing file: a creator's state is never asked for.
    FileSegment* writer = OpenExisting("writer" + std::to_string(n));
    Write(writer, 0, first);
    writer->Sync();
    // The last parity stripe misses the second row and its commit.
    cluster_.data().SetDeviceDown(kK + kM, false);
    Write(writer, kRowBytes, second);
    writer->Sync();
    FileSegment* asking = writer;
    if (!c.writer_asks) {
      asking = OpenExisting("reader" + std::to_string(n), false);
      Coded(asking)->UpdateEcState();
      ASSERT_STREQ("UNKNOWN", Health(Coded(asking), kK + kM - 1));
    }
    const int64_t commit_id = StoredEcState(0).commit_id();
    ASSERT_LT(StoredEcState(kK + kM - 1).commit_id(), commit_id);
    CodedSegment* coded = Coded(asking);
    ASSERT_EQ(commit_id, coded->ec_state_holder()->GetCurrentCommitId());

    // Only the lagging stripe answers.
    cluster_.data().SetDeviceUp(kK + kM);
    for (int device = 1; device < kK + kM; ++device) {
      cluster_.data().SetDeviceDown(device, false);
    }
    EXPECT_NO_THROW(coded->UpdateEcState());
    EXPECT_EQ(commit_id, coded->ec_state_holder()->GetCurrentCommitId());
    EXPECT_STREQ("OUTDATED", Health(coded, kK + kM - 1));
    for (int device = 1; device < kK + kM; ++device) {
      cluster_.data().SetDeviceUp(device);
    }

    EXPECT_NO_THROW(coded->UpdateEcState());
    EXPECT_EQ(commit_id, coded->ec_state_holder()->GetCurrentCommitId());
    EXPECT_STREQ("up to date", Health(coded, 0));
    EXPECT_STREQ("OUTDATED", Health(coded, kK + kM - 1));
    EXPECT_EQ(first + second, Read(asking, 0, 2 * kRowBytes));
    ++n;
  }
}

// One data service lost a stripe's lease lock (its device was away for
// longer than the lock lasts) while the other stripes kept the lease
// standing and the writer went on without that stripe. The next write
// locks the stripe again, instead of writing past it for good, and brings
// it up to the segment's commit when it missed one. Also when rows hold
// unwritten data all the while, as under a steady stream of cached writes:
// they are written back first, not lost and not left to another writer.
TEST_F(CodedStateTest, StripeThatLostItsLockWhileTheLeaseStoodIsLockedAgain) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    bool missed_a_commit;
    bool unwritten_rows;
  };
  const Case cases[] = {
      {"nothing missed", false, false},
      {"missed a commit", true, false},
      {"rows hold unwritten data", false, true},
      {"missed a commit, rows hold unwritten data", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    std::string data = Pattern(kRowBytes, 31);
    Write(front, 0, data, true);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    if (c.missed_a_commit) {
      cluster_.data().SetDeviceDown(4, false);
      const std::string patch = Pattern(kBlock, 32);
      Write(front, kBlock, patch, true);
      data.replace(kBlock, patch.size(), patch);
      cluster_.data().SetDeviceUp(4);
      ASSERT_LT(StoredEcState(3).commit_id(), StoredEcState(0).commit_id());
    }
    if (c.unwritten_rows) {
      const std::string patch = Pattern(kBlock, 34);
      Write(front, 2 * kBlock, patch);
      data.replace(2 * kBlock, patch.size(), patch);
    }

    // The renewal and the attempt to lock the stripe again at once are
    // refused; the answer to the second arrives within a few renewal
    // intervals, and after it nothing asks for the stripe's lock again.
    RefuseLocks({4});
    ASSERT_TRUE(testing_coded::WaitFor([&] {
      return lease->DebugStringLocked() == "0:L 1:L 2:L 3:X ";
    })) << lease->DebugStringLocked();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ("0:L 1:L 2:L 3:X ", lease->DebugStringLocked());
    ASSERT_TRUE(lease->HasValidLease());
    cluster_.data().ClearFaults();

    const std::string more = Pattern(kRowBytes, 33);
    ASSERT_NO_THROW(Write(front, kRowBytes, more, !c.unwritten_rows));
    data += more;
    EXPECT_EQ("0:L 1:L 2:L 3:L ", lease->DebugStringLocked());
    if (c.unwritten_rows) front->Sync();
    EXPECT_EQ(StoredData(0, 2 * kRowBytes), data);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    ExpectEveryStripeUpToDate(coded, commit_id);
    // The next case's segment takes the cluster's layout: no renewal of
    // this one may follow.
    front->Sync();
    lease->ReleaseLease();
  }
}

// Two stripes lose their locks (a restart of their data services forgot
// them) after a row's write-back and before its commit, while the lease
// stands; nothing asks for those locks again before the commit looks at
// the stripes, and the two left are too few to commit on. The commit asks
// for the lost locks again and commits, instead of failing with EIO
// "too many stripes are outdated" while the locks were there for the
// asking.
TEST_F(CodedStateTest, CommitShortOfStripesAsksForLostLocksAgain) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  FileSegment* front = Open("writer", true);
  CodedSegment* coded = Coded(front);
  EcLeaseHolder* lease = coded->ec_lease_holder();
  const std::string data = Pattern(kRowBytes, 61);
  Write(front, 0, data);
  ASSERT_TRUE(testing_coded::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  coded->WaitForAsyncFlushAndCommits();
  ASSERT_TRUE(coded->ec_state_holder()->NeedsCommit());

  RefuseLocks({3, 4});
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->DebugStringLocked() == "0:L 1:L 2:X 3:X ";
  })) << lease->DebugStringLocked();
  // The text shows a lock lost as soon as its renewal is refused; the
  // refusals end once both stripes are marked to be asked again.
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->AsksLockAgain(2) && lease->AsksLockAgain(3);
  })) << lease->DebugStringLocked();
  ASSERT_EQ("0:L 1:L 2:X 3:X ", lease->DebugStringLocked());
  ASSERT_TRUE(lease->HasValidLease());
  cluster_.data().ClearFaults();

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(front->Flush());
  ExpectEveryStripeUpToDate(coded, coded->ec_state_holder()->GetCurrentCommitId());
  ExpectParityMatches(0);
  EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row differs";
  front->Sync();
  lease->ReleaseLease();
}

// A direct read of a block whose stripe answers late, and then with an
// error, recovers the block from the other stripes; meanwhile those three
// lose their locks (a restart of their data services forgot them) and
// count as outdated, too many to recover from. They lost nothing but the
// locks: the reader, which holds the lease, asks for them again and reads,
// instead of failing with EIO "stripes reported unrecoverable errors".
// When their devices are still away, it waits for them, a few seconds at
// most, as a write-back would.
TEST_F(CodedStateTest, ReadShortOfStripesAfterLostLocksWaitsForThem) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    // How long the devices of the stripes that lost their locks stay away
    // after the late answer; 0: they answer all along.
    int64_t away_ms;
  };
  const Case cases[] = {
      {"locks lost", 0},
      {"locks lost, devices away for a while", 1500},
  };
  constexpr int64_t kLateAnswerMs = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    const std::string data = Pattern(kRowBytes, 63);
    Write(front, 0, data, true);
    ASSERT_TRUE(lease->HasValidLease());

    cluster::DataFault late;
    late.device = 1;
    late.method = "read";
    late.error = pbrpc::IO_ERROR;
    late.delay = std::chrono::milliseconds(kLateAnswerMs);
    late.count = 1;
    cluster_.data().AddFault(late);
    std::string got(kBlock, '\xee');
    std::optional<std::string> error;
    std::thread reader([&] {
      try {
        ReadResultCollector collector(kBlock, got.data());
        front->Read(Range(start_, kBlock), collector.GetView(), true, nullptr,
                    AccessPattern::kSequential, nullptr);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // The read is under way (stripe 0's answer is late) when the locks go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RefuseLocks({2, 3, 4});
    const bool lost = testing_coded::WaitFor([&] {
      return lease->DebugStringLocked() == "0:L 1:X 2:X 3:X " &&
             lease->AsksLockAgain(1) && lease->AsksLockAgain(2) &&
             lease->AsksLockAgain(3);
    });
    EXPECT_TRUE(lost) << lease->DebugStringLocked();
    if (c.away_ms > 0) {
      for (const int64_t device : {2, 3, 4}) {
        cluster_.data().SetDeviceDown(device, false);
      }
    }
    cluster_.data().ClearFaults();
    if (c.away_ms > 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(kLateAnswerMs + c.away_ms));
      for (const int64_t device : {2, 3, 4}) cluster_.data().SetDeviceUp(device);
    }
    reader.join();
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_TRUE(got == data.substr(0, kBlock)) << "read differs";
    front->Sync();
    lease->ReleaseLease();
  }
}

// The data services restart, and their locks go with them, while a
// writer loads the old content of a row it writes into part of. The
// stripes count as outdated then (another writer might have changed them)
// and nothing the row reads again makes them readable: the write has to
// lock them anew, instead of waiting for ever, and then goes through.
TEST_F(CodedStateTest, LeaseLostWhileARowLoadsIsNegotiatedAgain) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  std::string data = Pattern(kRowBytes, 41);
  FileSegment* first = Open("first", true);
  Write(first, 0, data, true);
  first->Sync();
  Coded(first)->ec_lease_holder()->ReleaseLease();
  // The second writer holds the lease and none of row 0's blocks.
  FileSegment* second = OpenExisting("second");
  const std::string tail = Pattern(kBlock, 42);
  Write(second, kRowBytes, tail, true);
  data += tail;
  EcLeaseHolder* lease = Coded(second)->ec_lease_holder();
  ASSERT_EQ("0:L 1:L 2:L 3:L ", lease->DebugStringLocked());

  // The row's first load fails on every stripe; the locks go while the
  // load waits for its next attempt.
  cluster::DataFault unreadable;
  unreadable.method = "read";
  unreadable.error = pbrpc::IO_ERROR;
  cluster_.data().AddFault(unreadable);
  const int64_t reads = cluster_.data().calls("read");

  const std::string patch = Pattern(100, 43);
  std::atomic<int64_t> written{-1};
  std::string failure;
  std::thread writer([&] {
    // Gives up after a few attempts instead of waiting for ever.
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, true);
    try {
      second->Write(Range(start_ + 1000, static_cast<int64_t>(patch.size())),
                    patch.data(), false, false,
                    [&written](int64_t n) { written.store(n); }, false,
                    std::nullopt, AccessPattern::kSequential);
    } catch (const PosixErrorException& e) {
      failure = "errno " + std::to_string(e.posix_errno()) + ": " + e.what();
    }
  });
  const bool all_read = testing_coded::WaitFor(
      [&] { return cluster_.data().calls("read") >= reads + kK + kM; });
  RefuseLocks({});
  // Outdated once the attempt to lock it again at once was refused too.
  EcStateHolder* state = Coded(second)->ec_state_holder();
  const bool all_lost = testing_coded::WaitFor([&] {
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      if (!state->IsStripeOutdated(stripe)) return false;
    }
    return true;
  });
  cluster_.data().ClearFaults();
  writer.join();
  ASSERT_TRUE(all_read);
  ASSERT_TRUE(all_lost) << state->ShortDebugStringLocked();
  ASSERT_EQ("", failure);
  ASSERT_EQ(static_cast<int64_t>(patch.size()), written.load());
  // Locked anew; not necessarily every stripe: the negotiation may have
  // run while the services still refused some locks, and those wait for
  // the next operation over the stripes to ask for them again (or for the
  // lease to be given back and taken anew).
  EXPECT_TRUE(lease->HasValidLease()) << lease->DebugStringLocked();
  data.replace(1000, patch.size(), patch);

  second->Sync();
  EXPECT_EQ(StoredData(0, data.size()), data);
  ExpectParityMatches(0);
  ExpectParityMatches(1);
}

// A write into part of a block whose data stripe is outdated loads the
// row from the others, and the parities' locks go while it waits for its
// next attempt (their devices were away past the locks' expiry): the lease
// stands on the data stripes, and no state read makes the parities
// readable again, only locking them anew. The load gave up with EIO after
// three attempts ("that reading the stripes' state again left behind");
// it asks for the locks again, and the write goes through.
TEST_F(CodedStateTest, ParitiesThatLostTheirLocksWhileARowLoadsAreLockedAgain) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  std::string data = Pattern(2 * kRowBytes, 44);
  FileSegment* first = Open("first", true);
  Write(first, 0, data, true);
  Coded(first)->ec_lease_holder()->ReleaseLease();
  // The writer holds none of row 0's blocks.
  FileSegment* writer = OpenExisting("writer");
  CodedSegment* coded = Coded(writer);
  // Data stripe 0 misses a write of row 1 and its commit.
  cluster_.data().SetDeviceDown(1, false);
  const std::string missed = Pattern(kBlock, 45);
  Write(writer, kRowBytes, missed, true);
  data.replace(kRowBytes, missed.size(), missed);
  cluster_.data().SetDeviceUp(1);
  ASSERT_STREQ("OUTDATED", Health(coded, 0));
  EcLeaseHolder* lease = coded->ec_lease_holder();

  // The row's first load fails on the parities too.
  for (const int64_t device : {kK + 1, kK + 2}) {
    cluster::DataFault unreadable;
    unreadable.device = device;
    unreadable.method = "read";
    unreadable.error = pbrpc::IO_ERROR;
    cluster_.data().AddFault(unreadable);
  }
  const int64_t reads = cluster_.data().calls("read");
  const std::string patch = Pattern(100, 46);
  std::string failure;
  std::thread partial([&] {
    try {
      Write(writer, 1000, patch, true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const bool parities_read = testing_coded::WaitFor(
      [&] { return cluster_.data().calls("read") >= reads + kM; });
  RefuseLocks({kK + 1, kK + 2});
  const bool lost = testing_coded::WaitFor(
      [&] { return lease->AsksLockAgain(kK) && lease->AsksLockAgain(kK + 1); });
  cluster_.data().ClearFaults();
  partial.join();
  ASSERT_TRUE(parities_read);
  ASSERT_TRUE(lost) << lease->DebugStringLocked();
  EXPECT_EQ("", failure);
  data.replace(1000, patch.size(), patch);

  EXPECT_NO_THROW(writer->Sync());
  EXPECT_EQ(data, Read(writer, 0, data.size()));
  lease->ReleaseLease();
  // Stripe 0 still lags: a reader decodes its blocks through the parities.
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_EQ(data, Read(reader, 0, data.size()));
}

// A data service forgot the writer's locks (it restarted) while the
// write-back of a direct write was in flight: every stripe is declared lost
// and marked outdated, those the write-back had written already included,
// so the write-back no longer counts them. Once the service answers again
// the stripes are locked again and, holding what the writer recorded,
// count once more: the write ends well instead of failing for good, and
// the segment stays writable. Also when the restarted services do not
// answer yet when the write-back's pass has ended, so that none of the
// stripes that took it counts so far: the write-back waits and asks
// again (it failed with EIO "too many stripes lost").
TEST_F(CodedStateTest, WriteBackInFlightWhenEveryLockIsLostFinishes) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    bool answers_after_the_pass;
  };
  const Case cases[] = {{"services answer again during the pass", false},
                        {"services answer again after the pass", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(c.name);
    std::string data = Pattern(kRowBytes, 41);
    Write(front, 0, data, true);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();

    // The first stripe answers the next write-back late; while its answer
    // is awaited (the parity stripes' writes have arrived), every lock is
    // declared lost.
    cluster::DataFault slow;
    slow.device = 1;
    slow.method = "write";
    slow.count = 1;
    slow.delay = std::chrono::milliseconds(1500);
    cluster_.data().AddFault(slow);
    const int64_t writes_before = cluster_.data().calls("write");
    const std::string more = Pattern(kRowBytes, 42);
    std::optional<std::string> failure;
    std::thread writer([&] {
      try {
        Write(front, kRowBytes, more, true);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    ASSERT_TRUE(testing_coded::WaitFor([&] {
      return cluster_.data().calls("write") >= writes_before + kM + 1;
    }));
    // After the pass the write-back asks every stripe for its lock and
    // state again.
    std::optional<int64_t> asked_before;
    const bool all_lost = LoseEveryLock(lease, [&] {
      if (!c.answers_after_the_pass) return true;
      if (!asked_before) asked_before = cluster_.data().calls("getFileSize");
      return cluster_.data().calls("getFileSize") >= *asked_before + kK + kM;
    });
    writer.join();
    ASSERT_TRUE(all_lost) << lease->DebugStringLocked();
    ASSERT_EQ(std::nullopt, failure);

    data += more;
    EXPECT_EQ("0:L 1:L 2:L 3:L ", lease->DebugStringLocked());
    EXPECT_TRUE(Read(front, 0, 2 * kRowBytes) == data) << "read rows differ";
    EXPECT_TRUE(StoredData(0, 2 * kRowBytes) == data) << "stored rows differ";
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    ExpectEveryStripeUpToDate(coded, commit_id);
    const std::string last = Pattern(kRowBytes, 43);
    ASSERT_NO_THROW(Write(front, 2 * kRowBytes, last, true));
    data += last;
    EXPECT_TRUE(StoredData(0, 3 * kRowBytes) == data) << "stored rows differ";
    front->Sync();
    lease->ReleaseLease();
  }
}

// A sync write waits for room while the only open row holds unwritten
// data, and the data services restart meanwhile: every lock is lost, so
// the write-back that the writer triggers must take the lease anew before
// it writes, and the restarted services do not answer for a while. While
// the lease asks the lost locks again the write-back may still succeed:
// the writer keeps waiting for it (it failed with EIO "too many stripes are
// outdated to write its open rows back" at its first look, when the
// write-back was still negotiating), and once the services answer both
// rows go out.
TEST_F(CodedStateTest, WriterWaitingForRoomWaitsWhileTheWriteBackTakesTheLeaseAnew) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  FileSegment* front = Open("writer", true);
  const std::string dirty = Pattern(kRowBytes - kBlock, 51);
  Write(front, 0, dirty);
  CodedSegment* coded = Coded(front);
  EcLeaseHolder* lease = coded->ec_lease_holder();

  // The writer takes its lease reference and is held before it looks for
  // a row until every lock is lost: a write that comes later negotiates
  // the lease itself before it waits for a row.
  MutexLock parked(coded->coding_row_manager()->read_references_mutex());
  const std::string synced = Pattern(kBlock, 52);
  std::atomic<bool> done{false};
  std::optional<std::string> failure;
  std::thread writer([&] {
    try {
      Write(front, kRowBytes, synced, /*sync=*/true);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done.store(true);
  });
  ASSERT_TRUE(testing_coded::WaitFor([&] { return lease->GetUnusedTimeMs() == 0; }))
      << "the writer took no lease reference";
  // Released once every lock is lost; the services answer again after the
  // writer has looked at the rows three times (every 500 ms), or failed,
  // and then while the write-back's negotiation pauses between rounds: a
  // round that the services' return met half way took some stripes'
  // refusals (unknown, then) with the others' locks, and those stripes
  // rightly missed the write.
  std::optional<std::chrono::steady_clock::time_point> released;
  const bool all_lost = LoseEveryLock(lease, [&] {
    if (!released) {
      parked.Unlock();
      released = std::chrono::steady_clock::now();
    }
    return done.load() ||
           (std::chrono::steady_clock::now() - *released > std::chrono::milliseconds(1600) &&
            GetEcMetrics().waiting_for_devices.Get() > 0);
  });
  if (parked.is_locked()) parked.Unlock();
  writer.join();
  ASSERT_TRUE(all_lost) << lease->DebugStringLocked();
  ASSERT_EQ(std::nullopt, failure);

  EXPECT_EQ("0:L 1:L 2:L 3:L ", lease->DebugStringLocked());
  EXPECT_TRUE(StoredData(0, kRowBytes - kBlock) == dirty) << "first row differs";
  EXPECT_TRUE(StoredData(kRowBytes, kBlock) == synced) << "second row differs";
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  ExpectEveryStripeUpToDate(coded, coded->ec_state_holder()->GetCurrentCommitId());
}

// A writer holds unwritten bytes in a row whose other blocks it holds
// clean, read before, when the data services restart and forget its locks.
// Another client then writes one of those blocks, of the same block row or
// of another, and syncs. The first's write-back finds the row changed: its
// own bytes go out beside the other's block, not beside its older copy of
// it, and the parity codes what the stripes hold. The first learns of the
// lost locks from the data services' refusals alone (its renewals come
// far later), and none is taken back without the stripe's state.
TEST_F(CodedStateTest, WriteBackAfterAnotherWriterKeepsTheOthersBlockOfTheRow) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "60000");
  struct Case {
    const char* name;
    int64_t theirs_at;  // block 1: data stripe 1, block 3: its next block row
  };
  const Case cases[] = {{"same block row", kBlock + 10}, {"another block row", 3 * kBlock + 10}};
  uint32_t seed = 61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* first = OpenCaseSegment(std::string("first ") + c.name);
    std::string data = Pattern(kRowBytes, ++seed);
    Write(first, 0, data, true);
    ASSERT_TRUE(Read(first, 0, kRowBytes) == data);
    const std::string mine = Pattern(100, ++seed);
    Write(first, 10, mine);
    data.replace(10, mine.size(), mine);
    cluster_.data().Crash();

    FileSegment* second = OpenExistingAsOtherClient(std::string("second ") + c.name);
    const std::string theirs = Pattern(100, ++seed);
    Write(second, c.theirs_at, theirs, true);
    data.replace(c.theirs_at, theirs.size(), theirs);
    second->Sync();

    first->Sync();
    const std::string stored = StoredData(0, kRowBytes);
    EXPECT_TRUE(stored.substr(10, mine.size()) == mine) << "the first's bytes are lost";
    EXPECT_TRUE(stored.substr(c.theirs_at, theirs.size()) == theirs)
        << "the other's bytes are lost";
    EXPECT_TRUE(stored == data) << "stored row differs";
    ExpectParityMatches(0);
    EXPECT_TRUE(Read(OpenExisting(std::string("reader ") + c.name, false), 0, kRowBytes) ==
                data)
        << "a reader reads another row";
    Coded(first)->ec_lease_holder()->ReleaseLease();
  }
}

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
TEST_F(CodedStateEveryStripeTest, StripeLockedAgainBehindIsCaughtUpUnderTheStandingLease) {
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
    EcLeaseReference held = coded->EnsureWriteableLocked();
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
          front->Sync();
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
    ASSERT_TRUE(all_lost) << lease->DebugStringLocked();

    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    EXPECT_GT(commit_id, before);
    ExpectEveryStripeUpToDate(coded, commit_id);
    EXPECT_FALSE(lease->HoldsLeaseWithLostLocks()) << lease->DebugStringLocked();
    EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row differs";
    ExpectParityMatches(0);
    EXPECT_TRUE(Read(front, 0, kRowBytes) == data) << "the writer reads another row";
    // A reader would wait for the second stripe for ever.
    ASSERT_FALSE(HasFailure());
    // The caught-up stripe serves a reader in place of the second one.
    cluster_.data().SetDeviceDown(2, false);
    FileSegment* reader = OpenExisting(std::string("reader of ") + c.name);
    EXPECT_TRUE(Read(reader, 0, kRowBytes) == data) << "a reader reads another row";
    cluster_.data().SetDeviceUp(2);
    { EcLeaseReference drop(std::move(held)); }
    front->Sync();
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
TEST_F(CodedStateEveryStripeTest, StripeAwayAtTheNextTurnIsNotTakenAsItWasHeld) {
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
      first->Flush();
    } else {
      coded->UpdateEcState();
    }
    FileSegment* second = OpenExisting(std::string("second ") + c.name);
    const std::string more = Pattern(kRowBytes, 92);
    Write(second, static_cast<int64_t>(data.size()), more, true);
    second->Flush();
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
    testing_coded::WaitFor([&] {
      return cluster_.data().calls("write") > writes_before ||
             coded->ec_lease_holder()->HasLease();
    });
    cluster_.data().SetDeviceUp(kK + 1);
    writer.join();

    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    const int64_t size = static_cast<int64_t>(data.size());
    EXPECT_TRUE(StoredData(0, size) == data) << "stored rows differ";
    first->Sync();
    ExpectEveryStripeUpToDate(coded, coded->ec_state_holder()->GetCurrentCommitId());
    ExpectParityMatches();
    // The parity serves a reader in place of a data stripe.
    cluster_.data().SetDeviceDown(1, false);
    EXPECT_TRUE(Read(OpenExisting(std::string("reader ") + c.name, false), 0, size) == data)
        << "a reader reads other rows";
    cluster_.data().SetDeviceUp(1);
    // The next case's segment takes the cluster's layout: no renewal of
    // this one may follow.
    first->Flush();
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
    front->Sync();
    CodedSegment* coded = this->Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    EcLeaseReference held = coded->EnsureWriteableLocked();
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
    for (const int64_t at : {int64_t{100}, int64_t{(kK - 1) * Shape::kBlock + 7}}) {
      this->Write(front, at, patch);
      data.replace(at, patch.size(), patch);
    }
    std::optional<std::string> failure;
    std::thread syncer([&] {
      try {
        front->Sync();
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
    ASSERT_TRUE(all_lost) << lease->DebugStringLocked();

    EXPECT_FALSE(failure.has_value()) << "failed: " << failure.value_or("");
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    this->ExpectEveryStripeUpToDate(coded, commit_id);
    EXPECT_TRUE(this->StoredData(0, kRowBytes) == data) << "stored row differs";
    this->ExpectParityMatches(0);
    EXPECT_TRUE(this->Read(front, 0, kRowBytes) == data) << "the writer reads another row";
    // The stripes that lagged serve a reader in place of others.
    std::vector<int> away;
    for (int stripe = 1; stripe < kK + kM && static_cast<int>(away.size()) < kM;
         ++stripe) {
      if (!lags(stripe)) away.push_back(stripe);
    }
    for (const int stripe : away) this->cluster_.data().SetDeviceDown(stripe + 1, false);
    FileSegment* reader = this->OpenExisting("reader");
    EXPECT_TRUE(this->Read(reader, 0, kRowBytes) == data) << "a reader reads another row";
    for (const int stripe : away) this->cluster_.data().SetDeviceUp(stripe + 1);
    { EcLeaseReference drop(std::move(held)); }
    lease->ReleaseLease();
  }
};
using LagShapes = ::testing::Types<testing_coded::SmallCodedSegmentFixture<2, 1>,
                                   testing_coded::SmallCodedSegmentFixture<4, 2>>;
TYPED_TEST_SUITE(CodedLagUnderUnwrittenRowTest, LagShapes);

// As many stripes as there are parity stripes: a data stripe and, with two
// parity stripes, a parity stripe.
TYPED_TEST(CodedLagUnderUnwrittenRowTest, SyncWritesTheRowToTheLaggingStripesAndCommits) {
  std::vector<int> lagging = {0};
  for (int p = 0; p + 1 < TypeParam::kM; ++p) lagging.push_back(TypeParam::kK + p);
  this->SyncWritesTheRowToTheLaggingStripes(lagging);
}

// More stripes than there are parity stripes (all but one are refused),
// as when a restart of the data services took a write-back in flight from
// all of them but one: too few stripes are current to read from, yet the
// row is whole in this client's copy.
TYPED_TEST(CodedLagUnderUnwrittenRowTest, AllStripesButOneLagAndTheSyncStillCommits) {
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
TEST_F(CodedStateEveryStripeTest, SyncAfterALockTakenBackDoesNotVouchForAWriteBackTheStripeLost) {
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
    front->Sync();
    std::optional<EcLeaseReference> held(coded->EnsureWriteableLocked());
    Write(front, kRowBytes, second);
    ASSERT_TRUE(testing_coded::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    cluster_.data().store(2)->SyncAll();
    cluster_.data().store(kK + 1)->SyncAll();
    const int64_t asked = LocksTaken(1);
    cluster_.data().store(1)->LoseUnsyncedWrites();
    ASSERT_TRUE(testing_coded::WaitFor([&] {
      return LocksTaken(1) > asked && lease->DebugStringLocked() == "0:L 1:L 2:L ";
    })) << lease->DebugStringLocked();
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
      front->Sync();
    } catch (const PosixErrorException& e) {
      synced_ok = false;
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    }
    held.reset();
    auto check = [&](const std::string& what, const std::string& read) {
      EXPECT_TRUE(read.substr(0, kRowBytes) == synced) << what << ": row 0 differs";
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
    check("a new reader", Read(OpenExisting(std::string("reader ") + c.name, false), 0, size));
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
TEST_F(CodedStateEveryStripeTest, SyncUnderWayWhenAStripeRestartsOverAWriteBackDoesNotVouchForIt) {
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
    front->Sync();
    std::optional<EcLeaseReference> held(coded->EnsureWriteableLocked());
    Write(front, kRowBytes, second);
    ASSERT_TRUE(testing_coded::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    cluster_.data().store(2)->SyncAll();
    cluster_.data().store(kK + 1)->SyncAll();
    held.reset();

    auto asked_of_device_1 = [this] {
      int64_t count = 0;
      for (const cluster::RecordedRequest& r : cluster_.data().recorded_requests()) {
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
    // The sync's next attempt may take the lock back before or after the
    // stripe answers again; the outcome must not depend on it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    testing_coded::WaitFor([&] {
      return LocksTaken(1) > reacquired || std::chrono::steady_clock::now() > give_up;
    });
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
      EXPECT_TRUE(read.substr(0, kRowBytes) == synced) << what << ": row 0 differs";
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
          Read(OpenExisting(std::string("decoding reader ") + c.name, false), 0, size));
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
  front->Sync();
  CodedSegment* coded = Coded(front);
  EcLeaseReference held = coded->EnsureWriteableLocked();

  cluster::DataFault refuse;
  refuse.device = 2;
  refuse.method = "getFileSize";
  refuse.error = pbrpc::IO_ERROR;
  refuse.count = 1;
  cluster_.data().AddFault(refuse);
  const int64_t asked_before = cluster_.data().calls("getFileSize");
  coded->RereadStripeStateLocked();
  EXPECT_EQ(asked_before + kK + kM + 1, cluster_.data().calls("getFileSize"));
  for (int stripe = 0; stripe < kK + kM; ++stripe) {
    EXPECT_STREQ("up to date", Health(coded, stripe)) << "stripe " << stripe;
  }

  const std::string more = Pattern(kRowBytes, 72);
  ASSERT_NO_THROW(Write(front, kRowBytes, more));
  { EcLeaseReference drop(std::move(held)); }
  ASSERT_NO_THROW(front->Sync());
  EXPECT_TRUE(StoredData(0, 2 * kRowBytes) == data + more) << "stored rows differ";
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
TEST_F(CodedStateEveryStripeTest, WriterWaitingForRoomFailsWhenTheWriteBackGivesUp) {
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
  EXPECT_EQ(std::vector<int64_t>{0}, coded->coding_row_manager()->GetDirtyRows())
      << "the row that could not be written back lost its data";

  ASSERT_NO_THROW(front->Flush());
  EXPECT_TRUE(StoredData(0, kRowBytes - kBlock) == dirty) << "stored row differs";
  ExpectParityMatches(0);
  coded->ec_lease_holder()->ReleaseLease();
  FileSegment* other = OpenExistingAsOtherClient("other");
  EXPECT_TRUE(Read(other, 0, kRowBytes - kBlock) == dirty) << "the other client reads otherwise";
}

// As above, but the stripe refuses one write for good (another writer's
// change, as it claims), so the background write-back that the writer
// waits for finds it outdated, and every write-back needs it. The
// write-back brings the stripe up to the row from this client's copy, and
// the writer's own write-back and commit catch it up under the standing
// lease: the synchronous write succeeds, where it failed with EIO "a
// write-back of its open rows failed", and a second client reads both
// rows.
TEST_F(CodedStateEveryStripeTest, WriterWaitingForRoomCatchesUpAStripeTheWriteBackMissed) {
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
      BackgroundWritebackGate::Closed closed(coded->background_writebacks());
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
    ASSERT_NO_THROW(front->Flush());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    coded->ec_lease_holder()->ReleaseLease();
    FileSegment* other = OpenExistingAsOtherClient(std::string("other ") + c.name);
    EXPECT_TRUE(Read(other, 0, kRowBytes) == dirty) << "the other client reads otherwise";
    EXPECT_TRUE(Read(other, kRowBytes, kBlock) == synced) << "the other client reads otherwise";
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
TEST_F(CodedStateEveryStripeTest, StripesThatLostWriteBacksAndLocksOneAfterTheOtherAreRestored) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  FileSegment* front = Open("writer", true);
  CodedSegment* coded = Coded(front);
  EcLeaseHolder* lease = coded->ec_lease_holder();
  const std::string synced = Pattern(2 * kRowBytes, 111);
  Write(front, 0, synced);
  front->Sync();
  EcLeaseReference held = coded->EnsureWriteableLocked();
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
      << lease->DebugStringLocked();
  EXPECT_STRNE("up to date", Health(coded, kK));

  write_back(kRowBytes, second);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(kK + 1)->SyncAll();
  // A row holding unwritten data, kept from the background passes: the
  // flush below writes it back first and is the first to catch up.
  const std::string third = Pattern(kRowBytes, 115);
  std::optional<BackgroundWritebackGate::Closed> closed;
  closed.emplace(coded->background_writebacks());
  Write(front, 2 * kRowBytes, third);
  cluster_.data().store(2)->LoseUnsyncedWrites();
  RefuseLocks({1, 2}, true);
  // The text shows a lock lost as soon as its renewal is refused; the
  // refusals stand until both stripes are counted lost.
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->AsksLockAgain(0) && lease->AsksLockAgain(1);
  })) << lease->DebugStringLocked();
  ASSERT_EQ("0:X 1:X 2:L ", lease->DebugStringLocked());
  cluster_.data().ClearFaults();
  // A refusal still on its way may count a stripe lost once more.
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    lease->RelockLostStripes();
    return lease->DebugStringLocked() == "0:L 1:L 2:L ";
  })) << lease->DebugStringLocked();
  ASSERT_EQ(std::vector<int>{1}, lease->GetRelockedStripesThatLag());

  const std::string patch = Pattern(kBlock, 114);
  std::optional<std::string> failure;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    try {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      front->Flush();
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
    front->Sync();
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
    if (rows[kRowBytes + y] != second[y] && rows[kRowBytes + y] != synced[kRowBytes + y]) {
      ADD_FAILURE() << "row 1 byte " << y << " was never written";
      break;
    }
  }
  EXPECT_TRUE(Read(front, 2 * kRowBytes, kRowBytes) == third) << "row 2 differs";
  EXPECT_TRUE(StoredData(0, 3 * kRowBytes) == rows + third) << "stored rows differ";
  // The restored parity serves a reader in place of either data stripe.
  for (const int device : {1, 2}) {
    SCOPED_TRACE("device " + std::to_string(device) + " away");
    cluster_.data().SetDeviceDown(device, false);
    FileSegment* reader =
        OpenExisting("reader without device " + std::to_string(device), false);
    EXPECT_TRUE(Read(reader, 0, 3 * kRowBytes) == rows + third) << "a reader reads other rows";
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
// reads their state again row by row and restores the segment from them. A read of that restore that fails once is a pause
// like any other: the flush failed with EIO over it, although the state
// read again restored the segment at once.
TEST_F(CodedStateEveryStripeTest, RestoreOfStripesLockedAgainBehindMeetsAFailedReadOnce) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    bool read_fails_once;
  };
  const Case cases[] = {{"every read answers", false}, {"one read fails", true}};
  uint32_t seed = 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* front = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    const std::string synced = Pattern(2 * kRowBytes, ++seed);
    Write(front, 0, synced);
    front->Sync();
    EcLeaseReference held = coded->EnsureWriteableLocked();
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
    std::optional<BackgroundWritebackGate::Closed> closed;
    closed.emplace(coded->background_writebacks());
    Write(front, 2 * kRowBytes, third);
    cluster_.data().Crash();
    ASSERT_TRUE(testing_coded::WaitFor([&] { return lease->AllLocksLost(); }))
        << lease->DebugStringLocked();
    ASSERT_TRUE(testing_coded::WaitFor([&] {
      lease->RelockLostStripes();
      return lease->DebugStringLocked() == "0:L 1:L 2:L ";
    })) << lease->DebugStringLocked();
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
        front->Flush();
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
      front->Sync();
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
      if (rows[kRowBytes + y] != second[y] && rows[kRowBytes + y] != synced[kRowBytes + y]) {
        ADD_FAILURE() << "row 1 byte " << y << " was never written";
        break;
      }
    }
    EXPECT_TRUE(rows.substr(2 * kRowBytes) == third) << "row 2 differs";
    EXPECT_TRUE(StoredData(0, 3 * kRowBytes) == rows) << "stored rows differ";
    lease->ReleaseLease();
  }
}

// The maintenance call through the file's segment: the lagging parity is
// recomputed from the rows it missed and committed, the lease goes back,
// and the parity then serves readers in place of a data stripe. A stripe
// named or not, the result is the same.
TEST_F(CodedStateTest, CatchUpBringsALaggingStripeBackForReaders) {
  struct Case {
    const char* name;
    std::vector<int> stripes;
  };
  const Case cases[] = {
      {"the lagging stripe named", {3}},
      {"every lagging stripe", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(n * kLength);
    const std::string first = Pattern(kRowBytes, 40 + n);
    const std::string second = Pattern(kRowBytes / 2 + 300, 50 + n);
    FileSegment* writer = Open("writer" + std::to_string(n), true);
    Write(writer, 0, first);
    writer->Sync();
    // The last parity stripe misses the second row and its commit.
    cluster_.data().SetDeviceDown(kK + kM, false);
    Write(writer, kRowBytes, second);
    writer->Sync();
    cluster_.data().SetDeviceUp(kK + kM);
    const int64_t commit_id = StoredEcState(0).commit_id();
    ASSERT_GT(commit_id, StoredEcState(3).commit_id());

    FileSegment* next = OpenExisting("next" + std::to_string(n));
    CodedSegment* coded = Coded(next);
    coded->UpdateEcState();
    ASSERT_STRNE("up to date", Health(coded, 3));
    const int64_t caught_up = GetCodedMetrics().catchedup_segments.Get();
    next->CatchUp(c.stripes);
    EXPECT_EQ(caught_up + 1, GetCodedMetrics().catchedup_segments.Get());
    EXPECT_FALSE(coded->ec_lease_holder()->HasValidLease());
    ExpectEveryStripeUpToDate(coded, commit_id);
    ExpectParityMatches(1);

    // Stripe 3 with one data stripe serves both rows, for a client that
    // knows only what the services say now.
    cluster_.data().SetDeviceDown(1, false);
    cluster_.data().SetDeviceDown(kK + 1, false);
    FileSegment* reader = OpenExisting("reader" + std::to_string(n), false);
    EXPECT_EQ(first + second, Read(reader, 0, kRowBytes + second.size()));
    cluster_.data().SetDeviceUp(1);
    cluster_.data().SetDeviceUp(kK + 1);
    ++n;
  }
}

// A stripe missed a commit of row 0, and the writer then wrote into that
// row without writing it back. A catch-up that comes now, by maintenance
// or by the new lease the writer takes after losing every lock, must not
// rebuild the stripe from a cache that holds the unwritten bytes (nor end
// the process over the row's parity that does not code them yet): it waits
// for the write-back, and the write goes on. Once the row is written back
// the stripe catches up to what the others store.
TEST_F(CodedStateTest, CatchUpOfARowHoldingUnwrittenDataWaitsForItsWriteBack) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    bool new_lease;
  };
  const Case cases[] = {
      {"maintenance catch-up", false},
      {"new lease after every lock was lost", true},
  };
  int64_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(start);
    start += kLength;
    FileSegment* front = Open(c.name, true);
    CodedSegment* coded = Coded(front);
    std::string data = Pattern(kRowBytes, 61);
    Write(front, 0, data, true);
    cluster_.data().SetDeviceDown(kK + kM, false);
    const std::string missed = Pattern(kBlock, 62);
    Write(front, kBlock, missed, true);
    data.replace(kBlock, missed.size(), missed);
    cluster_.data().SetDeviceUp(kK + kM);
    ASSERT_STREQ("OUTDATED", Health(coded, kK + kM - 1));
    // Part of a block: the write loads the row and leaves it dirty.
    const std::string unwritten = Pattern(100, 63);
    Write(front, 2 * kBlock + 10, unwritten);
    data.replace(2 * kBlock + 10, unwritten.size(), unwritten);

    if (c.new_lease) {
      EcLeaseHolder* lease = coded->ec_lease_holder();
      ASSERT_TRUE(LoseEveryLock(lease)) << lease->DebugStringLocked();
      const std::string more = Pattern(kBlock, 64);
      ASSERT_NO_THROW(Write(front, kRowBytes, more));
      data += more;
    } else {
      try {
        front->CatchUp({});
        ADD_FAILURE() << "catch-up over unwritten data succeeded";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EAGAIN, e.posix_errno()) << e.what();
      }
    }
    EXPECT_STREQ("OUTDATED", Health(coded, kK + kM - 1));

    front->Sync();
    EXPECT_EQ(StoredData(0, data.size()), data);
    ASSERT_NO_THROW(front->CatchUp({}));
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    ExpectEveryStripeUpToDate(coded, commit_id);
    ExpectParityMatches(0);
    if (c.new_lease) ExpectParityMatches(1);
    front->Sync();
    coded->ec_lease_holder()->ReleaseLease();
  }
}

// The writer's write-back of row 0 missed a stripe and no commit followed;
// the writer then wrote into row 0 again without writing it back, and lost
// every lock. The new lease its next write takes finds stripes written
// back under the segment's commit and restores the segment: the stripe
// that missed the write-back must not be rebuilt from a cache that holds
// the unwritten bytes, for it would go back under the commit id the others
// store while not coding what they store (a crash before the row's own
// write-back would leave it so). Once the write is done, the stored row is
// consistent and holds the writes.
TEST_F(CodedStateTest, RestoreAtANewLeaseKeepsOffUnwrittenData) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  struct Case {
    const char* name;
    int missed;              // the stripe that missed the write-back
    int64_t unwritten_at;    // in a block of the other data stripe
  };
  const Case cases[] = {
      {"a parity stripe missed it", kK + kM - 1, 2 * kBlock + 10},
      {"a data stripe missed it", 0, kBlock + 10},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(n * kLength);
    FileSegment* front = Open("writer" + std::to_string(n), true);
    CodedSegment* coded = Coded(front);
    EcLeaseHolder* lease = coded->ec_lease_holder();
    cluster_.data().SetDeviceDown(c.missed + 1, false);
    std::string data = Pattern(kRowBytes, 71 + n);
    Write(front, 0, data);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    cluster_.data().SetDeviceUp(c.missed + 1);
    ASSERT_TRUE(StoredEcState(1).dirty());
    ASSERT_EQ(0, StoredEcState(c.missed).object_commit_ids_size());
    // Part of a block: the row stays dirty in the cache.
    const std::string unwritten = Pattern(100, 81 + n);
    Write(front, c.unwritten_at, unwritten);
    data.replace(c.unwritten_at, unwritten.size(), unwritten);
    ASSERT_TRUE(LoseEveryLock(lease)) << lease->DebugStringLocked();

    const int64_t restored_before = GetCodedMetrics().restored_segments.Get();
    const std::string more = Pattern(kBlock, 91 + n);
    ASSERT_NO_THROW(Write(front, kRowBytes, more));
    EXPECT_EQ(restored_before + 1, GetCodedMetrics().restored_segments.Get());
    EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row 0 differs";
    ExpectParityMatches(0);
    data += more;

    front->Sync();
    EXPECT_TRUE(StoredData(0, data.size()) == data) << "stored rows differ";
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    ExpectEveryStripeUpToDate(coded, commit_id);
    EXPECT_TRUE(Read(OpenExisting("reader" + std::to_string(n), false), 0,
                     data.size()) == data)
        << "read differs";
    lease->ReleaseLease();
    ++n;
  }
}

TEST_F(CodedStateTest, RowsOfAWriterThatNeverCommittedAreRestored) {
  // A writer wrote a whole row back and went away before any commit; the
  // metadata service never heard of the new size.
  const std::string data = Pattern(kRowBytes, 8);
  FileSegment* writer = Open("writer", true);
  writer->Write(Range(0, kRowBytes), data.data(), false, false, nullptr, false,
                std::nullopt, AccessPattern::kSequential);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  ASSERT_EQ(0, StoredEcState(0).commit_id());
  ASSERT_TRUE(StoredEcState(0).dirty());
  Coded(writer)->ec_lease_holder()->ReleaseLease();

  const int64_t restored_before = GetCodedMetrics().restored_segments.Get();
  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  { EcLeaseReference lease = coded->EnsureWriteableLocked(); }
  EXPECT_EQ(restored_before + 1, GetCodedMetrics().restored_segments.Get());
  const int64_t commit_id = StoredEcState(0).commit_id();
  EXPECT_GE(commit_id, 1);
  ExpectEveryStripeUpToDate(coded, commit_id);
  // The stripes' data sets the size: the row reads back.
  EXPECT_EQ(kRowBytes, coded->GetSegmentDataSize());
  EXPECT_EQ(data, Read(next, 0, kRowBytes));
}

// A writer's commit reached data stripe 0 alone before the writer went
// away: data stripe 1 and parity stripe 2 hold the same write-back of row
// 0 but stand at the commit before, and parity stripe 3, whose device was
// down during the write, still holds the row's first write. Three stripes
// hold the committed write, more than k: the next writer rebuilds the
// stripe that missed it from them, instead of giving the file up because
// that stripe's older blocks do not decode along with them.
TEST_F(CodedStateTest, CommitThatReachedOneStripeKeepsTheWriteItCovers) {
  const std::string first = Pattern(kRowBytes, 40);
  const std::string second = Pattern(kRowBytes, 41);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, first);
  writer->Sync();
  const int64_t first_commit = StoredEcState(0).commit_id();
  cluster_.data().SetDeviceDown(kK + kM, false);
  Write(writer, 0, second);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  const int64_t second_commit = StoredEcState(0).object_commit_ids(0);
  ASSERT_GT(second_commit, first_commit);
  ASSERT_EQ(second_commit, StoredEcState(1).object_commit_ids(0));
  ASSERT_EQ(second_commit, StoredEcState(2).object_commit_ids(0));
  ASSERT_GT(second_commit, StoredEcState(3).object_commit_ids(0));

  CommitStripeAlone(0, second_commit);
  cluster_.data().SetDeviceUp(kK + kM);
  ASSERT_EQ(first_commit, StoredEcState(1).commit_id());

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  ASSERT_NO_THROW({ EcLeaseReference lease = coded->EnsureWriteableLocked(); });
  ExpectEveryStripeUpToDate(coded, second_commit);
  ExpectParityMatches(0);
  EXPECT_EQ(second, Read(next, 0, kRowBytes));
}

// Data stripe 1 was away while a truncation took rows 1 and 2 from the
// other stripes; the file then grew again, row 1 a hole. The writer's last
// commit reached data stripe 0 alone, so it is the only current stripe,
// fewer than k. Every current stripe holds nothing of row 1, stripe 1
// still holds its bytes from before the truncation. No k stripes agreed
// on the row, the restore skipped it and its commit made stripe 1 healthy:
// a reader got the truncated bytes where the hole's zeros belong. Too few
// stripes hold the hole to decode it from; the restore writes the zeros.
TEST_F(CodedStateTest, RestoreWithFewerThanKCurrentStripesPutsAHoleBackToZeros) {
  const std::string old = Pattern(3 * kRowBytes, 42);
  const std::string grown = Pattern(kRowBytes, 43);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, old);
  writer->Sync();

  cluster_.data().SetDeviceDown(2, false);
  metadata_size_.store(start_ + kRowBytes);
  metadata_epoch_.store(1);
  ASSERT_NO_THROW(writer->Truncate(start_ + kRowBytes, 1));
  Write(writer, 2 * kRowBytes, grown);
  writer->Sync();
  ASSERT_STREQ("OUTDATED", Health(Coded(writer), 1));
  ASSERT_EQ(0, StoredEcState(0).object_commit_ids(1));
  ASSERT_GT(StoredEcState(1).object_commit_ids(1), 0);
  Coded(writer)->ec_lease_holder()->ReleaseLease();

  CommitStripeAlone(0);
  cluster_.data().SetDeviceUp(2);
  ASSERT_GT(StoredEcState(0).commit_id(), StoredEcState(2).commit_id());

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  ASSERT_NO_THROW({ EcLeaseReference lease = coded->EnsureWriteableLocked(); });
  ExpectEveryStripeUpToDate(coded);
  const std::string hole(kRowBytes, '\0');
  const std::string expected = old.substr(0, kRowBytes) + hole + grown;
  EXPECT_EQ(expected, Read(next, 0, 3 * kRowBytes));
  for (int64_t row = 0; row < 3; ++row) ExpectParityMatches(row);

  // Data stripe 0 decoded through the restored stripes holds zeros too.
  cluster_.data().SetDeviceDown(1, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_EQ(expected, Read(reader, 0, 3 * kRowBytes));
  cluster_.data().SetDeviceUp(1);
}

// A truncation inside data stripe 0's part of row 0 leaves data stripe 1
// without an object of the row, and the file grows again past it. The
// last commit then reaches data stripe 1 alone (the others met objects
// they lost elsewhere), the only current stripe, fewer than k. That it
// holds no object of row 0 does not make the row a hole: the three
// stripes behind hold the row's committed write-back. Taken for a hole,
// the restore wrote zeros over the synced bytes of data stripe 0.
TEST_F(CodedStateTest, RestoreKeepsARowThatTheCurrentDataStripeHoldsNothingOf) {
  constexpr int64_t kCut = kBlock / 2;
  const std::string old = Pattern(kRowBytes, 44);
  const std::string grown = Pattern(kRowBytes, 45);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, old);
  writer->Sync();
  metadata_size_.store(start_ + kCut);
  metadata_epoch_.store(1);
  ASSERT_NO_THROW(writer->Truncate(start_ + kCut, 1));
  Write(writer, kRowBytes, grown);
  writer->Sync();
  ASSERT_EQ(0, StoredEcState(1).object_commit_ids(0));
  ASSERT_GT(StoredEcState(0).object_commit_ids(0), 0);
  Coded(writer)->ec_lease_holder()->ReleaseLease();

  CommitStripeAlone(1);
  ASSERT_GT(StoredEcState(1).commit_id(), StoredEcState(0).commit_id());

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  ASSERT_NO_THROW({ EcLeaseReference lease = coded->EnsureWriteableLocked(); });
  ExpectEveryStripeUpToDate(coded);
  const std::string expected =
      old.substr(0, kCut) + std::string(kRowBytes - kCut, '\0') + grown;
  const std::string got = Read(next, 0, 2 * kRowBytes);
  EXPECT_EQ(old.substr(0, kCut), got.substr(0, kCut));
  EXPECT_TRUE(got == expected);
  for (int64_t row = 0; row < 2; ++row) ExpectParityMatches(row);

  // Decoded without data stripe 0, row 0 holds the same bytes.
  cluster_.data().SetDeviceDown(1, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_TRUE(Read(reader, 0, 2 * kRowBytes) == expected);
  cluster_.data().SetDeviceUp(1);
}

// A parity stripe lags while its device is down, and a restart of the data
// services then keeps a row's uncommitted write-back on one data stripe and
// drops it on the others. The truncate that meets the lost objects reads
// the state again and restores the row with the device still away: the
// restore leaves the lagging stripe behind for a later catch-up, as the
// stripes left can take a write. It demanded that stripe too and failed
// with EAGAIN, while no more stripes were away than the code can do
// without.
TEST_F(CodedStateTest, RestoreLeavesALaggingStripeWhoseDeviceIsAwayBehind) {
  FileSegment* front = Open("client", true);
  CodedSegment* coded = Coded(front);
  const std::string content = Pattern(kRowBytes + kBlock, 1);
  Write(front, 0, content);
  front->Sync();
  const int64_t committed = coded->ec_state_holder()->GetCurrentCommitId();

  const int away = kK + kM;
  cluster_.data().SetDeviceDown(away, false);
  Write(front, kRowBytes + kBlock, Pattern(kBlock, 2));
  FlushWithoutCommit(front);
  // What a crash of the data services loses, without the lost connections
  // that would fail the restore's writes for a moment of their own.
  for (int device = 1; device <= kK + kM; ++device) {
    cluster_.data().store(device)->LoseUnsyncedWrites();
  }
  ASSERT_STREQ("OUTDATED", Health(coded, away - 1));
  ASSERT_GT(StoredEcState(0).object_commit_ids(1), committed);
  ASSERT_LT(StoredEcState(1).object_commit_ids_size(), 2);

  try {
    metadata_size_.store(start_ + kRowBytes + kBlock);
    front->Truncate(start_ + kRowBytes + kBlock, 1);
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "truncate failed: " << e.what();
  }
  EXPECT_STREQ("OUTDATED", Health(coded, away - 1));
  for (int s = 0; s < away - 1; ++s) {
    EXPECT_STREQ("up to date", Health(coded, s)) << s;
  }

  // Back from its outage, the stripe is caught up with what it missed.
  cluster_.data().SetDeviceUp(away);
  front->CatchUp({});
  const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
  ExpectEveryStripeUpToDate(coded, commit_id);
  EXPECT_EQ(content.substr(0, kRowBytes), Read(front, 0, kRowBytes));
  ExpectParityMatches(0);
  ExpectParityMatches(1);
}

// A parity stripe was away for a truncation and for everything after it,
// so it stands at the epoch before. Row 1 then took a block on data stripe
// 0 and, further along, one on data stripe 1: the file's end gives stripe 0
// a block past the one it holds, at the truncation's epoch, and that block
// reads as zeros. A write-back of row 0 that no commit covers makes the
// next writer restore the segment, which cuts the stripe of the older epoch
// to the file's size; the shorter stripe needs no cut. The restore cut it
// as well, the data service, which already has that epoch, answered with
// the size the stripe holds, and the restore failed with "Cannot truncate
// stripe 0".
TEST_F(CodedStateTest, RestoreLeavesAStripeShorterAtItsEpochUncut) {
  FileSegment* writer = Open("writer", true);
  std::string data = Pattern(kRowBytes, 11);
  Write(writer, 0, data);
  writer->Sync();

  const int away = kK + kM;
  cluster_.data().SetDeviceDown(away, false);
  const int64_t cut = kRowBytes - 100;
  metadata_size_.store(cut);
  metadata_epoch_.store(1);
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    ASSERT_NO_THROW(writer->Truncate(start_ + cut, 1));
  }
  // The first block of row 1's first object and the second of its second:
  // on data stripes 0 and 1, at stripe offsets kObject and kObject + 3 *
  // kBlock; the file's end gives stripe 0 a block there as well.
  const std::string first = Pattern(kBlock, 12);
  const std::string second = Pattern(kBlock, 14);
  Write(writer, kRowBytes, first);
  Write(writer, kRowBytes + kObject + kBlock, second);
  writer->Sync();
  const std::string later = Pattern(kBlock, 13);
  Write(writer, 0, later);
  data.replace(0, later.size(), later);
  FlushWithoutCommit(writer);
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().SetDeviceUp(away);
  ASSERT_EQ(0, cluster_.StoredSize(away - 1).truncate_epoch());
  ASSERT_EQ(1, cluster_.StoredSize(0).truncate_epoch());
  ASSERT_EQ(kObject + kBlock, cluster_.StoredSize(0).size_in_bytes());
  ASSERT_EQ(2 * kObject - kBlock, cluster_.StoredSize(1).size_in_bytes());

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  const int64_t restored_before = GetCodedMetrics().restored_segments.Get();
  try {
    EcLeaseReference lease = coded->EnsureWriteableLocked();
  } catch (const VarneloException& e) {
    FAIL() << "restore failed: " << e.what();
  }
  EXPECT_EQ(restored_before + 1, GetCodedMetrics().restored_segments.Get());
  EXPECT_EQ(1, cluster_.StoredSize(away - 1).truncate_epoch());

  data.resize(cut);
  data.resize(kRowBytes, '\0');
  data += first;
  data.resize(kRowBytes + kObject + kBlock, '\0');
  data += second;
  EXPECT_EQ(data, Read(next, 0, data.size()));
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  // What a reader decodes through the parity is the same.
  cluster_.data().SetDeviceDown(2, false);
  EXPECT_EQ(data, Read(OpenExisting("reader", false), 0, data.size()));
  cluster_.data().SetDeviceUp(2);
}

// The writer wrote row 2 back, growing the file, and the data services
// went down without a sync; data stripe 0 alone had written it out. The
// metadata service never heard of the new size. The next writer restores
// the segment to the size the file had and cuts data stripe 0, which
// holds more than that at the file's truncate epoch, back to it. The data
// service took that cut at the epoch it already had for a replay and
// answered with the size the stripe held, and the restore failed with
// "Cannot truncate stripe 0".
//
// A stripe that does not answer when the lease is taken (right after a
// restart, a connection that the restart reset refuses requests for a
// moment, although other connections to the same device answer again) is
// left as it was: no write, no cut, no commit. The restore goes on with
// the others, and a later catch-up brings the stripe to the restore's
// commit, cutting stripe 0 if it was the one. A writer that had read the
// stripes' state before still counted stripe 0 as it was read: the
// restore, without its size, did not cut it, and its commit failed a
// check on the rows stripe 0 held past the size ("We're sorry you hit a
// bug").
TEST_F(CodedStateTest, RestoreCutsAStripeLongerAtItsEpoch) {
  struct Case {
    const char* name;
    std::optional<int64_t> silent;  // device whose size requests fail during the lease
    bool read_first;                // the writer read the stripes' state before
  };
  const Case cases[] = {
      {"every stripe answers", std::nullopt, false},
      {"a data stripe does not answer the lease", 2, false},
      {"the long stripe does not answer the lease", 1, false},
      {"the long stripe, read before, does not answer the lease", 1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = n * kLength;
    NewSegmentAt(start);
    const std::string data = Pattern(2 * kRowBytes, 15 + n);
    FileSegment* writer = Open("writer" + std::to_string(n), true);
    Write(writer, 0, data);
    writer->Sync();
    Write(writer, 2 * kRowBytes, Pattern(kRowBytes, 16 + n));
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    cluster_.data().store(1)->SyncAll();
    cluster_.data().Crash();
    metadata_size_.store(start + 2 * kRowBytes);
    ASSERT_EQ(3 * kObject, cluster_.StoredSize(0).size_in_bytes());
    ASSERT_EQ(2 * kObject, cluster_.StoredSize(1).size_in_bytes());
    WaitUntilEveryStripeAnswers();
    std::vector<int64_t> commit_ids;
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      commit_ids.push_back(StoredEcState(stripe).commit_id());
    }
    // The first cut meets a passing refusal and is sent again; failing the
    // restore for it left the file unwritable.
    cluster::DataFault refused;
    refused.device = 1;
    refused.method = "truncate";
    refused.error = pbrpc::CONCURRENT_MODIFICATION;
    refused.count = 1;
    cluster_.data().AddFault(refused);

    FileSegment* next = OpenExisting("next" + std::to_string(n));
    CodedSegment* coded = Coded(next);
    if (c.read_first) coded->UpdateEcState();
    if (c.silent) {
      cluster::DataFault reset;
      reset.device = *c.silent;
      reset.method = "getFileSize";
      reset.error = pbrpc::NETWORK_ERROR;
      cluster_.data().AddFault(reset);
    }
    try {
      EcLeaseReference lease = coded->EnsureWriteableLocked();
    } catch (const VarneloException& e) {
      ADD_FAILURE() << "restore failed: " << e.what();
    }
    cluster_.data().ClearFaults();
    // Every stripe that answered is current at once; one that did not
    // (the case's, or one that a reset connection kept silent) is as the
    // restart left it.
    std::set<int> silent;
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      if (std::string_view("UNKNOWN") == Health(coded, stripe)) {
        silent.insert(stripe);
        EXPECT_EQ(commit_ids[stripe], StoredEcState(stripe).commit_id()) << stripe;
      } else {
        EXPECT_STREQ("up to date", Health(coded, stripe)) << stripe;
      }
    }
    if (c.silent) {
      EXPECT_EQ(1, silent.count(static_cast<int>(*c.silent - 1)));
    }
    EXPECT_EQ(silent.count(0) == 0 ? 2 * kObject : 3 * kObject,
              cluster_.StoredSize(0).size_in_bytes());
    EXPECT_EQ(data, Read(next, 0, data.size()));
    ExpectParityMatches();
    coded->ec_lease_holder()->ReleaseLease();

    // The catch-up brings whatever was left behind to the restore's commit.
    FileSegment* later = OpenExisting("later" + std::to_string(n));
    CodedSegment* caught_up = Coded(later);
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      try {
        caught_up->UpdateEcState();
        later->CatchUp({});
      } catch (const PosixErrorException& e) {
        if (e.posix_errno() != EAGAIN) throw;
        return false;
      }
      for (int stripe = 0; stripe < kK + kM; ++stripe) {
        if (!caught_up->ec_state_holder()->IsStripeUpToDate(stripe)) return false;
      }
      return true;
    }));
    ExpectEveryStripeUpToDate(caught_up, StoredEcState(kK).commit_id());
    EXPECT_EQ(2 * kObject, cluster_.StoredSize(0).size_in_bytes());
    EXPECT_EQ(data, Read(later, 0, data.size()));
    ExpectParityMatches();
    ++n;
  }
}

// A writer wrote row 0 back while the last parity stripe's device was away
// and went away without a commit; the next writer restores the row onto
// that stripe. Its write of the row met a failure that passes (a
// connection the data services' restart reset, an answer asking to
// retry) and was not sent again: the restore failed, gave the lease back
// and waited for another try, and the caller got EIO once its tries ran
// out. It is sent again within the restore; a refusal that does not pass
// is not. A stripe that did not answer when the lease was taken (the
// same reset connection) took the row's write all the same, which could
// not count, and the restore failed with EIO "too many stripes lost"; it
// is left out now, for a later catch-up.
TEST_F(CodedStateTest, RestoreOfARowMeetsFailuresOfTheStripeItRebuilds) {
  struct Case {
    const char* name;
    const char* method;
    pbrpc::ErrorType error;  // once
    bool waits;              // the restore fails and waits for another try
    int64_t writes;          // of the row, to the stripe
    bool unknown_after;      // the stripe is left out
  };
  const Case cases[] = {
      {"write meets a reset connection", "write", pbrpc::NETWORK_ERROR, false, 2, false},
      {"write is asked to retry", "write", pbrpc::RETRY, false, 2, false},
      {"write is refused for good", "write", pbrpc::CONCURRENT_MODIFICATION, true, 2,
       false},
      {"lease meets a reset connection", "getFileSize", pbrpc::NETWORK_ERROR, false, 0,
       true},
  };
  const int parity = kK + kM - 1;
  const int64_t device = parity + 1;
  const auto writes_to_parity = [&] {
    int64_t writes = 0;
    for (const cluster::RecordedRequest& r : cluster_.data().recorded_requests()) {
      if (r.device == device && r.method == "write") ++writes;
    }
    return writes;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(n * kLength);
    FileSegment* writer = Open("writer" + std::to_string(n), true);
    cluster_.data().SetDeviceDown(device, false);
    const std::string data = Pattern(kRowBytes, 110 + n);
    Write(writer, 0, data);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    cluster_.data().SetDeviceUp(device);
    ASSERT_EQ(0, StoredEcState(parity).object_commit_ids_size());

    FileSegment* next = OpenExisting("next" + std::to_string(n));
    CodedSegment* coded = Coded(next);
    cluster::DataFault fault;
    fault.device = device;
    fault.method = c.method;
    fault.error = c.error;
    fault.count = 1;
    cluster_.data().AddFault(fault);
    const int64_t waits = GetEcMetrics().waited_for_devices.Get();
    const int64_t restored = GetCodedMetrics().restored_segments.Get();
    const int64_t writes = writes_to_parity();
    try {
      EcLeaseReference lease = coded->EnsureWriteableLocked();
    } catch (const VarneloException& e) {
      ADD_FAILURE() << "restore failed: " << e.what();
    }
    cluster_.data().ClearFaults();
    EXPECT_EQ(restored + 1, GetCodedMetrics().restored_segments.Get());
    if (c.waits) {
      EXPECT_LT(waits, GetEcMetrics().waited_for_devices.Get());
    } else {
      EXPECT_EQ(waits, GetEcMetrics().waited_for_devices.Get());
    }
    EXPECT_EQ(writes + c.writes, writes_to_parity());
    if (c.unknown_after) {
      EXPECT_STREQ("UNKNOWN", Health(coded, parity));
    } else {
      ExpectEveryStripeUpToDate(coded);
      ExpectParityMatches(0);
    }
    EXPECT_EQ(data, Read(next, 0, kRowBytes));
    Coded(next)->ec_lease_holder()->ReleaseLease();
    ++n;
  }
}

// The writer wrote row 0 back and the data services went down without a
// sync: parity stripe 2 had written the write-back out, parity stripe 3
// had not. A reader that knows the stripes' state and cannot read data
// stripe 1 decodes its bytes from the parity stripes, which no longer code
// the same data; the decode returned bytes that no write ever held. The
// reader restores the segment first, and every byte reads as the synced
// row or as the write that may have survived.
TEST_F(CodedStateTest, ReadDoesNotDecodeFromStripesThatKeptDifferentWriteBacks) {
  const std::string synced = Pattern(kRowBytes, 60);
  const std::string unsynced = Pattern(kRowBytes, 61);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->Sync();
  const int64_t commit_id = StoredEcState(0).commit_id();
  Write(writer, 0, unsynced);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().store(kK + 1)->SyncAll();
  cluster_.data().Crash();
  ASSERT_GT(StoredEcState(kK).object_commit_ids(0), commit_id);
  ASSERT_EQ(commit_id, StoredEcState(kK + 1).object_commit_ids(0));

  FileSegment* reader = OpenExisting("reader");
  CodedSegment* coded = Coded(reader);
  ASSERT_TRUE(testing_segments::WaitFor([&] {
    coded->UpdateEcState();
    return coded->ec_state_holder()->CountHealthyOrUninitializedStripes() == kK + kM;
  }));
  cluster::DataFault unreadable;
  unreadable.device = 2;
  unreadable.method = "read";
  unreadable.error = pbrpc::IO_ERROR;
  unreadable.count = 2;
  cluster_.data().AddFault(unreadable);
  const std::string read = Read(reader, 0, kRowBytes);
  int64_t neither = 0;
  for (int64_t y = 0; y < kRowBytes; ++y) {
    if (read[y] != synced[y] && read[y] != unsynced[y]) ++neither;
  }
  EXPECT_EQ(0, neither);
}

// A writer wrote row 0 of a new file back while parity stripe 3's device
// was away, and left without a sync: parity 3 holds nothing of the row.
// A reader that cannot read data stripes from their services decodes
// through the parities; taken for a stripe of zeros, parity 3 gave bytes
// that no write held, with no error. The read may fail, but what it
// returns is what the writer wrote.
TEST_F(CodedStateTest, ReadDoesNotDecodeThroughAParityThatMissedTheFirstWriteBack) {
  // Every attempt of the reads meets the standing faults: pauses of no
  // whole second, since none would change that.
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  struct Case {
    const char* name;
    std::vector<int> damaged;  // data stripes whose reads fail with an I/O error
    int away;                  // a stripe whose device is down, or -1
  };
  const Case cases[] = {
      {"both data stripes damaged", {0, 1}, -1},
      {"one damaged beside the other parity away", {0}, kK},
  };
  const int missed = kK + kM - 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(n * kLength);
    const std::string data = Pattern(kRowBytes, 320 + n);
    FileSegment* writer = Open("writer" + std::to_string(n), true);
    cluster_.data().SetDeviceDown(missed + 1, false);
    Write(writer, 0, data);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    cluster_.data().SetDeviceUp(missed + 1);

    FileSegment* reader = OpenExisting("reader" + std::to_string(n), false);
    if (c.away >= 0) cluster_.data().SetDeviceDown(c.away + 1, false);
    for (const int s : c.damaged) {
      cluster::DataFault fault;
      fault.device = s + 1;
      fault.method = "read";
      fault.error = pbrpc::DEVICE_IO_ERROR;
      fault.count = -1;
      cluster_.data().AddFault(fault);
    }
    for (int pass = 0; pass < 2; ++pass) {
      std::string read;
      try {
        ScopedEcRetryBudget budget(3);
        read = Read(reader, 0, kRowBytes);
      } catch (const VarneloException&) {
        continue;
      }
      EXPECT_TRUE(read == data) << "pass " << pass;
    }
    cluster_.data().ClearFaults();
    if (c.away >= 0) cluster_.data().SetDeviceUp(c.away + 1);
    ++n;
  }
}

// A write-back of row 0 reached data stripe 0 and both parities while data
// stripe 1's device was away, and a restart of the data services kept it
// on data stripe 0 alone. A cached write into stripe 0's block of block
// row 0 then loads that block row, and stripe 1's block must come from
// the others: from stripe 0 and the parities, which hold different
// write-backs that no commit covers. Rebuilt across them, it held bytes
// that no write held and went into the parity the write encoded, whose
// other block rows coded none of stripe 0's write-back: the next catch-up
// or read found the code inconsistent (EPERM). The row is restored before
// the write loads it.
TEST_F(CodedStateTest, WriteDoesNotLoadARowFromStripesThatKeptDifferentWriteBacks) {
  const std::string synced = Pattern(kRowBytes, 62);
  const std::string unsynced = Pattern(kRowBytes, 63);
  const std::string written = Pattern(100, 64);
  constexpr int64_t kAt = 10;
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  Write(writer, 0, synced);
  writer->Sync();
  const int64_t commit_id = StoredEcState(0).commit_id();
  cluster_.data().SetDeviceDown(2, false);
  Write(writer, 0, unsynced);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  cluster_.data().store(1)->SyncAll();
  // What a restart of the data services loses, without the lost locks:
  // the writer goes on under its lease, as one does whose locks were
  // taken again.
  for (int device = 1; device <= kK + kM; ++device) {
    cluster_.data().store(device)->LoseUnsyncedWrites();
  }
  cluster_.data().SetDeviceUp(2);
  ASSERT_GT(StoredEcState(0).object_commit_ids(0), commit_id);
  ASSERT_EQ(commit_id, StoredEcState(kK).object_commit_ids(0));
  ASSERT_EQ(commit_id, StoredEcState(kK + 1).object_commit_ids(0));
  // The writer has read the stripes' state again (as a retry does).
  coded->UpdateEcState();
  ASSERT_EQ(commit_id, coded->ec_state_holder()->GetObjectCommitId(kK, 0));

  Write(writer, kAt, written);
  // The first sync may decline to vouch for the write-back that the
  // restart took; the next one answers for this write alone.
  try {
    writer->Sync();
  } catch (const PosixErrorException&) {
    writer->Sync();
  }

  ExpectParityMatches(0);
  // Every byte the write left alone is of one of the two writes of the row.
  auto expect_row = [&](const std::string& read) {
    ASSERT_EQ(kRowBytes, static_cast<int64_t>(read.size()));
    EXPECT_EQ(written, read.substr(kAt, written.size()));
    int64_t neither = 0;
    for (int64_t y = 0; y < kRowBytes; ++y) {
      if (y >= kAt && y < kAt + static_cast<int64_t>(written.size())) continue;
      if (read[y] != synced[y] && read[y] != unsynced[y]) ++neither;
    }
    EXPECT_EQ(0, neither);
  };
  {
    SCOPED_TRACE("from the data stripes");
    expect_row(Read(OpenExisting("reader", false), 0, kRowBytes));
  }
  {
    SCOPED_TRACE("decoded through the parity");
    cluster_.data().SetDeviceDown(1, false);
    expect_row(Read(OpenExisting("decoder", false), 0, kRowBytes));
    cluster_.data().SetDeviceUp(1);
  }
}

// One parity stripe: a row whose stripes disagree leaves no stripe to
// vote with.
class CodedRestoreTest : public testing_coded::SmallCodedSegmentFixture<2, 1> {
 protected:
  // Writes a whole row 0 through `writer` and waits for its write-back,
  // which the stripes hold unsynced and uncommitted.
  void WriteBackRow(FileSegment* writer, const std::string& data) {
    Write(writer, 0, data);
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
    ASSERT_TRUE(StoredEcState(0).dirty());
  }
  void ExpectWriteBackKeptByOneDataStripeAloneIsNotSealed(
      bool data_stripe_1_answers_late);
  // Syncs `synced` as row 0, then writes `second` back to both data
  // stripes, which write it out, and restarts the data services: the
  // parity lost that write-back. Returns once the writer, under its
  // standing lease, has read the parity's state again (as a read's retry
  // does).
  CodedSegment* LoseAWriteBackOnTheParity(FileSegment* writer, const std::string& synced,
                                          const std::string& second) {
    Write(writer, 0, synced);
    writer->Sync();
    WriteBackRow(writer, second);
    cluster_.data().store(1)->SyncAll();
    cluster_.data().store(2)->SyncAll();
    cluster_.data().Crash();
    EXPECT_LT(StoredEcState(2).object_commit_ids(0), StoredEcState(0).object_commit_ids(0));
    CodedSegment* coded = Coded(writer);
    EXPECT_TRUE(testing_segments::WaitFor([&] {
      coded->UpdateEcState();
      return coded->ec_state_holder()->GetObjectCommitId(2, 0) ==
             StoredEcState(2).object_commit_ids(0);
    }));
    return coded;
  }
  // After the writer stored rows 0 and 1: nothing is left dirty, every
  // stripe is up to date with parity that codes its rows, and a new reader
  // reads `expected`, directly and decoded through the parity (data
  // stripe 0 away).
  void ExpectTwoRowsStoredWhole(CodedSegment* coded, const std::string& name,
                                const std::string& expected) {
    EXPECT_FALSE(coded->coding_row_manager()->HasDirtyRows());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    auto first_difference = [&expected](const std::string& read) {
      return std::mismatch(expected.begin(), expected.end(), read.begin(), read.end())
                 .first -
             expected.begin();
    };
    FileSegment* reader = OpenExisting("reader " + name, false);
    EXPECT_EQ(2 * kRowBytes, first_difference(Read(reader, 0, 2 * kRowBytes)));
    cluster_.data().SetDeviceDown(1, false);
    FileSegment* decoding = OpenExisting("decoding " + name, false);
    EXPECT_EQ(2 * kRowBytes, first_difference(Read(decoding, 0, 2 * kRowBytes)));
    cluster_.data().SetDeviceUp(1);
  }
  // After a restart lost a write-back of row 0 (`second`, over the synced
  // `synced`) that the row's unwritten `again` at `at` followed: the next
  // sync stores the row whole, nothing is left dirty, every stripe is up to
  // date with parity that codes the row, the row reads `again` over bytes
  // of one of the two versions, and a reader decoding through the parity
  // reads the same.
  void ExpectRowStoredWholeAfterALostWriteBack(FileSegment* writer,
                                               CodedSegment* coded,
                                               const std::string& synced,
                                               const std::string& second,
                                               const std::string& again,
                                               int64_t at) {
    EXPECT_NO_THROW(writer->Sync());
    EXPECT_FALSE(coded->coding_row_manager()->HasDirtyRows());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches(0);
    const std::string read = Read(writer, 0, kRowBytes);
    EXPECT_EQ(again, read.substr(at, again.size()));
    int64_t neither = 0;
    for (int64_t y = 0; y < kRowBytes; ++y) {
      if (y >= at && y < at + static_cast<int64_t>(again.size())) continue;
      if (read[y] != synced[y] && read[y] != second[y]) ++neither;
    }
    EXPECT_EQ(0, neither);
    cluster_.data().SetDeviceDown(1, false);
    FileSegment* reader = OpenExisting("reader", false);
    const std::string decoded = Read(reader, 0, kRowBytes);
    cluster_.data().SetDeviceUp(1);
    const auto differ = std::mismatch(read.begin(), read.end(), decoded.begin());
    EXPECT_EQ(read.end(), differ.first)
        << "the reader decodes other bytes from byte " << (differ.first - read.begin());
  }
  // A new row 0, never synced, written back whole over the zeros while
  // row 1 keeps the stripes on disk, then written again (`again` at `at`,
  // across both data stripes' shares) with background write-backs held
  // back; then every stripe loses its unsynced write-back of the row.
  struct LostRowWriteBack {
    FileSegment* writer = nullptr;
    CodedSegment* coded = nullptr;
    std::string synced = std::string(kRowBytes, '\0');
    std::string second;
    std::string again;
    int64_t at = kObject - 100;
    std::optional<BackgroundWritebackGate::Closed> closed;
  };
  void LoseRowWrittenBackOnEveryStripe(const std::string& name, int seed,
                                       LostRowWriteBack* row) {
    row->writer = OpenCaseSegment(name);
    row->coded = Coded(row->writer);
    row->second = Pattern(kRowBytes, seed);
    row->again = Pattern(300, seed + 1);
    Write(row->writer, kRowBytes, Pattern(kRowBytes, seed + 2));
    row->writer->Sync();
    WriteBackRow(row->writer, row->second);
    row->closed.emplace(row->coded->background_writebacks());
    Write(row->writer, row->at, row->again);
    ASSERT_TRUE(row->coded->coding_row_manager()->HasDirtyRows());
    const int64_t written_back = StoredEcState(0).object_commit_ids(0);
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      cluster_.data().store(stripe + 1)->LoseUnsyncedWrites();
      ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back) << stripe;
    }
  }
  // Cuts the file inside row 1 (truncate epoch 1), runs `between`, grows
  // it back (epoch 2) and checks that a new reader reads `synced` up to
  // the cut and zeros after it, not bytes from before the cut, with parity
  // that codes the rows.
  void ExpectCutThenGrowShowsZeros(FileSegment* writer, const std::string& synced,
                                   const std::function<void()>& between) {
    const int64_t cut = kRowBytes + kBlock;
    metadata_size_.store(cut);
    metadata_epoch_.store(1);
    ASSERT_NO_THROW(writer->Truncate(cut, 1));
    between();
    metadata_size_.store(kLength);
    metadata_epoch_.store(2);
    ASSERT_NO_THROW(writer->Truncate(kLength, 2));
    std::string expected = synced.substr(0, cut);
    expected.resize(kLength, '\0');
    FileSegment* reader = OpenExisting("reader");
    EXPECT_EQ(expected, Read(reader, 0, kLength));
    ExpectParityMatches();
  }
  // Syncs the writer, retries answered at once: the sync may fail only
  // for the lost write-back, which was never synced and which it cannot
  // vouch for.
  void SyncAfterTheLoss(LostRowWriteBack* row) {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      row->writer->Sync();
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
    }
  }
  // Lets the held write-backs go and checks the row as
  // ExpectRowStoredWholeAfterALostWriteBack does.
  void ExpectLostRowStoredWhole(LostRowWriteBack* row) {
    row->closed.reset();
    ExpectRowStoredWholeAfterALostWriteBack(row->writer, row->coded, row->synced,
                                            row->second, row->again, row->at);
  }
  // A case of the lost write-back that the cache holds in part (below).
  struct PartlyHeldCase {
    const char* name;
    std::vector<int> evicted;
    // Writes into the row (data stripe 0's first block unless said
    // otherwise below), then reads the row back.
    bool write;
    // The write comes before the loss, its write-back held back.
    bool write_first = false;
    // Where the write goes in the row.
    int64_t write_at = 0;
    int64_t write_size = 100;
  };
  void ExpectPartlyHeldLostWriteBackNotMixed(const PartlyHeldCase& c, uint32_t seed);
};

// The data services went down without a sync while the stripes held two
// write-backs of a row, and each stripe kept what it happened to have
// written out: data stripe 0 the second, data stripe 1 the first, the
// parity neither. No two stripes agree on the row. The next writer keeps
// what the data stripes hold, every byte of which is either synced or a
// write that was allowed to survive, and makes the parity their code
// again, instead of giving the file up.
TEST_F(CodedRestoreTest, RowWhoseStripesKeptDifferentWriteBacksKeepsItsData) {
  const std::string synced = Pattern(2 * kRowBytes, 20);
  const std::string first = Pattern(kRowBytes, 21);
  const std::string second = Pattern(kRowBytes, 22);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->Sync();
  WriteBackRow(writer, first);
  cluster_.data().store(2)->SyncAll();
  WriteBackRow(writer, second);
  cluster_.data().store(1)->SyncAll();
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().Crash();
  const int64_t ids[] = {StoredEcState(0).object_commit_ids(0),
                         StoredEcState(1).object_commit_ids(0),
                         StoredEcState(2).object_commit_ids(0)};
  ASSERT_GT(ids[0], ids[1]);
  ASSERT_GT(ids[1], ids[2]);

  // Data stripe 0 holds the second write, data stripe 1 the first.
  std::string kept = synced;
  for (int64_t y = 0; y < kRowBytes; ++y) {
    kept[y] = Locate(y).stripe == 0 ? second[y] : first[y];
  }
  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  { EcLeaseReference lease = coded->EnsureWriteableLocked(); }
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches(0);
  EXPECT_EQ(kept, Read(next, 0, 2 * kRowBytes));

  // What a reader decodes through the parity is the same.
  cluster_.data().SetDeviceDown(1, false);
  FileSegment* reader = OpenExisting("reader");
  EXPECT_EQ(kept, Read(reader, 0, 2 * kRowBytes));
  cluster_.data().SetDeviceUp(1);
}

// Rows 0 and 2 are synced, row 1 is a hole. A write into row 1's first
// block (data stripe 0's) went back to data stripe 0 and the parity, and
// the data services went down without a sync after data stripe 0 alone
// had written it out: data stripe 1 and the parity agree that the row holds
// nothing, data stripe 0 kept the write. The restore took that agreement
// as the row's state and left the row alone, the parity coding zeros under
// stripe 0's bytes: a reader that decoded stripe 1 through the parity got
// stripe 0's bytes in place of the hole's zeros. The row goes back to what
// the agreement says, zeros everywhere, and the parity codes it.
TEST_F(CodedRestoreTest, RowThatKStripesHoldNothingOfGoesBackToZeros) {
  const std::string synced = Pattern(kRowBytes, 23);
  const std::string lost = Pattern(kBlock, 24);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  Write(writer, 2 * kRowBytes, synced);
  writer->Sync();
  Write(writer, kRowBytes, lost);
  FlushWithoutCommit(writer);
  cluster_.data().store(1)->SyncAll();
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().Crash();
  ASSERT_GT(StoredEcState(0).object_commit_ids(1), 0);
  ASSERT_EQ(0, StoredEcState(1).object_commit_ids(1));
  ASSERT_EQ(0, StoredEcState(2).object_commit_ids(1));
  WaitUntilEveryStripeAnswers();

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  { EcLeaseReference lease = coded->EnsureWriteableLocked(); }
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches(1);
  const std::string hole(kRowBytes, '\0');
  EXPECT_EQ(hole, Read(next, kRowBytes, kRowBytes));

  // Data stripe 1 decoded through the parity holds the hole's zeros too.
  cluster_.data().SetDeviceDown(2, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_EQ(synced + hole + synced, Read(reader, 0, 3 * kRowBytes));
  cluster_.data().SetDeviceUp(2);
}

// The data services restarted after a write-back of row 0 that both data
// stripes had written out and the parity had not, and the writer read the
// state again under its standing lease (as a read's retry does) before its
// sync. k stripes hold the write, the parity still codes the row from
// before: the sync must not commit the parity as the code of the row, and
// a reader that decodes through it gets the write.
TEST_F(CodedRestoreTest, ParityThatLostAWriteBackTheDataStripesKeptIsNotSealed) {
  const std::string synced = Pattern(kRowBytes, 40);
  const std::string second = Pattern(kRowBytes, 41);
  FileSegment* writer = Open("writer", true);
  // The restart reset the connections: a stripe that does not answer yet
  // is kept as held.
  CodedSegment* coded = LoseAWriteBackOnTheParity(writer, synced, second);
  ASSERT_FALSE(HasFailure());
  EXPECT_STREQ("OUTDATED", Health(coded, 2));
  // No commit covered the write when the state was read, so the sync
  // declines to vouch for it; it must not fail otherwise, nor wait for ever.
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    writer->Sync();
    ADD_FAILURE() << "the sync vouched for a write-back the parity lost";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
  }
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches(0);
  cluster_.data().SetDeviceDown(1, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_EQ(second, Read(reader, 0, kRowBytes));
  cluster_.data().SetDeviceUp(1);
}

// As above, but the sync that learns of the lost write-back fails for
// another reason first: the stripes refuse their sync. That failure is the
// sync's answer for everything it covered, the lost write-back included;
// the next sync, with nothing more lost, succeeds instead of declining to
// vouch for the same loss again.
TEST_F(CodedRestoreTest, SyncThatFailedOtherwiseAnsweredForTheLostWriteBack) {
  const std::string synced = Pattern(kRowBytes, 45);
  const std::string second = Pattern(kRowBytes, 46);
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = LoseAWriteBackOnTheParity(writer, synced, second);
  ASSERT_FALSE(HasFailure());

  cluster::DataFault refuse_sync;
  refuse_sync.method = "syncFile";
  refuse_sync.error = pbrpc::IO_ERROR;
  cluster_.data().AddFault(refuse_sync);
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      writer->Sync();
      ADD_FAILURE() << "the sync succeeded although the stripes refused it";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(std::string::npos, std::string(e.what()).find("cannot vouch"))
          << e.what();
    }
  }
  cluster_.data().ClearFaults();
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  EXPECT_NO_THROW(writer->Sync());
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches(0);
  EXPECT_EQ(second, Read(writer, 0, kRowBytes));
}

// The data services lost a write-back of row 0 on some stripes and kept it
// on the others, and the writer had written into the row again before
// that: the row holds unwritten data. With every stripe needed for a
// write, the row can be written back only with the stripes that lost or
// kept what the others did not, and those took the segment's last commit
// and lag on this row alone: the row goes to them whole, and they are
// current again. Either every service restarted (every lock lost, a new
// lease restores) or only the services of the stripes that lost it did
// (their locks taken again under the standing lease, which meets the loss
// when the write-back is refused). The sync failed with EIO "too many
// stripes are outdated to write its open rows back", or went on to
// restore the row from the stripes that took part of its write-back and
// left parity that did not code the stored data.
TEST_F(CodedRestoreTest, RowWithUnwrittenDataIsWrittenWholeToTheStripesThatLostItsWriteBack) {
  struct Case {
    const char* name;
    std::vector<int> lost;
    bool every_service_restarts;
    bool state_read_first;  // as a read's retry reads it
  };
  const Case cases[] = {
      {"data stripe lost it, every service restarts", {1}, true, true},
      {"parity lost it, every service restarts", {kK}, true, true},
      {"data stripe lost it, every service restarts, the sync meets it", {1}, true, false},
      {"data stripe lost it, its service restarts", {1}, false, false},
      {"parity lost it, its service restarts", {kK}, false, false},
      {"one data stripe kept it, the others' services restart", {1, kK}, false, false},
  };
  int seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(writer);
    const std::string synced = Pattern(kRowBytes, ++seed);
    const std::string second = Pattern(kRowBytes, ++seed);
    const std::string again = Pattern(300, ++seed);
    // Across both data stripes' shares of the row.
    const int64_t at = kObject - 100;
    Write(writer, 0, synced);
    writer->Sync();
    WriteBackRow(writer, second);
    // The row keeps its unwritten data until the sync: a background
    // write-back would meet the loss first.
    std::optional<BackgroundWritebackGate::Closed> closed;
    closed.emplace(coded->background_writebacks());
    Write(writer, at, again);
    ASSERT_TRUE(coded->coding_row_manager()->HasDirtyRows());
    const int64_t written_back = StoredEcState(0).object_commit_ids(0);
    auto lost = [&c](int stripe) {
      return std::find(c.lost.begin(), c.lost.end(), stripe) != c.lost.end();
    };
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      if (!lost(stripe)) {
        cluster_.data().store(stripe + 1)->SyncAll();
      } else if (!c.every_service_restarts) {
        cluster_.data().store(stripe + 1)->LoseUnsyncedWrites();
      }
    }
    if (c.every_service_restarts) cluster_.data().Crash();
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      if (lost(stripe)) {
        ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back) << stripe;
      } else {
        ASSERT_EQ(written_back, StoredEcState(stripe).object_commit_ids(0)) << stripe;
      }
    }
    if (c.state_read_first) {
      ASSERT_TRUE(testing_segments::WaitFor([&] {
        coded->UpdateEcState();
        return coded->ec_state_holder()->GetObjectCommitId(c.lost[0], 0) ==
               StoredEcState(c.lost[0]).object_commit_ids(0);
      }));
    }

    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      writer->Sync();
    } catch (const PosixErrorException& e) {
      // The write-back the services lost was never synced.
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
    }
    closed.reset();
    ExpectRowStoredWholeAfterALostWriteBack(writer, coded, synced, second, again, at);
  }
}

// The data services restarted, and the parity lost a write-back of row 0
// that the data stripes kept, while the row held unwritten data again. The
// sync's write-back meets the loss on the parity and passing errors on
// the data stripes, and the state read again finds the data stripes
// silent for a moment while the parity answers: what was recorded of the
// silent ones holds the write-back, so the parity lags on the row, and the
// row goes whole to it, loaded from the data stripes. That load needs
// their state read once more, as they answer again, and the thread that
// waits for it holds the segment: the load waited for ever for a state
// read that could never come.
TEST_F(CodedRestoreTest, RowWrittenWholeAfterTheDataStripesWereSilentLoadsOnceTheyAnswer) {
  FileSegment* writer = OpenCaseSegment("writer");
  CodedSegment* coded = Coded(writer);
  const std::string synced = Pattern(kRowBytes, 91);
  const std::string second = Pattern(kRowBytes, 92);
  const std::string again = Pattern(300, 93);
  // Across both data stripes' shares of the row.
  const int64_t at = kObject - 100;
  Write(writer, 0, synced);
  writer->Sync();
  WriteBackRow(writer, second);
  std::optional<BackgroundWritebackGate::Closed> closed;
  closed.emplace(coded->background_writebacks());
  Write(writer, at, again);
  ASSERT_TRUE(coded->coding_row_manager()->HasDirtyRows());
  const int64_t written_back = StoredEcState(0).object_commit_ids(0);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->SyncAll();
  cluster_.data().Crash();
  ASSERT_EQ(written_back, StoredEcState(1).object_commit_ids(0));
  ASSERT_LT(StoredEcState(kK).object_commit_ids(0), written_back);
  // The data stripes fail the sync's write-back for as long as it tries,
  // and the first state read after it met the restart.
  for (const int device : {1, 2}) {
    for (const char* words : {"method=write error=IO_ERROR",
                              "method=updateEcObjectCommitId error=IO_ERROR",
                              "method=getFileSize count=1 error=INVALID_ARGUMENTS"}) {
      cluster::DataFault fault;
      std::string error;
      ASSERT_TRUE(cluster::ParseDataFault(words, &fault, &error)) << error;
      fault.device = device;
      cluster_.data().AddFault(fault);
    }
  }
  const int64_t state_reads = cluster_.data().calls("getFileSize");

  testing_coded::BackgroundSync syncing(writer);
  // Once the state was read again, the data stripes answer again.
  EXPECT_TRUE(testing_coded::WaitFor(
      [&] { return cluster_.data().calls("getFileSize") >= state_reads + kK + kM; }));
  cluster_.data().ClearFaults();
  // The interruption only ends a sync that would wait for good (EINTR).
  const int error = syncing.Finish();
  const std::string& text = syncing.message();
  ASSERT_NE(EINTR, error) << "the sync waited for good: " << text;
  // The write-back the services lost was never synced.
  if (error != 0) {
    EXPECT_EQ(EIO, error) << text;
    EXPECT_NE(std::string::npos, text.find("cannot vouch")) << text;
  }
  closed.reset();
  ExpectRowStoredWholeAfterALostWriteBack(writer, coded, synced, second, again, at);
}

// Every stripe lost the unsynced write-back of a new row 0 that the state
// records, while the writer holds the row dirty again. The sync's
// write-back meets the lost objects and the state is read again, but one
// stripe does not answer that read. The parity keeps the record of the
// lost write-back, and the row written back whole cannot reach it: once
// it answers again its state is read once more and the row goes out
// whole; the sync failed with EIO over data it still held. A silent data
// stripe's share goes out without it: this client holds all of it, as the
// write-back that every stripe lost left it, while the stripes hold the
// row as it was before. Those blocks stay this client's copy; decoded
// from its copy of the other data stripe and the parity the stripes hold
// now, they were bytes that no write held, and the parity coded them.
TEST_F(CodedRestoreTest, RowWrittenWholeAfterAStripeSilentAtTheStateReadGoesOutWithItsBytes) {
  struct Case {
    const char* name;
    int silent;
  };
  const Case cases[] = {
      {"the parity", kK},
      {"data stripe 1", 1},
  };
  int seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LostRowWriteBack row;
    ASSERT_NO_FATAL_FAILURE(
        LoseRowWrittenBackOnEveryStripe(std::string("writer ") + c.name, seed += 3, &row));
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault("method=getFileSize count=1 error=INVALID_ARGUMENTS",
                                        &fault, &error))
        << error;
    fault.device = c.silent + 1;
    cluster_.data().AddFault(fault);
    const int64_t state_reads = cluster_.data().calls("getFileSize");

    SyncAfterTheLoss(&row);
    // The silent read was the sync's own.
    EXPECT_GE(cluster_.data().calls("getFileSize"), state_reads + kK + kM);
    cluster_.data().ClearFaults();
    ExpectLostRowStoredWhole(&row);
  }
}

// The writer wrote a new row 0 back (all but its last block, so that the
// row's clean objects stay cached) and no commit covered it; a restart of
// the data services lost that write-back on every stripe, and the writer's
// cache had let the row's object of some stripes go (as a full cache does)
// while keeping the others'. Data stripe 1 then fails its reads, so what
// the writer reads or writes in the row next needs its blocks decoded,
// from stripes at the version before the write-back and a cache at the
// lost one: a block decoded from both holds bytes that no write held. A
// read or write may fail; every block the writer reads, and every block a
// new reader reads directly or decodes through the parity once the writer
// synced, is one version whole, with the writer's new bytes in it.
void CodedRestoreTest::ExpectPartlyHeldLostWriteBackNotMixed(const PartlyHeldCase& c,
                                                             uint32_t seed) {
  FileSegment* writer = OpenCaseSegment(std::string("writer ") + c.name);
  // Row 1 keeps the stripes on disk.
  std::vector<std::string> versions = {std::string(kRowBytes, '\0'),
                                       Pattern(kRowBytes - kBlock, seed)};
  Write(writer, kRowBytes, Pattern(kRowBytes, seed + 1));
  writer->Sync();
  Write(writer, 0, versions[1]);
  FlushWithoutCommit(writer);
  versions[1].resize(kRowBytes, '\0');
  const int64_t written_back = StoredEcState(0).object_commit_ids(0);
  ASSERT_TRUE(StoredEcState(0).dirty());
  for (const int stripe : c.evicted) {
    ASSERT_TRUE(writer->base_segment()->GetObjectCacheIO(stripe)->DropCleanObject(0));
  }
  const std::string piece = Pattern(c.write_size, seed + 2);
  std::optional<BackgroundWritebackGate::Closed> closed;
  if (c.write_first) {
    closed.emplace(Coded(writer)->background_writebacks());
    Write(writer, c.write_at, piece);
  }
  for (int stripe = 0; stripe < kK + kM; ++stripe) {
    cluster_.data().store(stripe + 1)->LoseUnsyncedWrites();
    ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back) << stripe;
  }
  cluster::DataFault unreadable;
  unreadable.device = 2;
  unreadable.method = "read";
  unreadable.error = pbrpc::IO_ERROR;
  cluster_.data().AddFault(unreadable);
  auto expect_one_version_per_block = [&](const std::string& what,
                                          const std::string& read) {
    for (int64_t at = 0; at < kRowBytes; at += kBlock) {
      const std::string block = read.substr(at, kBlock);
      const bool one_version =
          std::any_of(versions.begin(), versions.end(),
                      [&](const std::string& v) { return block == v.substr(at, kBlock); });
      EXPECT_TRUE(one_version)
          << what << ": block at " << at << " holds bytes that no write held";
    }
  };
  // Failures answered at once: a write that needs data stripe 1 may fail,
  // but never with other bytes; a read is served all the same (the other
  // stripes decode data stripe 1), with no other bytes either.
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  auto read_row = [&](const std::string& what, FileSegment* segment) {
    try {
      expect_one_version_per_block(what, Read(segment, 0, kRowBytes));
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << what << ": the read failed: " << e.what();
    }
  };
  if (!c.write) {
    read_row("writer decoding", writer);
    cluster_.data().ClearFaults();
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    return;
  }
  bool written = true;
  try {
    if (!c.write_first) Write(writer, c.write_at, piece);
  } catch (const PosixErrorException&) {
    written = false;
  }
  for (int v = 0; v < 2; ++v) {
    if (!written) versions.push_back(versions[v]);
    versions[v].replace(c.write_at, piece.size(), piece);
  }
  read_row("writer before the sync", writer);
  closed.reset();
  cluster_.data().ClearFaults();
  try {
    writer->Sync();
    ADD_FAILURE() << "the sync vouched for the lost write-back";
  } catch (const PosixErrorException& e) {
    // Only for the lost write-back, which was never synced.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
  }
  ExpectParityMatches(0);
  expect_one_version_per_block("writer", Read(writer, 0, kRowBytes));
  expect_one_version_per_block(
      "reader", Read(OpenExisting(std::string("reader ") + c.name, false), 0, kRowBytes));
  for (int away = 0; away < kK; ++away) {
    cluster_.data().SetDeviceDown(away + 1, false);
    expect_one_version_per_block(
        "reader decoding stripe " + std::to_string(away),
        Read(OpenExisting("decoding " + std::to_string(away) + " " + c.name, false), 0,
             kRowBytes));
    cluster_.data().SetDeviceUp(away + 1);
  }
  Coded(writer)->ec_lease_holder()->ReleaseLease();
}

// Reads and writes after the loss, and a write before it, with the objects
// of some stripes let go.
TEST_F(CodedRestoreTest, LostWriteBackThatTheCacheHoldsInPartIsNotMixedWithTheStripes) {
  // The loss drops no connection and the damaged stripe fails every read
  // until the case ends: the attempts follow one another without
  // whole-second pauses, which would change nothing.
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  const PartlyHeldCase cases[] = {
      {"read, data stripe 0 evicted", {0}, false},
      {"read, parity evicted", {kK}, false},
      {"write, data stripe 0 evicted", {0}, true},
      // The parity alone held: the write's load reads the state again with
      // the row open, and the parity's blocks of the lost version must not
      // meet the stripes' data in a decode.
      {"write, data stripes evicted", {0, 1}, true},
      {"write, data stripe 1 evicted", {1}, true},
      {"write before the loss, data stripe 1 evicted", {1}, true, true},
  };
  uint32_t seed = 90;
  for (const PartlyHeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectPartlyHeldLostWriteBackNotMixed(c, seed += 3));
  }
}

// As above, with the write before the loss, its write-back held back, and
// the row's objects cached whole, as a sequential writer's are (none in
// blocks): a data stripe's object holds dirty bytes when the state read
// finds the row changed, so the row forgets none of its clean blocks. The
// write's load brought every data stripe's object whole, at the lost
// write-back, whichever were let go, and a parity let go holds only the
// block rows the write coded; nothing loaded after the loss may meet
// those copies in a decode.
TEST_F(CodedRestoreTest, LostWriteBackHeldInPartBesideAWholeDirtyObjectIsNotMixedWithTheStripes) {
  // The loss drops no connection and the damaged stripe fails every read
  // until the case ends: the attempts follow one another without
  // whole-second pauses, which would change nothing.
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  const PartlyHeldCase cases[] = {
      {"data stripe 0 evicted", {0}, true, true},
      {"data stripes evicted", {0, 1}, true, true},
      {"parity evicted", {kK}, true, true},
      {"data stripe 1 and the parity evicted", {1, kK}, true, true, 100, 2 * kBlock - 100},
      {"data stripes evicted, a whole block row written", {0, 1}, true, true, 0, 2 * kBlock},
      {"every stripe evicted", {0, 1, kK}, true, true, 2 * kBlock, 100},
  };
  uint32_t seed = 120;
  const int64_t blocked = GetCacheMetrics().cached_as_blocks.Get();
  for (const PartlyHeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ExpectPartlyHeldLostWriteBackNotMixed(c, seed += 3));
  }
  EXPECT_EQ(blocked, GetCacheMetrics().cached_as_blocks.Get());
}

// Every stripe lost the unsynced write-back of a new row 0 while the
// writer holds the row dirty again, and the sync's write-back meets the
// lost objects. The row written whole after the state was read again is
// refused by data stripe 1 and the parity (they claim another writer's
// change), which leaves them outdated; read once more, the state lets the
// row go whole to them as stripes behind, and every stripe holds it. The
// sync then failed with EIO for the one current stripe left instead of
// restoring the others, which lagged on nothing but that row.
TEST_F(CodedRestoreTest, RowWrittenWholeToStripesLeftOutdatedIsRestoredWithThem) {
  LostRowWriteBack row;
  ASSERT_NO_FATAL_FAILURE(LoseRowWrittenBackOnEveryStripe("writer", 171, &row));
  // The sync's in-place write-back writes to data stripe 0 and the parity
  // and moves data stripe 1's object commit id: the refusals meet the row
  // written whole after it.
  for (const char* words : {"device=2 method=write count=1 error=CONCURRENT_MODIFICATION",
                            "device=3 method=write skip=1 count=1 error=CONCURRENT_MODIFICATION"}) {
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault(words, &fault, &error)) << error;
    cluster_.data().AddFault(fault);
  }
  auto writes = [this](int64_t device) {
    int64_t count = 0;
    for (const cluster::RecordedRequest& r : cluster_.data().recorded_requests()) {
      if (r.device == device && r.method == "write") ++count;
    }
    return count;
  };
  const int64_t parity_writes = writes(kK + 1);

  SyncAfterTheLoss(&row);
  // The parity was written three times: the write-back, the refused row
  // and the row written whole to it behind.
  EXPECT_EQ(parity_writes + 3, writes(kK + 1));
  cluster_.data().ClearFaults();
  ExpectLostRowStoredWhole(&row);
}

// As above, but the parity's data service also forgot the lock and refuses
// to give it again for a while after the restart. Depending on when the
// lease is taken again, the writer may read the stripes' state before the
// row's write-back: the state then names the objects the services kept,
// the write-back expecting them is not refused, and the row's clean
// cached blocks still hold the lost write-back. Its dirty blocks alone
// with parity encoded from the cache would leave parity that codes other
// data than the stripes hold, and a reader decoding through it would read
// bytes nobody wrote; the row goes out whole instead.
TEST_F(CodedRestoreTest, RowWrittenWholeAfterAStripeRefusingItsLockWaitsForIt) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  LostRowWriteBack row;
  ASSERT_NO_FATAL_FAILURE(LoseRowWrittenBackOnEveryStripe("writer", 174, &row));
  EcLeaseHolder* lease = row.coded->ec_lease_holder();
  RefuseLocks({kK + kM});
  ASSERT_TRUE(testing_segments::WaitFor([&] {
    return lease->HasLostLocksToAskAgain() &&
           lease->DebugStringLocked().find("2:X") != std::string::npos;
  })) << lease->DebugStringLocked();

  std::thread answer_again([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cluster_.data().ClearFaults();
  });
  SyncAfterTheLoss(&row);
  answer_again.join();
  ExpectLostRowStoredWhole(&row);
}

// The service of one stripe restarted after a write-back of row 0 that the
// other stripes wrote out: it lost the write-back and its lock. The writer
// then writes into row 1, whose write-back needs every stripe, the one
// that lags on row 0 included. That stripe is brought up to row 0 from
// the k stripes that agree on it before row 1 goes to it, instead of
// failing the write-back with EIO "cannot succeed". The loss shows either
// to the state read again under the standing lease first, or only to the
// write-back itself, which meets the stripe behind.
TEST_F(CodedRestoreTest, WriteIntoAnotherRowCatchesUpAStripeThatLostAWriteBack) {
  struct Case {
    const char* name;
    int lost;
    bool state_read_first;  // as a read's retry reads it
  };
  const Case cases[] = {
      {"data stripe lost it, the state was read again", 1, true},
      {"parity lost it, the state was read again", kK, true},
      {"data stripe lost it, the write-back meets it", 1, false},
      {"parity lost it, the write-back meets it", kK, false},
  };
  int seed = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(writer);
    const std::string synced = Pattern(2 * kRowBytes, ++seed);
    const std::string second = Pattern(kRowBytes, ++seed);
    const std::string again = Pattern(kRowBytes, ++seed);
    Write(writer, 0, synced);
    writer->Sync();
    WriteBackRow(writer, second);
    const int64_t written_back = StoredEcState(0).object_commit_ids(0);
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      if (stripe == c.lost) {
        cluster_.data().store(stripe + 1)->LoseUnsyncedWrites();
      } else {
        cluster_.data().store(stripe + 1)->SyncAll();
      }
    }
    ASSERT_LT(StoredEcState(c.lost).object_commit_ids(0), written_back);
    if (c.state_read_first) {
      ASSERT_TRUE(testing_segments::WaitFor([&] {
        coded->UpdateEcState();
        return coded->ec_state_holder()->GetObjectCommitId(c.lost, 0) ==
               StoredEcState(c.lost).object_commit_ids(0);
      }));
    }

    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      Write(writer, kRowBytes, again);
      writer->Sync();
    } catch (const PosixErrorException& e) {
      // The write-back the service lost was never synced.
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
    }
    EXPECT_NO_THROW(writer->Sync());
    // k stripes kept the write-back of row 0: the row holds it.
    ExpectTwoRowsStoredWhole(coded, c.name, second + again);
  }
}

// One stripe refuses a write-back of row 0 for good (another writer's
// change, as it claims) while the others take it: the stripe is outdated
// under the lease that stands, and with every stripe needed for a write
// no write-back or commit can do without it. The flush brings it up to
// the others first, from this client's copy of the row and from the
// stripes that agree, and its write-backs and commit go through; it
// failed with EIO "cannot succeed" (nothing but a new lease caught the
// stripe up). Both the flush and the sync, whose lease was ready before
// the stripe fell behind.
TEST_F(CodedRestoreTest, FlushCatchesUpAStripeThatMissedAWriteBackUnderTheStandingLease) {
  struct Case {
    const char* name;
    int refusing;
    bool sync;
  };
  const Case cases[] = {
      {"data stripe refuses, flush", 1, false},
      {"parity refuses, flush", kK, false},
      {"data stripe refuses, sync", 1, true},
      {"parity refuses, sync", kK, true},
  };
  int seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(writer);
    const std::string synced = Pattern(2 * kRowBytes, ++seed);
    const std::string second = Pattern(kRowBytes, ++seed);
    Write(writer, 0, synced);
    writer->Sync();

    cluster::DataFault refuse;
    refuse.device = c.refusing + 1;
    refuse.method = "write";
    refuse.error = pbrpc::CONCURRENT_MODIFICATION;
    refuse.count = 1;
    cluster_.data().AddFault(refuse);
    Write(writer, 0, second);
    bool flushed = true;
    {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      try {
        if (c.sync) {
          writer->Sync();
        } else {
          writer->Flush();
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        flushed = false;
      }
    }
    cluster_.data().ClearFaults();
    if (!flushed) continue;
    ExpectTwoRowsStoredWhole(coded, c.name, second + synced.substr(kRowBytes));
  }
}

// The data services went down without a sync after a write-back of row 0
// that data stripe 0 had written out and data stripe 1 and the parity had
// not, and the writer read the state again under its standing lease. Data
// stripe 0 no longer codes with the parity: a commit must not seal the
// row so, and what a reader decodes through the parity (data stripe 1
// away) is every byte either the synced row or the write; a decode of
// stripe 0's new bytes with the parity's old ones returned bytes that no
// write held. When data stripe 1 answers only after the others, the first
// look takes it as still holding the write, so the parity alone seems to
// have lost it and is left outdated; the restore then rebuilt the parity
// from the two data stripes' different write-backs and failed its commit.
void CodedRestoreTest::ExpectWriteBackKeptByOneDataStripeAloneIsNotSealed(
    bool data_stripe_1_answers_late) {
  const std::string synced = Pattern(kRowBytes, 50);
  const std::string second = Pattern(kRowBytes, 51);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->Sync();
  WriteBackRow(writer, second);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().Crash();
  ASSERT_GT(StoredEcState(0).object_commit_ids(0),
            StoredEcState(1).object_commit_ids(0));
  ASSERT_GT(StoredEcState(0).object_commit_ids(0),
            StoredEcState(2).object_commit_ids(0));

  CodedSegment* coded = Coded(writer);
  if (data_stripe_1_answers_late) {
    cluster_.data().SetDeviceDown(2, false);
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      coded->UpdateEcState();
      return coded->ec_state_holder()->IsStripeOutdated(2);
    }));
    cluster_.data().SetDeviceUp(2);
  }
  ASSERT_TRUE(testing_segments::WaitFor([&] {
    coded->UpdateEcState();
    return coded->ec_state_holder()->GetObjectCommitId(2, 0) ==
           StoredEcState(2).object_commit_ids(0);
  }));
  // No commit covered the write, so the sync may decline to vouch for it.
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    writer->Sync();
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
  }
  ExpectParityMatches(0);
  cluster_.data().SetDeviceDown(2, false);
  FileSegment* reader = OpenExisting("reader", false);
  const std::string read = Read(reader, 0, kRowBytes);
  cluster_.data().SetDeviceUp(2);
  int64_t neither = 0;
  for (int64_t y = 0; y < kRowBytes; ++y) {
    if (read[y] != synced[y] && read[y] != second[y]) ++neither;
  }
  EXPECT_EQ(0, neither);
}

TEST_F(CodedRestoreTest, WriteBackKeptByOneDataStripeAloneIsNotSealed) {
  ExpectWriteBackKeptByOneDataStripeAloneIsNotSealed(false);
}

TEST_F(CodedRestoreTest, WriteBackKeptByOneDataStripeAloneIsNotSealedWhenAnotherAnswersLate) {
  ExpectWriteBackKeptByOneDataStripeAloneIsNotSealed(true);
}

// As above, and the writer, which still holds its lease, reads the row
// while data stripe 1 is away for a moment: the read would decode through
// stripes that kept different write-backs, so it restores the segment
// first, and the restore cannot be done until the stripe answers. The
// read waits for it, as for any stripe that is only away, instead of
// failing with EAGAIN "Cannot repair"; every byte it returns is the
// synced row or the write.
TEST_F(CodedRestoreTest, ReadWaitsForAStripeTheRestoreNeeds) {
  const std::string synced = Pattern(kRowBytes, 52);
  const std::string second = Pattern(kRowBytes, 53);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->Sync();
  WriteBackRow(writer, second);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().Crash();
  CodedSegment* coded = Coded(writer);
  ASSERT_TRUE(testing_segments::WaitFor([&] {
    coded->UpdateEcState();
    return coded->ec_state_holder()->GetObjectCommitId(2, 0) ==
           StoredEcState(2).object_commit_ids(0);
  }));
  ASSERT_TRUE(coded->ec_lease_holder()->HasValidLease());

  cluster_.data().SetDeviceDown(2, false);
  std::thread back([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cluster_.data().SetDeviceUp(2);
  });
  std::string read;
  try {
    read = Read(writer, 0, kRowBytes);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  back.join();
  ASSERT_EQ(kRowBytes, static_cast<int64_t>(read.size()));
  int64_t neither = 0;
  for (int64_t y = 0; y < kRowBytes; ++y) {
    if (read[y] != synced[y] && read[y] != second[y]) ++neither;
  }
  EXPECT_EQ(0, neither);
}

// The data services of data stripe 1 and the parity lost a write-back of
// row 0 that data stripe 0 kept, unseen by the writer, whose truncate then
// flushes: the commit finds the stripes holding other objects than the
// state expects, and the restore that follows takes the row back to what
// k stripes hold, read from the two that lost the write-back. Data stripe
// 1 refuses the first read of that restore once, an error that passes:
// the truncate waits for the stripe, as a read does, instead of failing
// with EAGAIN "Cannot repair" (more stripes than there are parity stripes
// are outdated, but those are the ones the restore brings back); the row
// is one code again, every byte of it synced or written.
TEST_F(CodedRestoreTest, FlushWaitsForAStripeThatItsRestoreNeeds) {
  const std::string synced = Pattern(2 * kRowBytes, 70);
  const std::string second = Pattern(kRowBytes, 71);
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  Write(writer, 0, synced);
  writer->Sync();
  WriteBackRow(writer, second);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->LoseUnsyncedWrites();
  cluster_.data().store(kK + 1)->LoseUnsyncedWrites();
  ASSERT_LT(StoredEcState(1).object_commit_ids(0), StoredEcState(0).object_commit_ids(0));
  ASSERT_LT(StoredEcState(kK).object_commit_ids(0), StoredEcState(0).object_commit_ids(0));

  cluster::DataFault refuse_read;
  refuse_read.device = 2;
  refuse_read.method = "read";
  refuse_read.error = pbrpc::IO_ERROR;
  refuse_read.count = 1;
  cluster_.data().AddFault(refuse_read);
  // The metadata service announces a truncate before the stripes are cut.
  metadata_size_.store(kRowBytes);
  metadata_epoch_.store(1);
  const int64_t waits = GetEcMetrics().waited_for_devices.Get();
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      writer->Truncate(kRowBytes, 1);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  cluster_.data().ClearFaults();
  EXPECT_LT(waits, GetEcMetrics().waited_for_devices.Get());
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches(0);
  // Every byte is the synced row or the write, also decoded through the
  // parity.
  const std::string read = Read(writer, 0, kRowBytes);
  cluster_.data().SetDeviceDown(1, false);
  const std::string decoded = Read(OpenExisting("reader", false), 0, kRowBytes);
  cluster_.data().SetDeviceUp(1);
  EXPECT_EQ(read, decoded);
  int64_t neither = 0;
  for (int64_t y = 0; y < kRowBytes; ++y) {
    if (read[y] != synced[y] && read[y] != second[y]) ++neither;
  }
  EXPECT_EQ(0, neither);
}

// The data services restarted while the stripes held uncommitted
// write-backs of two rows, each stripe having written out some of them in
// order: data stripe 0 both, data stripe 1 and the first parity row 0's,
// the last parity neither. Three stripes lost something, more than there
// are parity stripes, yet each row has k stripes that agree on it: row 0
// at its write-back, row 1 at its last commit. The sync cannot vouch for
// row 1 and says so; the stripes go back row by row to what k of them
// hold, and the writer goes on writing, syncing and reading instead of
// failing or waiting for ever. A sync that fails for another reason before
// the loss shows has answered for it: the next one covers the new write
// only.
TEST_F(CodedStateTest, RestartThatDroppedWriteBacksOnMoreStripesThanParitiesKeepsTheFileUsable) {
  struct Case {
    const char* name;
    // The lease renewal finds the locks gone before the sync, whose commit
    // locks the stripes again under the standing lease; else the commit is
    // the first to meet the restart.
    bool relocked_first;
    // The stripes that lost row 1 refuse the first read of their state
    // after the sync met the restart, while data stripe 0, which may have
    // taken the sync's commit alone by then, answers it: its commit id,
    // above the write-back's, covers nothing the others answer later.
    // What was recorded of the silent ones holds the write-back and must
    // not count for it either.
    bool silent_at_first = false;
    // Data stripe 0 fails the first write-back after the restore.
    bool next_write_misses_stripe_0 = false;
  };
  // The first case's write after the restore also misses a stripe: a case
  // of its own would cost one more restart of the data services.
  const Case cases[] = {{"sync meets the restart", false, false, true},
                        {"stripes locked again before the sync", true},
                        {"stripes that lost the write-back are silent", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::ScopedTunable> interval;
    if (c.relocked_first) interval.emplace("ec.lease_renewal_interval_ms", "50");
    const std::string synced = Pattern(2 * kRowBytes, 50);
    const std::string first = Pattern(kRowBytes, 51);
    const std::string second = Pattern(kRowBytes, 52);
    const std::string third = Pattern(kRowBytes, 53);
    FileSegment* writer = OpenCaseSegment(c.name);
    CodedSegment* coded = Coded(writer);
    Write(writer, 0, synced);
    writer->Sync();
    auto write_back = [&](int64_t offset, const std::string& data) {
      Write(writer, offset, data);
      ASSERT_TRUE(testing_segments::WaitFor(
          [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    };
    write_back(0, first);
    for (const int device : {1, 2, 3}) cluster_.data().store(device)->SyncAll();
    write_back(kRowBytes, second);
    cluster_.data().store(1)->SyncAll();
    // A renewal refused for a lost lock while enough other stripes are
    // still locked takes the lock again at once, and stripes that meet the
    // restart one after the other this way end up all locked again, as if
    // the sync met it first. Only with none of them locked when the first
    // refusal comes does the renewal declare every lock lost: the devices
    // stay away until all renewals failed.
    if (c.relocked_first) {
      for (const int device : {1, 2, 3, 4}) cluster_.data().SetDeviceDown(device, false);
      ASSERT_TRUE(testing_coded::WaitFor([&] {
        return coded->ec_lease_holder()->DebugStringLocked() == "0:U 1:U 2:U 3:U ";
      })) << coded->ec_lease_holder()->DebugStringLocked();
    }
    cluster_.data().Crash();
    ASSERT_LT(StoredEcState(1).object_commit_ids(1), StoredEcState(0).object_commit_ids(1));
    ASSERT_LT(StoredEcState(3).object_commit_ids(0), StoredEcState(2).object_commit_ids(0));
    if (c.relocked_first) {
      for (const int device : {1, 2, 3, 4}) cluster_.data().SetDeviceUp(device);
      ASSERT_TRUE(testing_coded::WaitFor([&] {
        return coded->ec_lease_holder()->DebugStringLocked() == "0:X 1:X 2:X 3:X ";
      })) << coded->ec_lease_holder()->DebugStringLocked();
    }
    if (c.silent_at_first) {
      for (const int device : {2, 3, 4}) {
        cluster::DataFault silent;
        std::string error;
        ASSERT_TRUE(cluster::ParseDataFault(
            "method=getFileSize count=1 error=INVALID_ARGUMENTS", &silent, &error))
            << error;
        silent.device = device;
        cluster_.data().AddFault(silent);
      }
    }

    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      writer->Sync();
      ADD_FAILURE() << "the sync vouched for row 1, which data stripe 0 lost";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    }
    // What the stripes hold of row 1: a byte of either write, never another.
    const std::string row1 = Read(writer, kRowBytes, kRowBytes);
    for (int64_t y = 0; y < kRowBytes; ++y) {
      if (row1[y] != second[y] && row1[y] != synced[kRowBytes + y]) {
        ADD_FAILURE() << "row 1 byte " << y << " was never written";
        break;
      }
    }
    if (c.next_write_misses_stripe_0) {
      cluster::DataFault once;
      std::string error;
      ASSERT_TRUE(cluster::ParseDataFault("method=write count=1 error=IO_ERROR",
                                          &once, &error))
          << error;
      once.device = 1;
      cluster_.data().AddFault(once);
    }
    Write(writer, kRowBytes, third);
    ASSERT_NO_THROW(writer->Sync());
    // A write-back counts once the data stripes and the parities it needs
    // took it, and a stripe that missed it for a passing error stays
    // outdated for the rest of the lease. After the restart that error
    // need not be injected: a connection whose reconnect backoff grew while
    // the services were away fails its first request at once. The catch-up
    // rebuilds the stripe from the others, to the commit and the parities.
    ASSERT_NO_THROW(writer->CatchUp({}));
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    EXPECT_EQ(first + third, Read(writer, 0, 2 * kRowBytes));
    // The parities serve a reader in place of both data stripes.
    cluster_.data().SetDeviceDown(1, false);
    cluster_.data().SetDeviceDown(2, false);
    FileSegment* reader = OpenExisting("reader", false);
    EXPECT_EQ(first + third, Read(reader, 0, 2 * kRowBytes));
    cluster_.data().SetDeviceUp(1);
    cluster_.data().SetDeviceUp(2);
    coded->ec_lease_holder()->ReleaseLease();
    cluster_.data().ClearFaults();
  }
}

// The data services went down without a sync after a write-back that
// only data stripe 0 had written out; the writer learns of it when its
// truncation commits first, and restores the segment there. The size the
// metadata service already announced for the truncation is not yet what
// the stripes hold: the restore works on what they hold, and the cut that
// follows takes the file to its new end.
TEST_F(CodedRestoreTest, RestoreInsideATruncationLeavesTheCutToIt) {
  const std::string synced = Pattern(kLength, 30);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->Sync();
  Write(writer, 2 * kRowBytes, Pattern(2 * kRowBytes, 31));
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  cluster_.data().store(1)->SyncAll();
  cluster_.data().Crash();

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ExpectCutThenGrowShowsZeros(writer, synced, [] {});
}

// As above, but the state read that follows the truncation's failed commit
// meets a stripe whose connection the restart reset and that refuses
// requests for a moment. That stripe is not outdated, only silent: the
// truncation waits for it and reads the state again, instead of failing
// with EIO "too many stripes are outdated" when every stripe is needed for
// the commit.
struct SilentStateReadCase {
  const char* name;
  int64_t device;
  int64_t refusals;  // of the state reads that follow the failed commit
};

class CodedRestoreSilentStateReadTest
    : public CodedRestoreTest,
      public ::testing::WithParamInterface<SilentStateReadCase> {};

TEST_P(CodedRestoreSilentStateReadTest, TruncationWaitsForTheStripeAfterItsCommitFailed) {
  const SilentStateReadCase& c = GetParam();
  const std::string synced = Pattern(kLength, 30);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->Sync();
  CodedSegment* coded = Coded(writer);
  // The truncation's commit is the first to meet the loss: a periodic
  // pass that committed the write-back first is followed by another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Write(writer, 2 * kRowBytes, Pattern(2 * kRowBytes, 31 + attempt));
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    if (coded->ec_state_holder()->NeedsCommit()) break;
  }
  ASSERT_TRUE(coded->ec_state_holder()->NeedsCommit());
  cluster_.data().store(1)->SyncAll();
  // What a restart loses; the connection it resets is the fault below.
  for (int device = 1; device <= kK + kM; ++device) {
    cluster_.data().store(device)->LoseUnsyncedWrites();
  }
  cluster::DataFault reset;
  reset.device = c.device;
  reset.method = "getFileSize";
  reset.error = pbrpc::NETWORK_ERROR;
  reset.count = c.refusals;
  cluster_.data().AddFault(reset);

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ExpectCutThenGrowShowsZeros(writer, synced, [&] {
    cluster_.data().ClearFaults();
    ExpectEveryStripeUpToDate(coded);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Stripes, CodedRestoreSilentStateReadTest,
    ::testing::Values(SilentStateReadCase{"DataStripe1Once", 2, 1},
                      SilentStateReadCase{"ParityOnce", 3, 1},
                      SilentStateReadCase{"ParityThreeTimes", 3, 3}),
    [](const ::testing::TestParamInfo<SilentStateReadCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(CodedStateTest, CatchUpOfAStripeThatIsGoneFailsAndChangesNothing) {
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(kRowBytes, 4));
  writer->Sync();
  ASSERT_TRUE(cluster_.data().LoseFile(
      2, BaseSegment::StorageFileId(SegmentCluster::kFileId, 0, 1)));
  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  coded->UpdateEcState();
  const std::string before = coded->ec_state_holder()->ShortDebugStringLocked();
  MutexLock lock(coded->mutex());
  try {
    coded->CatchUpUnmutexed({1}, true);
    ADD_FAILURE() << "caught up a lost stripe";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EAGAIN, e.posix_errno());
    EXPECT_EQ(EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE, e.ec_error());
    EXPECT_STREQ("Stripe 1 of file F is unavailable or lost", e.what());
  }
  EXPECT_EQ(before, coded->ec_state_holder()->ShortDebugStringLocked());
}

class CodedEncryptedStateTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  CodedEncryptedStateTest() : SmallCodedSegmentFixture(/*encrypted=*/true) {}
};

// An encrypted block row never written is padding on every stripe. A
// parity stripe that answers padding where a data stripe holds data
// disagrees with it about the block row, and no decode settles that: the
// operation that needs the row fails with an errno, and the process and
// what the stripes store stay as they were.
TEST_F(CodedEncryptedStateTest, ParityAnsweringPaddingBesideDataFailsTheOperation) {
  struct Case {
    const char* name;
    bool catch_up;  // else a read that decodes data stripe 1
  };
  const Case cases[] = {
      {"catch-up of a lagging data stripe", true},
      {"read around a data stripe that is down", false},
  };
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment("writer" + std::to_string(n));
    std::string data = Pattern(kRowBytes, 60 + n);
    Write(writer, 0, data);
    writer->Sync();
    if (c.catch_up) {
      // Data stripe 1 misses the row's second write and its commit.
      cluster_.data().SetDeviceDown(2, false);
      data = Pattern(kRowBytes, 70 + n);
      Write(writer, 0, data);
      writer->Sync();
      cluster_.data().SetDeviceUp(2);
    }
    FileSegment* next = OpenExisting("next" + std::to_string(n));
    // The last parity's reads leave out the object's last two blocks,
    // which the client then takes for padding; the decode of stripe 1
    // reads stripes 0 and 3.
    cluster::DataFault fault;
    fault.device = kK + kM;
    fault.method = "read";
    fault.drop_blocks = 2;
    cluster_.data().AddFault(fault);
    if (!c.catch_up) cluster_.data().SetDeviceDown(2, false);
    try {
      if (c.catch_up) {
        Coded(next)->UpdateEcState();
        next->CatchUp({1});
      } else {
        Read(next, 0, kRowBytes);
      }
      ADD_FAILURE() << "the stripes' disagreement went unnoticed";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    }
    cluster_.data().ClearFaults();
    cluster_.data().SetDeviceUp(2);

    // A client that hears the services answer in full again finds the
    // row as it was written.
    FileSegment* later = OpenExisting("later" + std::to_string(n));
    if (c.catch_up) {
      Coded(later)->UpdateEcState();
      later->CatchUp({1});
      ExpectEveryStripeUpToDate(Coded(later), StoredEcState(0).commit_id());
    }
    cluster_.data().SetDeviceDown(1, false);
    EXPECT_EQ(data, Read(later, 0, kRowBytes));
    cluster_.data().SetDeviceUp(1);
    ++n;
  }
}

// The same disagreement met by the catch-up that a writer's new lease
// runs, while too few stripes are current for a write without it: waiting
// for devices never settles what the stripes hold, so the write fails at
// once with the catch-up's error instead of waiting (for ever, unless the
// caller gives up) for devices that are all there.
TEST_F(CodedEncryptedStateTest, WriterWhoseCatchUpMeetsPaddingBesideDataFailsAtOnce) {
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  FileSegment* first = Open("first", true);
  Write(first, 0, Pattern(kRowBytes, 80));
  first->Sync();
  // Data stripe 1 misses the row's second write and its commit.
  cluster_.data().SetDeviceDown(2, false);
  const std::string data = Pattern(kRowBytes, 81);
  Write(first, 0, data);
  first->Sync();
  cluster_.data().SetDeviceUp(2);
  Coded(first)->ec_lease_holder()->ReleaseLease();

  // Parity stripe 2 is away, so the writer needs stripe 1 caught up; its
  // decode reads stripes 0 and 3, and stripe 3's reads leave out the
  // object's last two blocks, which the client takes for padding.
  cluster_.data().SetDeviceDown(3, false);
  cluster::DataFault fault;
  fault.device = kK + kM;
  fault.method = "read";
  fault.drop_blocks = 2;
  cluster_.data().AddFault(fault);
  FileSegment* second = OpenExisting("second");
  const int64_t waits = GetEcMetrics().waited_for_devices.Get();
  try {
    Write(second, kBlock, Pattern(100, 82), true);
    ADD_FAILURE() << "the write went through over stripes that disagree";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
  }
  EXPECT_EQ(waits, GetEcMetrics().waited_for_devices.Get())
      << "the write waited for devices";
  cluster_.data().ClearFaults();
  cluster_.data().SetDeviceUp(3);

  // Nothing was written over the row.
  FileSegment* later = OpenExisting("later");
  Coded(later)->UpdateEcState();
  later->CatchUp({1});
  cluster_.data().SetDeviceDown(1, false);
  EXPECT_EQ(data, Read(later, 0, kRowBytes));
  cluster_.data().SetDeviceUp(1);
}

class CodedTwoParityRestoreTest : public testing_coded::SmallCodedSegmentFixture<4, 2, 8> {};

// The services of both parity stripes restarted after write-backs of rows
// 0 to 4 that the data stripes had written out: the parities lost them.
// The writer had written one block into each of those rows again, so they
// are open (as many as a segment keeps) and their write-backs go in place,
// naming the objects the parities lost. A read of row 5 that must decode
// a damaged block waits for room behind them, and those write-backs
// cannot succeed until the state is read again and the parities made the
// code of the data stripes' rows. The read failed with EIO "Cannot write
// F while its open rows' write-backs find stripes holding other objects
// than its state expects", a writer's failure; it restores the segment
// instead and reads the row.
TEST_F(CodedTwoParityRestoreTest, ReadWaitingForRoomBehindWriteBacksThatMeetLostObjects) {
  // Pauses of no whole second between the write-backs' attempts.
  test_support::ScopedTunable delay("ec-initial-retry-delay", "0.1");
  constexpr int64_t kOpen = 5;
  const std::string synced = Pattern((kOpen + 1) * kRowBytes, 120);
  const std::string second = Pattern(kOpen * kRowBytes, 121);
  const std::string patch = Pattern(kBlock, 122);
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  Write(writer, 0, synced);
  writer->Sync();
  Write(writer, 0, second);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  std::string expected = second + synced.substr(kOpen * kRowBytes);
  std::optional<BackgroundWritebackGate::Closed> closed;
  closed.emplace(coded->background_writebacks());
  for (int64_t row = 0; row < kOpen; ++row) {
    Write(writer, row * kRowBytes + kBlock, patch);
    expected.replace(row * kRowBytes + kBlock, patch.size(), patch);
  }
  ASSERT_EQ(kOpen, static_cast<int64_t>(coded->coding_row_manager()->GetDirtyRows().size()));
  for (int device = 1; device <= kK + kM; ++device) {
    if (device <= kK) {
      cluster_.data().store(device)->SyncAll();
    } else {
      cluster_.data().store(device)->LoseUnsyncedWrites();
    }
  }
  ASSERT_LT(StoredEcState(kK).object_commit_ids(0), StoredEcState(0).object_commit_ids(0));
  ASSERT_TRUE(cluster_.data().store(1)->CorruptStoredByte(StorageFile(0), kOpen, 0));
  closed.reset();

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    EXPECT_TRUE(Read(writer, kOpen * kRowBytes, kRowBytes) == synced.substr(kOpen * kRowBytes))
        << "row " << kOpen << " reads otherwise";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the read failed: " << e.what();
  }
  try {
    writer->Sync();
  } catch (const PosixErrorException& e) {
    // The write-backs the parities lost were never synced.
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
  }
  EXPECT_NO_THROW(writer->Sync());
  ExpectEveryStripeUpToDate(coded);
  for (int64_t row = 0; row < kOpen; ++row) ExpectParityMatches(row);
  EXPECT_TRUE(Read(writer, 0, kOpen * kRowBytes) == expected.substr(0, kOpen * kRowBytes))
      << "the writer reads other rows";
  coded->ec_lease_holder()->ReleaseLease();
  cluster_.data().SetDeviceDown(2, false);
  cluster_.data().SetDeviceDown(3, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_TRUE(Read(reader, 0, kOpen * kRowBytes) == expected.substr(0, kOpen * kRowBytes))
      << "a reader decodes other rows";
  cluster_.data().SetDeviceUp(2);
  cluster_.data().SetDeviceUp(3);
}

TEST_F(CodedStateTest, HealthReportOfHealthyAndDegradedSegments) {
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(kRowBytes, 5));
  writer->Sync();

  // Never loaded: the report loads the state first.
  FileSegment* reader = OpenExisting("reader");
  ASSERT_FALSE(Coded(reader)->ec_state_holder()->IsInitialized());
  const nlohmann::json healthy = Coded(reader)->GetHealthReport();
  EXPECT_EQ("EC2+2", healthy.at("redundancy"));
  EXPECT_EQ(0, healthy.at("segment_start_offset"));
  EXPECT_EQ(kLength, healthy.at("segment_length"));
  EXPECT_EQ("OK", healthy.at("status"));
  EXPECT_EQ(5u, healthy.size());
  EXPECT_EQ(healthy, Coded(reader)->GetRedundancyStatus());

  EXPECT_EQ("", healthy.at("details"));

  // A device away within what the code tolerates, for a client that never
  // heard from it: still OK, explained.
  cluster_.data().SetDeviceDown(2, false);
  FileSegment* late = OpenExisting("late reader");
  const nlohmann::json away = Coded(late)->GetHealthReport();
  EXPECT_EQ("OK", away.at("status")) << away.dump();
  EXPECT_NE("", away.at("details").get<std::string>());
  cluster_.data().SetDeviceUp(2);

  // A stripe lost for good: degraded.
  ASSERT_TRUE(cluster_.data().LoseFile(
      2, BaseSegment::StorageFileId(SegmentCluster::kFileId, 0, 1)));
  Coded(reader)->UpdateEcState();
  const nlohmann::json degraded = Coded(reader)->GetHealthReport();
  EXPECT_EQ("DEGRADED", degraded.at("status")) << degraded.dump();
  EXPECT_NE("", degraded.at("details").get<std::string>());
  EXPECT_EQ("EC2+2", degraded.at("redundancy"));

  // The state text names every stripe.
  const std::string text = Coded(reader)->GetEcStateString();
  EXPECT_FALSE(text.empty());
}

TEST(CodedHealthReportTest, NamesWideCodesAndFarSegments) {
  // k = 10, m = 4, the segment at 8 GiB: only the geometry matters, the
  // segment is a new file's and is never read.
  constexpr int64_t kObject = CodedStateTest::kObject;
  constexpr int32_t kBlock = CodedStateTest::kBlock;
  const int64_t start = int64_t{8} * 1024 * 1024 * 1024;
  const int64_t length = int64_t{10} * kObject * 2;
  SegmentCluster cluster(Geometry{kObject, kBlock, 10, true, 4});
  cluster.Build(start, length);
  cluster.Drop();
  pbrpc::DistributionSchema schema = cluster.schema();
  schema.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
  CodedSegment coded("prefix", cluster.factory(), nullptr,
                     SegmentCluster::kFileId, start, length, kObject, kBlock,
                     1, 5, 1, schema, true, nullptr, 0, nullptr, nullptr);
  coded.SetFileHasJustBeenCreated();
  const nlohmann::json report = coded.GetHealthReport();
  EXPECT_EQ("EC10+4", report.at("redundancy"));
  EXPECT_EQ(start, report.at("segment_start_offset"));
  EXPECT_EQ(length, report.at("segment_length"));
  EXPECT_EQ("OK", report.at("status"));
  coded.Close();
}

class CodedRestoreFullTableTest : public testing_coded::SmallCodedSegmentFixture<2, 1, 8> {
 protected:
  // Of the requests received since `calls_before` (total calls), the most
  // that asked device `device` in a row to write object `object` over
  // object commit id `expected`, with no read of its state in between.
  int64_t MostAsksOverARecordWithoutARead(int64_t calls_before, int64_t device,
                                          int64_t object, int64_t expected) {
    const std::vector<cluster::RecordedRequest> recorded =
        cluster_.data().recorded_requests();
    const int64_t since = cluster_.data().total_calls() - calls_before;
    EXPECT_LE(since, static_cast<int64_t>(recorded.size())) << "not all recorded";
    int64_t in_a_row = 0;
    int64_t most = 0;
    for (size_t i = recorded.size() - std::min<size_t>(recorded.size(), static_cast<size_t>(since));
         i < recorded.size(); ++i) {
      const cluster::RecordedRequest& r = recorded[i];
      if (r.device != device) continue;
      if (r.method == "getEcState" || r.method == "getFileSize") {
        in_a_row = 0;
      } else if (r.method == "write" && r.request.write_request().object_number() == object) {
        const auto& ids = r.request.write_request().write_ec_options().expected_object_commit_id();
        if (std::find(ids.begin(), ids.end(), expected) != ids.end()) {
          most = std::max(most, ++in_a_row);
        }
      }
    }
    return most;
  }
};

// The data services went down without a sync while the stripes held a
// write-back of row 0, and the writer then filled its table of open rows
// with unwritten data, row 0 among them. Data stripe 0 had written the
// write-back out; data stripe 1 and the parity lost it. The parity's
// service was still coming back when the writer read the stripes' state
// (a read's retry, then the lease's read): counted with its record, it
// made data stripe 1 outdated for missing what "the others" hold, and
// kept a record of objects it no longer held. A write into a new row (or
// a sync) needs data stripe 1 back: its restore first writes the rows
// back, whole to the stripe behind, and the parity refused every one of
// them for the recorded object. The restore then waited for room in the
// full table, and the writer failed with EIO "too many stripes are
// outdated to write its open rows back" over rows it still held, one
// read of the state before every stripe could take them.
TEST_F(CodedRestoreFullTableTest, RowsWrittenBackAgainstAStaleParityRecordGoOutOnTheNextPass) {
  constexpr int64_t kDirtyRows = 5;
  struct Case {
    const char* name;
    bool write_new_row;
  };
  const Case cases[] = {
      {"sync", false},
      {"synced write into a new row", true},
  };
  uint32_t seed = 190;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* writer = OpenCaseSegment(std::string("writer ") + c.name);
    CodedSegment* coded = Coded(writer);
    const std::string synced = Pattern(kLength, seed += 4);
    Write(writer, 0, synced);
    writer->Sync();
    Write(writer, 0, Pattern(kRowBytes, seed + 1));
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    ASSERT_TRUE(StoredEcState(0).dirty());
    std::optional<BackgroundWritebackGate::Closed> closed;
    closed.emplace(coded->background_writebacks());
    const std::string again = Pattern(kDirtyRows * kRowBytes, seed + 2);
    Write(writer, 0, again);
    ASSERT_EQ(kDirtyRows,
              static_cast<int64_t>(coded->coding_row_manager()->GetDirtyRows().size()));
    const int64_t written_back = StoredEcState(0).object_commit_ids(0);
    cluster::DataFault silent;
    silent.device = kK + 1;
    silent.method = "getEcState";
    silent.error = pbrpc::INVALID_ARGUMENTS;
    cluster_.data().AddFault(silent);
    cluster_.data().store(1)->SyncAll();
    cluster_.data().Crash();
    ASSERT_EQ(written_back, StoredEcState(0).object_commit_ids(0));
    for (int stripe = 1; stripe < kK + kM; ++stripe) {
      ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back) << stripe;
    }
    ASSERT_TRUE(testing_segments::WaitFor([&] {
      coded->UpdateEcState();
      return coded->ec_state_holder()->GetObjectCommitId(1, 0) ==
             StoredEcState(1).object_commit_ids(0);
    }));
    cluster_.data().ClearFaults();
    ASSERT_TRUE(coded->ec_state_holder()->IsStripeOutdated(1));
    ASSERT_EQ(written_back, coded->ec_state_holder()->GetObjectCommitId(kK, 0));
    silent.method = "getFileSize";
    silent.count = 1;
    cluster_.data().AddFault(silent);

    const std::string fresh = Pattern(kRowBytes, seed + 3);
    const int64_t calls_before = cluster_.data().total_calls();
    {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      try {
        // A synced write vouches for its own bytes; the write-back the
        // services lost is the sync's to own up to.
        if (c.write_new_row) Write(writer, kDirtyRows * kRowBytes, fresh, true);
        writer->Sync();
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EIO, e.posix_errno()) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch")) << e.what();
      }
    }
    // The parity refuses row 0 for the recorded object as long as that
    // record stands. Until its state is read again it is asked once by the
    // row's own write-back and once by the row's whole write to the
    // stripe behind, not at every pass of their retry loops: those passes
    // cost four seconds of pauses and more, where the sync otherwise
    // pauses for two.
    EXPECT_GE(2, MostAsksOverARecordWithoutARead(calls_before, kK + 1, 0, written_back));
    closed.reset();
    EXPECT_NO_THROW(writer->Sync());
    EXPECT_FALSE(coded->coding_row_manager()->HasDirtyRows());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches();
    std::string expected = again + synced.substr(again.size());
    if (c.write_new_row) expected.replace(kDirtyRows * kRowBytes, kRowBytes, fresh);
    EXPECT_EQ(expected, Read(writer, 0, kLength));
    // Decoded through the parity, the rows read the same.
    cluster_.data().SetDeviceDown(1, false);
    FileSegment* reader = OpenExisting(std::string("decoding ") + c.name, false);
    EXPECT_EQ(expected, Read(reader, 0, kLength));
    cluster_.data().SetDeviceUp(1);
  }
}

// A catch-up keeps the background write-backs out while it rebuilds rows,
// and a row that it opens takes a place in the table that bounds the
// writer's open rows. The writer's table is full of rows that hold
// unwritten data when it loses every lock; the new lease that its next
// write takes finds the parity lagging and catches it up. That catch-up
// waited for room that only a write-back it kept out could make, and the
// write never returned; it opens its row beyond the bound instead.
TEST_F(CodedTwoParityRestoreTest, CatchUpWithTheTableFullOfUnwrittenRowsGoesOn) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  constexpr int64_t kDirtyRows = 5;
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  std::string expected = Pattern(kLength, 201);
  Write(writer, 0, expected);
  writer->Sync();
  // The last parity misses a write of the last row and its commit.
  cluster_.data().SetDeviceDown(kK + kM, false);
  const std::string missed = Pattern(kBlock, 202);
  Write(writer, kLength - kRowBytes, missed, true);
  expected.replace(kLength - kRowBytes, missed.size(), missed);
  cluster_.data().SetDeviceUp(kK + kM);
  ASSERT_STREQ("OUTDATED", Health(coded, kK + kM - 1));
  const std::string patch = Pattern(kBlock, 203);
  // Closed until every lock is lost: an opened gate may let the
  // background write a row back before the table is counted.
  std::optional<BackgroundWritebackGate::Closed> closed;
  closed.emplace(coded->background_writebacks());
  for (int64_t row = 0; row < kDirtyRows; ++row) {
    Write(writer, row * kRowBytes + kBlock, patch);
    expected.replace(row * kRowBytes + kBlock, patch.size(), patch);
  }
  ASSERT_EQ(kDirtyRows,
            static_cast<int64_t>(coded->coding_row_manager()->GetDirtyRows().size()));
  EcLeaseHolder* lease = coded->ec_lease_holder();
  ASSERT_TRUE(LoseEveryLock(lease)) << lease->DebugStringLocked();
  closed.reset();

  std::atomic<bool> done{false};
  std::string failure;
  std::thread next_write([&] {
    try {
      Write(writer, kDirtyRows * kRowBytes + kBlock, patch);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done.store(true);
  });
  EXPECT_TRUE(testing_segments::WaitFor([&] { return done.load(); }))
      << "the write waits for ever";
  next_write.join();
  EXPECT_EQ("", failure);
  expected.replace(kDirtyRows * kRowBytes + kBlock, patch.size(), patch);
  EXPECT_NO_THROW(writer->Sync());
  ExpectEveryStripeUpToDate(coded);
  ExpectParityMatches();
  EXPECT_EQ(expected, Read(writer, 0, kLength));
  lease->ReleaseLease();
  // Decoded through the parities, the rows read the same.
  cluster_.data().SetDeviceDown(1, false);
  cluster_.data().SetDeviceDown(2, false);
  FileSegment* reader = OpenExisting("decoding reader", false);
  EXPECT_EQ(expected, Read(reader, 0, kLength));
  cluster_.data().SetDeviceUp(1);
  cluster_.data().SetDeviceUp(2);
}

}  // namespace
}  // namespace varnelo
