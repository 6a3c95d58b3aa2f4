// Copyright the libvarnelo authors.
//
// The erasure-coding state of coded segments as the data services report
// it: retrieval, locks lost and asked for again, encrypted stripes that
// disagree, and the health report, against the test cluster's data
// service.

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
#include "file/coded/coded_segment_state_fixture_for_testing.h"
#include "file/coded/commit_gate.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_coded::CodedStateTest;
using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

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
  writer->base_segment()->Sync();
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
  writer->base_segment()->Sync();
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
  writer->base_segment()->Sync();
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
  writer->base_segment()->Sync();
  const int64_t first_commit = StoredEcState(3).commit_id();
  ASSERT_GE(first_commit, 1);
  // The last parity stripe misses the second row and its commit.
  cluster_.data().SetDeviceDown(4, false);
  Write(writer, kRowBytes, second);
  writer->base_segment()->Sync();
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
  { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); }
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
    writer->base_segment()->Sync();
    // The last parity stripe misses the second row and its commit.
    cluster_.data().SetDeviceDown(kK + kM, false);
    Write(writer, kRowBytes, second);
    writer->base_segment()->Sync();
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
      return lease->Description() == "0:L 1:L 2:L 3:X ";
    })) << lease->Description();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ("0:L 1:L 2:L 3:X ", lease->Description());
    ASSERT_TRUE(lease->HasValidLease());
    cluster_.data().ClearFaults();

    const std::string more = Pattern(kRowBytes, 33);
    ASSERT_NO_THROW(Write(front, kRowBytes, more, !c.unwritten_rows));
    data += more;
    EXPECT_EQ("0:L 1:L 2:L 3:L ", lease->Description());
    if (c.unwritten_rows) front->base_segment()->Sync();
    EXPECT_EQ(StoredData(0, 2 * kRowBytes), data);
    ExpectParityMatches(0);
    ExpectParityMatches(1);
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    ExpectEveryStripeUpToDate(coded, commit_id);
    // The next case's segment takes the cluster's layout: no renewal of
    // this one may follow.
    front->base_segment()->Sync();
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
  coded->flush()->WaitForAsyncFlushAndCommits();
  ASSERT_TRUE(coded->ec_state_holder()->NeedsCommit());

  RefuseLocks({3, 4});
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->Description() == "0:L 1:L 2:X 3:X ";
  })) << lease->Description();
  // The text shows a lock lost as soon as its renewal is refused; the
  // refusals end once both stripes are marked to be asked again.
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->AsksLockAgain(2) && lease->AsksLockAgain(3);
  })) << lease->Description();
  ASSERT_EQ("0:L 1:L 2:X 3:X ", lease->Description());
  ASSERT_TRUE(lease->HasValidLease());
  cluster_.data().ClearFaults();

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  ASSERT_NO_THROW(front->base_segment()->Flush());
  ExpectEveryStripeUpToDate(coded,
                            coded->ec_state_holder()->GetCurrentCommitId());
  ExpectParityMatches(0);
  EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row differs";
  front->base_segment()->Sync();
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
        testing_segments::ReadPieces(
            front, Range(start_, kBlock), collector.GetView(),
            ReadOptions{.direct = true, .pattern = AccessPattern::kSequential},
            nullptr);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    // The read is under way (stripe 0's answer is late) when the locks go.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RefuseLocks({2, 3, 4});
    const bool lost = testing_coded::WaitFor([&] {
      return lease->Description() == "0:L 1:X 2:X 3:X " &&
             lease->AsksLockAgain(1) && lease->AsksLockAgain(2) &&
             lease->AsksLockAgain(3);
    });
    EXPECT_TRUE(lost) << lease->Description();
    if (c.away_ms > 0) {
      for (const int64_t device : {2, 3, 4}) {
        cluster_.data().SetDeviceDown(device, false);
      }
    }
    cluster_.data().ClearFaults();
    if (c.away_ms > 0) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(kLateAnswerMs + c.away_ms));
      for (const int64_t device : {2, 3, 4})
        cluster_.data().SetDeviceUp(device);
    }
    reader.join();
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_TRUE(got == data.substr(0, kBlock)) << "read differs";
    front->base_segment()->Sync();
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
  first->base_segment()->Sync();
  Coded(first)->ec_lease_holder()->ReleaseLease();
  // The second writer holds the lease and none of row 0's blocks.
  FileSegment* second = OpenExisting("second");
  const std::string tail = Pattern(kBlock, 42);
  Write(second, kRowBytes, tail, true);
  data += tail;
  EcLeaseHolder* lease = Coded(second)->ec_lease_holder();
  ASSERT_EQ("0:L 1:L 2:L 3:L ", lease->Description());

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
      testing_segments::WritePieces(
          second, Range(start_ + 1000, static_cast<int64_t>(patch.size())),
          patch.data(), WriteOptions{.pattern = AccessPattern::kSequential},
          [&written](int64_t n) { written.store(n); });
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
  ASSERT_TRUE(all_lost) << state->ShortDescription();
  ASSERT_EQ("", failure);
  ASSERT_EQ(static_cast<int64_t>(patch.size()), written.load());
  // Locked anew; not necessarily every stripe: the negotiation may have
  // run while the services still refused some locks, and those wait for
  // the next operation over the stripes to ask for them again (or for the
  // lease to be given back and taken anew).
  EXPECT_TRUE(lease->HasValidLease()) << lease->Description();
  data.replace(1000, patch.size(), patch);

  second->base_segment()->Sync();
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
  ASSERT_TRUE(lost) << lease->Description();
  EXPECT_EQ("", failure);
  data.replace(1000, patch.size(), patch);

  EXPECT_NO_THROW(writer->base_segment()->Sync());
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
    ASSERT_TRUE(all_lost) << lease->Description();
    ASSERT_EQ(std::nullopt, failure);

    data += more;
    EXPECT_EQ("0:L 1:L 2:L 3:L ", lease->Description());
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
    front->base_segment()->Sync();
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
TEST_F(CodedStateTest,
       WriterWaitingForRoomWaitsWhileTheWriteBackTakesTheLeaseAnew) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  FileSegment* front = Open("writer", true);
  const std::string dirty = Pattern(kRowBytes - kBlock, 51);
  Write(front, 0, dirty);
  CodedSegment* coded = Coded(front);
  EcLeaseHolder* lease = coded->ec_lease_holder();

  // The writer takes its lease reference and is held before it looks for
  // a row until every lock is lost: a write that comes later negotiates
  // the lease itself before it waits for a row.
  // Released from inside LoseEveryLock's condition, once: an optional
  // rather than a scope, which the lock analysis would take for held
  // to its end.
  std::optional<MutexLock> parked(
      std::in_place, coded->coding_row_manager()->read_references_mutex());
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
  ASSERT_TRUE(testing_coded::WaitFor([&] {
    return lease->GetUnusedTimeMs() == 0;
  })) << "the writer took no lease reference";
  // Released once every lock is lost; the services answer again after the
  // writer has looked at the rows three times (every 500 ms), or failed,
  // and then while the write-back's negotiation pauses between rounds: a
  // round that the services' return met half way took some stripes'
  // refusals (unknown, then) with the others' locks, and those stripes
  // rightly missed the write.
  std::optional<std::chrono::steady_clock::time_point> released;
  const bool all_lost = LoseEveryLock(lease, [&] {
    if (!released) {
      parked.reset();
      released = std::chrono::steady_clock::now();
    }
    return done.load() || (std::chrono::steady_clock::now() - *released >
                               std::chrono::milliseconds(1600) &&
                           GetEcMetrics().waiting_for_devices.Get() > 0);
  });
  parked.reset();
  writer.join();
  ASSERT_TRUE(all_lost) << lease->Description();
  ASSERT_EQ(std::nullopt, failure);

  EXPECT_EQ("0:L 1:L 2:L 3:L ", lease->Description());
  EXPECT_TRUE(StoredData(0, kRowBytes - kBlock) == dirty)
      << "first row differs";
  EXPECT_TRUE(StoredData(kRowBytes, kBlock) == synced) << "second row differs";
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  ExpectEveryStripeUpToDate(coded,
                            coded->ec_state_holder()->GetCurrentCommitId());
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
  const Case cases[] = {{"same block row", kBlock + 10},
                        {"another block row", 3 * kBlock + 10}};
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

    FileSegment* second =
        OpenExistingAsOtherClient(std::string("second ") + c.name);
    const std::string theirs = Pattern(100, ++seed);
    Write(second, c.theirs_at, theirs, true);
    data.replace(c.theirs_at, theirs.size(), theirs);
    second->base_segment()->Sync();

    first->base_segment()->Sync();
    const std::string stored = StoredData(0, kRowBytes);
    EXPECT_TRUE(stored.substr(10, mine.size()) == mine)
        << "the first's bytes are lost";
    EXPECT_TRUE(stored.substr(c.theirs_at, theirs.size()) == theirs)
        << "the other's bytes are lost";
    EXPECT_TRUE(stored == data) << "stored row differs";
    ExpectParityMatches(0);
    EXPECT_TRUE(Read(OpenExisting(std::string("reader ") + c.name, false), 0,
                     kRowBytes) == data)
        << "a reader reads another row";
    Coded(first)->ec_lease_holder()->ReleaseLease();
  }
}

class CodedEncryptedStateTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  CodedEncryptedStateTest() : SmallCodedSegmentFixture(/*encrypted=*/true) {}
};

// An encrypted block row never written is padding on every stripe. A
// parity stripe that answers padding where a data stripe holds data
// disagrees with it about the block row, and no decode settles that: the
// operation that needs the row fails with an errno, and the process and
// what the stripes store stay as they were.
TEST_F(CodedEncryptedStateTest,
       ParityAnsweringPaddingBesideDataFailsTheOperation) {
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
    writer->base_segment()->Sync();
    if (c.catch_up) {
      // Data stripe 1 misses the row's second write and its commit.
      cluster_.data().SetDeviceDown(2, false);
      data = Pattern(kRowBytes, 70 + n);
      Write(writer, 0, data);
      writer->base_segment()->Sync();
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
        next->base_segment()->CatchUp({1});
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
      later->base_segment()->CatchUp({1});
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
TEST_F(CodedEncryptedStateTest,
       WriterWhoseCatchUpMeetsPaddingBesideDataFailsAtOnce) {
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  FileSegment* first = Open("first", true);
  Write(first, 0, Pattern(kRowBytes, 80));
  first->base_segment()->Sync();
  // Data stripe 1 misses the row's second write and its commit.
  cluster_.data().SetDeviceDown(2, false);
  const std::string data = Pattern(kRowBytes, 81);
  Write(first, 0, data);
  first->base_segment()->Sync();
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
  later->base_segment()->CatchUp({1});
  cluster_.data().SetDeviceDown(1, false);
  EXPECT_EQ(data, Read(later, 0, kRowBytes));
  cluster_.data().SetDeviceUp(1);
}

TEST_F(CodedStateTest, HealthReportOfHealthyAndDegradedSegments) {
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(kRowBytes, 5));
  writer->base_segment()->Sync();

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
                     SegmentCluster::kFileId, start, length, kObject, kBlock, 1,
                     5, 1, schema, true, nullptr, 0, nullptr, nullptr);
  coded.SetFileHasJustBeenCreated();
  const nlohmann::json report = coded.GetHealthReport();
  EXPECT_EQ("EC10+4", report.at("redundancy"));
  EXPECT_EQ(start, report.at("segment_start_offset"));
  EXPECT_EQ(length, report.at("segment_length"));
  EXPECT_EQ("OK", report.at("status"));
  coded.Close();
}

}  // namespace
}  // namespace varnelo
