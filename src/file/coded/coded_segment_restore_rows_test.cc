// Copyright the libvarnelo authors.
//
// Coded segments after a restart of the data services lost write-backs
// of rows that still hold unwritten data, or that the cache holds in
// part: the rows go out whole and nothing decodes from mixed versions.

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

using testing_coded::CodedRestoreTest;
using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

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
  writer->base_segment()->Sync();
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
  { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); }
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
  writer->base_segment()->Sync();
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
  { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); }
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

// As above for a row past the last one the stripes held before: data
// stripe 1 and the parity end before it, so they agree that it holds
// nothing, and data stripe 0 kept a write-back that they lost. The zeros
// went to data stripe 0 alone, under a new id: the parity still ended
// before the row, and every commit after it failed its check on the
// parity holding fewer objects than a data stripe, the restore's own
// first.
TEST_F(CodedRestoreTest, RowPastTheParitysEndThatKStripesHoldNothingOf) {
  const std::string synced = Pattern(kRowBytes, 25);
  const std::string lost = Pattern(kBlock, 26);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
  Write(writer, kRowBytes, lost);
  FlushWithoutCommit(writer);
  cluster_.data().store(1)->SyncAll();
  Coded(writer)->ec_lease_holder()->ReleaseLease();
  cluster_.data().Crash();
  ASSERT_GT(StoredEcState(0).object_commit_ids(1), 0);
  ASSERT_EQ(1, StoredEcState(1).object_commit_ids_size());
  ASSERT_EQ(1, StoredEcState(2).object_commit_ids_size());
  WaitUntilEveryStripeAnswers();
  // The file reaches past the row (a write after it that every stripe
  // lost), so that data stripe 1 holds a part of it too.
  metadata_size_.store(start_ + 2 * kRowBytes + kBlock);

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  try {
    EcLeaseReference lease = coded->preparation()->EnsureWriteable();
  } catch (const VarneloException& e) {
    FAIL() << e.what();
  }
  ExpectEveryStripeUpToDate(coded);
  EXPECT_LE(2, StoredEcState(2).object_commit_ids_size());
  ExpectParityMatches(1);
  const std::string hole(kRowBytes, '\0');
  EXPECT_EQ(hole, Read(next, kRowBytes, kRowBytes));
  // And the writer's next sync commits.
  Write(next, 10, lost);
  EXPECT_NO_THROW(next->base_segment()->Sync());
}

// The data services restarted after a write-back of row 0 that both data
// stripes had written out and the parity had not, and the writer read the
// state again under its standing lease (as a read's retry does) before its
// sync. k stripes hold the write, the parity still codes the row from
// before: the sync must not commit the parity as the code of the row, and
// a reader that decodes through it gets the write.
TEST_F(CodedRestoreTest,
       ParityThatLostAWriteBackTheDataStripesKeptIsNotSealed) {
  const std::string synced = Pattern(kRowBytes, 40);
  const std::string second = Pattern(kRowBytes, 41);
  FileSegment* writer = Open("writer", true);
  // The restart reset the connections: a stripe that does not answer yet
  // is kept as held.
  CodedSegment* coded = LoseAWriteBackOnTheParity(writer, synced, second);
  ASSERT_FALSE(HasFailure());
  EXPECT_STREQ("OUTDATED", Health(coded, 2));
  // No commit covered the write when the state was read, so the sync
  // writes it again from the bytes the writer wrote since its last sync;
  // it must not fail, nor wait for ever.
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    writer->base_segment()->Sync();
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "the sync failed: " << e.what();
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
      writer->base_segment()->Sync();
      ADD_FAILURE() << "the sync succeeded although the stripes refused it";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(std::string::npos, std::string(e.what()).find("cannot vouch"))
          << e.what();
    }
  }
  cluster_.data().ClearFaults();
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  EXPECT_NO_THROW(writer->base_segment()->Sync());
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
TEST_F(CodedRestoreTest,
       RowWithUnwrittenDataIsWrittenWholeToTheStripesThatLostItsWriteBack) {
  struct Case {
    const char* name;
    std::vector<int> lost;
    bool every_service_restarts;
    bool state_read_first;  // as a read's retry reads it
  };
  const Case cases[] = {
      {"data stripe lost it, every service restarts", {1}, true, true},
      {"parity lost it, every service restarts", {kK}, true, true},
      {"data stripe lost it, every service restarts, the sync meets it",
       {1},
       true,
       false},
      {"data stripe lost it, its service restarts", {1}, false, false},
      {"parity lost it, its service restarts", {kK}, false, false},
      {"one data stripe kept it, the others' services restart",
       {1, kK},
       false,
       false},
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
    writer->base_segment()->Sync();
    WriteBackRow(writer, second);
    // The row keeps its unwritten data until the sync: a background
    // write-back would meet the loss first.
    std::optional<CommitGate::WritebacksOut> closed;
    closed.emplace(coded->commit_gate());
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
        ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back)
            << stripe;
      } else {
        ASSERT_EQ(written_back, StoredEcState(stripe).object_commit_ids(0))
            << stripe;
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
      writer->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      // The write-back the services lost was never synced.
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch"))
          << e.what();
    }
    closed.reset();
    ExpectRowStoredWholeAfterALostWriteBack(writer, coded, synced, second,
                                            again, at);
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
TEST_F(CodedRestoreTest,
       RowWrittenWholeAfterTheDataStripesWereSilentLoadsOnceTheyAnswer) {
  FileSegment* writer = OpenCaseSegment("writer");
  CodedSegment* coded = Coded(writer);
  const std::string synced = Pattern(kRowBytes, 91);
  const std::string second = Pattern(kRowBytes, 92);
  const std::string again = Pattern(300, 93);
  // Across both data stripes' shares of the row.
  const int64_t at = kObject - 100;
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
  WriteBackRow(writer, second);
  std::optional<CommitGate::WritebacksOut> closed;
  closed.emplace(coded->commit_gate());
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
    for (const char* words :
         {"method=write error=IO_ERROR",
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
  EXPECT_TRUE(testing_coded::WaitFor([&] {
    return cluster_.data().calls("getFileSize") >= state_reads + kK + kM;
  }));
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
  ExpectRowStoredWholeAfterALostWriteBack(writer, coded, synced, second, again,
                                          at);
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
TEST_F(CodedRestoreTest,
       RowWrittenWholeAfterAStripeSilentAtTheStateReadGoesOutWithItsBytes) {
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
    ASSERT_NO_FATAL_FAILURE(LoseRowWrittenBackOnEveryStripe(
        std::string("writer ") + c.name, seed += 3, &row));
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault(
        "method=getFileSize count=1 error=INVALID_ARGUMENTS", &fault, &error))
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

// Reads and writes after the loss, and a write before it, with the objects
// of some stripes let go.
TEST_F(CodedRestoreTest,
       LostWriteBackThatTheCacheHoldsInPartIsNotMixedWithTheStripes) {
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
    ASSERT_NO_FATAL_FAILURE(
        ExpectPartlyHeldLostWriteBackNotMixed(c, seed += 3));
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
TEST_F(CodedRestoreTest,
       LostWriteBackHeldInPartBesideAWholeDirtyObjectIsNotMixedWithTheStripes) {
  // The loss drops no connection and the damaged stripe fails every read
  // until the case ends: the attempts follow one another without
  // whole-second pauses, which would change nothing.
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  const PartlyHeldCase cases[] = {
      {"data stripe 0 evicted", {0}, true, true},
      {"data stripes evicted", {0, 1}, true, true},
      {"parity evicted", {kK}, true, true},
      {"data stripe 1 and the parity evicted",
       {1, kK},
       true,
       true,
       100,
       2 * kBlock - 100},
      {"data stripes evicted, a whole block row written",
       {0, 1},
       true,
       true,
       0,
       2 * kBlock},
      {"every stripe evicted", {0, 1, kK}, true, true, 2 * kBlock, 100},
  };
  uint32_t seed = 120;
  const int64_t blocked = GetCacheMetrics().cached_as_blocks.Get();
  for (const PartlyHeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        ExpectPartlyHeldLostWriteBackNotMixed(c, seed += 3));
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
TEST_F(CodedRestoreTest,
       RowWrittenWholeToStripesLeftOutdatedIsRestoredWithThem) {
  LostRowWriteBack row;
  ASSERT_NO_FATAL_FAILURE(LoseRowWrittenBackOnEveryStripe("writer", 171, &row));
  // The sync's in-place write-back writes to data stripe 0 and the parity
  // and moves data stripe 1's object commit id: the refusals meet the row
  // written whole after it.
  for (const char* words :
       {"device=2 method=write count=1 error=CONCURRENT_MODIFICATION",
        "device=3 method=write skip=1 count=1 error=CONCURRENT_MODIFICATION"}) {
    cluster::DataFault fault;
    std::string error;
    ASSERT_TRUE(cluster::ParseDataFault(words, &fault, &error)) << error;
    cluster_.data().AddFault(fault);
  }
  auto writes = [this](int64_t device) {
    int64_t count = 0;
    for (const cluster::RecordedRequest& r :
         cluster_.data().recorded_requests()) {
      if (r.device == device && r.method == "write") ++count;
    }
    return count;
  };
  const int64_t parity_writes = writes(kK + 1);

  SyncAfterTheLoss(&row);
  // The parity was written three times: the write-back, the refused row
  // and the row written whole to it behind; then twice more, as the sync
  // writes the lost row again, in place, one step per data stripe.
  EXPECT_EQ(parity_writes + 5, writes(kK + 1));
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
           lease->Description().find("2:X") != std::string::npos;
  })) << lease->Description();

  std::thread answer_again([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cluster_.data().ClearFaults();
  });
  SyncAfterTheLoss(&row);
  answer_again.join();
  ExpectLostRowStoredWhole(&row);
}

}  // namespace
}  // namespace varnelo
