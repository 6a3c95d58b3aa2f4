// Copyright the libvarnelo authors.
//
// Coded segments against the test cluster's data service: k + m stripe
// files on their own devices, the segment built the way a file builds it
// (BaseFileFactory, CodedSegment, FileSegment). What reaches storage is
// read back from the data service's own store, and the parity is checked
// against the codec.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "cache/common/read_result.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

using testing_segments::Geometry;
using testing_segments::Pattern;
using testing_segments::SegmentCluster;

class CodedSegmentTest : public testing_coded::SmallCodedSegmentFixture<2, 1> {
};

TEST_F(CodedSegmentTest, SyncWritesDataAndParityAndCommitsEveryStripe) {
  FileSegment* front = Open("client-a", true);
  const int64_t whole_rows_released =
      GetCodedMetrics().fully_marked_coding_rows_released.Get();
  // One and a half rows, starting off a block boundary.
  const std::string data = Pattern(kRowBytes + kRowBytes / 2 - 100, 7);
  Write(front, 100, data);
  // Row 0 is whole though its first block is written from byte 100 on:
  // the file holds nothing before, so the cache holds all of the row, and
  // it goes back in the background as soon as its writer lets it go. The
  // half row waits for the sync.
  EXPECT_EQ(whole_rows_released + 1,
            GetCodedMetrics().fully_marked_coding_rows_released.Get());
  EXPECT_EQ(std::string(kRowBytes / 2, '\0'),
            StoredData(kRowBytes, kRowBytes / 2));
  front->base_segment()->Sync();

  EXPECT_EQ(StoredData(100, data.size()), data);
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  CodedSegment* coded = Coded(front);
  EXPECT_FALSE(coded->ec_state_holder()->NeedsCommit());
  const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
  EXPECT_GE(commit_id, 1);
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(StoredEcState(s).commit_id(), commit_id) << "stripe " << s;
  }
  // The sync gave the lease back.
  EXPECT_FALSE(coded->ec_lease_holder()->HasValidLease());
  EXPECT_EQ(file_.LargestSize(), 100 + static_cast<int64_t>(data.size()));
}

TEST_F(CodedSegmentTest, OverwriteAfterSyncKeepsParityConsistent) {
  FileSegment* front = Open("client-a", true);
  std::string expected = Pattern(kRowBytes, 1);
  Write(front, 0, expected);
  front->base_segment()->Sync();
  // A partial overwrite of a committed row: the rest of its block rows is
  // read back and the parity follows the new data.
  const std::string patch = Pattern(3 * kBlock + 17, 2);
  Write(front, kBlock / 2, patch);
  expected.replace(kBlock / 2, patch.size(), patch);
  front->base_segment()->Sync();
  EXPECT_EQ(StoredData(0, kRowBytes), expected);
  ExpectParityMatches(0);
}

TEST_F(CodedSegmentTest, FlushWithNothingToDoSendsNothing) {
  FileSegment* front = Open("client-a", true);
  front->base_segment()->Flush();
  EXPECT_EQ(cluster_.data().calls("setLock"), 0);
  EXPECT_EQ(cluster_.data().calls("getFileSize"), 0);
  EXPECT_EQ(cluster_.data().calls("commitEcState"), 0);
}

TEST_F(CodedSegmentTest, SyncWriteReturnsCommitted) {
  FileSegment* front = Open("client-a", true);
  const int64_t before = GetCodedMetrics().direct_or_sync_ec_writes.Get();
  const std::string data = Pattern(kBlock, 3);
  Write(front, 0, data, /*sync=*/true);
  // Written back and committed before Write returned.
  EXPECT_EQ(StoredData(0, kBlock), data);
  EXPECT_FALSE(Coded(front)->ec_state_holder()->NeedsCommit());
  EXPECT_GE(StoredEcState(0).commit_id(), 1);
  EXPECT_GT(GetCodedMetrics().direct_or_sync_ec_writes.Get(), before);
  EXPECT_FALSE(Coded(front)->coding_row_manager()->HasCodingRows());
}

// A synchronous write of a segment object puts all its chunks into the row
// under one lock and writes the row back once: a new row goes to each
// stripe in one request, a committed one in place, one data stripe and the
// parity at a time, never once per chunk.
TEST_F(CodedSegmentTest, SyncWriteOfAnObjectWritesEachStripeBackOnce) {
  FileSegment* front = Open("client-a", true);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t size;
    int64_t max_writes;
  };
  const Case cases[] = {
      {"new row, whole object", 0, kObject, kK + kM},
      {"committed row, whole object", 0, kObject, kK * (1 + kM)},
      {"committed row, off the block boundaries", kBlock / 2, kObject - kBlock,
       kK * (1 + kM)},
  };
  std::string expected;
  uint32_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size, seed++);
    const int64_t writes_before = cluster_.data().calls("write");
    Write(front, c.offset, data, /*sync=*/true);
    EXPECT_LE(cluster_.data().calls("write") - writes_before, c.max_writes);
    if (expected.size() < static_cast<size_t>(c.offset + c.size))
      expected.resize(c.offset + c.size);
    expected.replace(c.offset, data.size(), data);
    EXPECT_EQ(StoredData(0, expected.size()), expected);
    ExpectParityMatches(0);
    EXPECT_FALSE(Coded(front)->ec_state_holder()->NeedsCommit());
  }
}

// A direct read of several chunks asks each data stripe for its share once
// and hands every chunk its bytes; a stripe that fails that request is
// recovered from the others, and bytes past the end read as zeros.
TEST_F(CodedSegmentTest, DirectReadAsksEachDataStripeOnce) {
  // The last block of the second object is partial: stripe 1's file ends
  // inside it.
  const std::string data = Pattern(kObject + kObject - 100, 40);
  WriteFile(data);
  struct Case {
    const char* name;
    int64_t offset;
    int64_t size;
    int down;       // the stripe whose device is down, or -1
    int64_t reads;  // expected read requests, -1 for any number
  };
  const Case cases[] = {
      {"whole object", 0, kObject, -1, kK},
      {"off the block boundaries", kBlock / 2, kObject - kBlock, -1, kK},
      {"object with the end", kObject, kObject, -1, kK},
      {"stripe 0 down", 0, kObject, 0, -1},
      {"stripe 1 down, with the end", kObject, kObject, 1, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSegment* reader = OpenExisting("reader" + std::to_string(n++), false);
    // The state is read before the device goes; nothing is cached.
    Coded(reader)->UpdateEcState();
    if (c.down >= 0) cluster_.data().SetDeviceDown(c.down + 1, false);
    std::string out(c.size, '\xee');
    ReadResultCollector collector(c.size, out.data());
    const int64_t reads_before = cluster_.data().calls("read");
    const int64_t got = testing_segments::ReadPieces(
        reader, Range(start_ + c.offset, c.size), collector.GetView(),
        ReadOptions{.direct = true, .pattern = AccessPattern::kSequential},
        nullptr);
    if (c.reads >= 0) {
      EXPECT_EQ(cluster_.data().calls("read") - reads_before, c.reads);
    }
    if (c.down >= 0) cluster_.data().SetDeviceUp(c.down + 1);
    std::string want =
        data.substr(std::min<size_t>(c.offset, data.size()), c.size);
    EXPECT_EQ(static_cast<int64_t>(want.size()), got);
    want.resize(c.size, '\0');
    EXPECT_EQ(want, out);
  }
}

TEST_F(CodedSegmentTest, FailedWritebackKeepsRowsDirtyAndThrows) {
  FileSegment* front = Open("client-a", true);
  // Not a whole row: a complete row would go to the background write-back,
  // which waits for the devices as long as it takes.
  const std::string data = Pattern(kRowBytes - kBlock, 4);
  Write(front, 0, data);
  // Two of three stripes gone: the row cannot reach k + 1 stripes.
  cluster_.data().SetDeviceDown(2, false);
  cluster_.data().SetDeviceDown(3, false);
  {
    // The devices stay down through every attempt: no pause would help.
    test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, true);
    EXPECT_THROW(front->base_segment()->Flush(), VarneloException);
  }
  CodingRowManager* rows = Coded(front)->coding_row_manager();
  EXPECT_TRUE(rows->HasDirtyRows());
  // The write-back reached data stripe 0, whose state changed: a commit is due.
  EXPECT_TRUE(Coded(front)->ec_state_holder()->NeedsCommit());
  // Once the devices are back the same data goes out.
  cluster_.data().SetDeviceUp(2);
  cluster_.data().SetDeviceUp(3);
  front->base_segment()->Sync();
  EXPECT_FALSE(rows->HasCodingRows());
  EXPECT_EQ(StoredData(0, data.size()), data);
  ExpectParityMatches(0);
}

// A sync write into a row that holds unwritten data must write that data
// back first; when it cannot, the write fails with an error the caller can
// handle, and the row keeps its data for a later flush.
TEST_F(CodedSegmentTest,
       SyncWriteThatCannotWriteBackTheDirtyRowBeforeItThrows) {
  FileSegment* front = Open("client-a", true);
  const std::string dirty = Pattern(kRowBytes - kBlock, 5);
  Write(front, 0, dirty);
  cluster_.data().SetDeviceDown(2, false);
  cluster_.data().SetDeviceDown(3, false);
  const std::string synced = Pattern(kBlock, 6);
  {
    // The devices stay down through every attempt: no pause would help.
    test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, true);
    EXPECT_THROW(Write(front, kBlock, synced, /*sync=*/true), VarneloException);
  }
  EXPECT_TRUE(Coded(front)->coding_row_manager()->HasDirtyRows());
  cluster_.data().SetDeviceUp(2);
  cluster_.data().SetDeviceUp(3);
  Write(front, kBlock, synced, /*sync=*/true);
  front->base_segment()->Sync();
  std::string expected = dirty;
  expected.replace(kBlock, synced.size(), synced);
  EXPECT_EQ(StoredData(0, expected.size()), expected);
  ExpectParityMatches(0);
}

// A sync write that needs a free row while the open row cannot be written
// back: a stripe refused its write-back for good and is outdated, and only
// a new lease catches it up. The writer must not wait for ever for the row
// to leave; it fails, the row keeps its data, and once the stripe answers
// again the next writes bring everything out.
TEST_F(CodedSegmentTest, WriteWaitingForARowThatCannotBeWrittenBackFails) {
  FileSegment* front = Open("client-a", true);
  const std::string dirty = Pattern(kRowBytes - kBlock, 7);
  Write(front, 0, dirty);
  cluster::DataFault refuse;
  refuse.device = 1;
  refuse.method = "write";
  refuse.error = pbrpc::CONCURRENT_MODIFICATION;
  cluster_.data().AddFault(refuse);

  const std::string synced = Pattern(kBlock, 8);
  OperationContext context;
  std::atomic<bool> done{false};
  int error = 0;
  std::thread writer([&] {
    ScopedOperationContext scope(&context);
    try {
      Write(front, kRowBytes, synced, /*sync=*/true);
    } catch (const PosixErrorException& e) {
      error = e.posix_errno();
    }
    done.store(true);
  });
  // Without a verdict the writer would wait for good; the interruption
  // only ends the test (it fails it with EINTR).
  if (!testing_coded::WaitFor([&] { return done.load(); })) {
    context.SetInterrupted(true);
  }
  writer.join();
  EXPECT_EQ(EIO, error);
  EXPECT_TRUE(Coded(front)->coding_row_manager()->HasDirtyRows());

  cluster_.data().ClearFaults();
  Write(front, kRowBytes, synced, /*sync=*/true);
  front->base_segment()->Sync();
  EXPECT_EQ(StoredData(0, dirty.size()), dirty);
  EXPECT_EQ(StoredData(kRowBytes, kBlock), synced);
  ExpectParityMatches(0);
  ExpectParityMatches(1);
}

// A commit asked for while a stripe refuses its write-backs for good: the
// stripe is outdated, too few are left to take the commit, and the caller
// learns it as EIO; the application's process goes on, and once the stripe
// answers again the row still comes out whole.
TEST_F(CodedSegmentTest, CommitWithTooFewHealthyStripesFails) {
  FileSegment* front = Open("client-a", true);
  // Refused from the start: the whole row goes back in the background as
  // soon as it is written, and could have gone before a later refusal.
  cluster::DataFault refuse;
  refuse.device = 1;
  refuse.method = "write";
  refuse.error = pbrpc::CONCURRENT_MODIFICATION;
  cluster_.data().AddFault(refuse);
  const std::string data = Pattern(kRowBytes, 7);
  Write(front, 0, data);
  EXPECT_THROW(front->base_segment()->Sync(), PosixErrorException);
  try {
    Coded(front)->CommitEcState();
    ADD_FAILURE() << "the commit went through with an outdated stripe";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
  }
  EXPECT_TRUE(Coded(front)->coding_row_manager()->HasDirtyRows());

  cluster_.data().ClearFaults();
  front->base_segment()->Sync();
  EXPECT_EQ(StoredData(0, data.size()), data);
  ExpectParityMatches(0);
}

// A restore writes the rows it releases back in the background while it
// goes on with the next row and then commits what it read of the stripes'
// object commit ids. That commit must not meet such a write-back halfway
// (some stripes at the row's new id, others not yet): it failed as a bug,
// and with it the sync.
TEST_F(CodedSegmentTest, RestoreCommitsApartFromTheWriteBacksOfRowsItReleased) {
  FileSegment* front = Open("client-a", true);
  cluster::DataFault refuse;
  refuse.device = 1;
  refuse.method = "write";
  refuse.error = pbrpc::CONCURRENT_MODIFICATION;
  cluster_.data().AddFault(refuse);
  // Two whole rows, kept dirty until the write has filled both: a
  // background write-back of the first that the refusal makes stripe 0
  // outdated would leave the write into the second waiting for as long as
  // the refusal stands.
  const std::string data = Pattern(2 * kRowBytes, 9);
  {
    CommitGate::WritebacksOut closed(Coded(front)->commit_gate());
    Write(front, 0, data);
  }
  EXPECT_THROW(front->base_segment()->Sync(), PosixErrorException);
  ASSERT_FALSE(Coded(front)->ec_state_holder()->IsStripeHealthyOrUnused(0));

  // The restore's writes to the stripe it rebuilds are slow, the write-back
  // of the first row it released goes to the others at once.
  cluster_.data().ClearFaults();
  cluster::DataFault slow;
  slow.device = 1;
  slow.method = "write";
  slow.delay = std::chrono::milliseconds(300);
  cluster_.data().AddFault(slow);
  front->base_segment()->Sync();
  cluster_.data().ClearFaults();
  EXPECT_EQ(StoredData(0, data.size()), data);
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  const int64_t commit_id =
      Coded(front)->ec_state_holder()->GetCurrentCommitId();
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(StoredEcState(s).commit_id(), commit_id) << "stripe " << s;
  }
}

// A restart of the data services drops write-backs that no commit made
// durable, so the object commit ids the client expects name objects the
// stripes no longer hold. The client must learn the stripes' state anew,
// and the sync after it writes the lost row again from the bytes written
// since the last sync; after a truncation, which drops those bytes, it
// must fail with EIO instead. Later syncs must commit again, whatever runs
// between the restart and the sync.
TEST_F(CodedSegmentTest,
       RestartThatLostWriteBacksFailsOneSyncThenCommitsAgain) {
  struct Case {
    const char* name;
    std::function<void(FileSegment*)> before_sync;
    // Where before_sync wrote Pattern(kBlock, 4) into the first row, -1
    // when it wrote nothing there.
    int64_t written_at = -1;
    // Whether the sync can write the lost row again.
    bool sent_again = true;
  };
  const Case cases[] = {
      {"sync at once", [](FileSegment*) {}},
      {"flush first",
       [](FileSegment* front) { front->base_segment()->Flush(); }},
      {"truncate first",
       [this](FileSegment* front) {
         metadata_size_.store(start_ + kRowBytes + kBlock);
         front->Truncate(start_ + kRowBytes + kBlock, 1);
       },
       -1, false},
      {"synchronous write first",
       [this](FileSegment* front) {
         Write(front, 0, Pattern(kBlock, 4), true);
       },
       0},
      // A synchronous write into a row that holds unwritten data writes it
      // back and commits before it goes on; that commit meets the lost
      // objects of the other row.
      {"synchronous write over a cached one first",
       [this](FileSegment* front) {
         Write(front, 0, Pattern(kBlock, 6));
         Write(front, 0, Pattern(kBlock, 4), true);
       },
       0},
      // The lost row holds unwritten data again when its write-back meets
      // the objects the restart dropped.
      {"cached write into the lost row first",
       [this](FileSegment* front) {
         Write(front, kRowBytes, Pattern(kBlock, 4));
       },
       kRowBytes},
  };
  int64_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(start);
    start += kLength;
    FileSegment* front = Open(c.name, true);
    std::string committed = Pattern(kRowBytes, 1);
    Write(front, 0, committed);
    front->base_segment()->Sync();
    // Written back, not committed: nothing makes the second row durable.
    Write(front, kRowBytes, Pattern(kRowBytes - kBlock, 2));
    FlushWithoutCommit(front);
    ASSERT_GE(StoredEcState(0).object_commit_ids_size(), 2);
    cluster_.data().Crash();
    ASSERT_EQ(StoredEcState(0).object_commit_ids_size(), 1);

    c.before_sync(front);
    try {
      front->base_segment()->Sync();
      EXPECT_TRUE(c.sent_again)
          << "a sync vouched for write-backs the data services lost";
    } catch (const PosixErrorException& e) {
      EXPECT_FALSE(c.sent_again) << e.what();
      EXPECT_EQ(e.posix_errno(), EIO) << e.what();
    }
    if (c.sent_again) {
      std::string lost = Pattern(kRowBytes - kBlock, 2);
      if (c.written_at == kRowBytes)
        lost.replace(0, kBlock, Pattern(kBlock, 4));
      EXPECT_TRUE(StoredData(kRowBytes, kRowBytes - kBlock) == lost);
    }
    front->base_segment()->Sync();  // nothing lost since the last one
    if (c.written_at == 0) committed.replace(0, kBlock, Pattern(kBlock, 4));
    EXPECT_EQ(Read(front, 0, kRowBytes), committed);
    ExpectParityMatches(0);
    if (c.written_at == kRowBytes) {
      // The write after the restart is kept, and the stripes hold what
      // the client reads, under parity that matches it.
      const std::string lost_row = Read(front, kRowBytes, kRowBytes - kBlock);
      EXPECT_EQ(lost_row.substr(0, kBlock), Pattern(kBlock, 4));
      EXPECT_EQ(StoredData(kRowBytes, kRowBytes - kBlock), lost_row);
      ExpectParityMatches(1);
    }
    const int64_t commit_id =
        Coded(front)->ec_state_holder()->GetCurrentCommitId();
    for (int s = 0; s < kK + kM; ++s) {
      EXPECT_EQ(StoredEcState(s).commit_id(), commit_id) << "stripe " << s;
    }
    // Writing and committing go on as before the restart.
    const std::string again = Pattern(kRowBytes, 3);
    Write(front, kRowBytes, again);
    front->base_segment()->Sync();
    EXPECT_EQ(StoredData(kRowBytes, kRowBytes), again);
    ExpectParityMatches(1);
  }
}

// A restart of the data services may keep a row's write-back on one
// stripe and drop it on the others: here the first data stripe keeps it
// (moving its object commit id made it durable) while the second data
// stripe loses the object and the parity its new version. The row written
// again is then refused by the two that lost it and taken by the first. A
// commit sent after that would move the first stripe alone past the
// segment's commit id, and with one stripe left there the segment could
// never be read again; the client has to read the state anew and repair
// the row before it commits anything.
TEST_F(CodedSegmentTest,
       WriteBackRefusedAfterAPartlyLostRestartCommitsNothingBeforeRepair) {
  FileSegment* front = Open("client", true);
  // Row 1 holds one block, on the first data stripe.
  std::string content = Pattern(kRowBytes + kBlock, 1);
  Write(front, 0, content);
  front->base_segment()->Sync();
  const int64_t committed =
      Coded(front)->ec_state_holder()->GetCurrentCommitId();

  // Row 1 grows into the second data stripe: written back, not committed.
  const std::string lost = Pattern(kBlock, 2);
  Write(front, kRowBytes + kBlock, lost);
  FlushWithoutCommit(front);
  cluster_.data().Crash();
  ASSERT_GT(StoredEcState(0).object_commit_ids(1), committed);
  ASSERT_LT(StoredEcState(1).object_commit_ids_size(), 2);
  ASSERT_EQ(StoredEcState(2).object_commit_ids(1), committed);

  const std::string again = Pattern(kBlock, 3);
  Write(front, kRowBytes, again);
  bool synced = false;
  for (int attempt = 0; attempt < 4 && !synced; ++attempt) {
    SCOPED_TRACE("sync " + std::to_string(attempt));
    try {
      front->base_segment()->Sync();
      synced = true;
    } catch (const PosixErrorException& e) {
      // The data services lost data: the sync says so, and no more.
      ASSERT_EQ(e.posix_errno(), EIO) << e.what();
    }
  }
  ASSERT_TRUE(synced) << Coded(front)->ec_state_holder()->ShortDescription();
  const int64_t commit_id =
      Coded(front)->ec_state_holder()->GetCurrentCommitId();
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(StoredEcState(s).commit_id(), commit_id) << "stripe " << s;
  }
  ExpectParityMatches(0);
  ExpectParityMatches(1);
  EXPECT_EQ(Read(front, 0, kRowBytes), content.substr(0, kRowBytes));
  EXPECT_EQ(Read(front, kRowBytes, kBlock), again);
  // Stripe 0 kept the block the restart lost elsewhere, and serves it.
  EXPECT_EQ(Read(front, kRowBytes + kBlock, kBlock), lost);
}

// A row written again after its commit goes back in place, one dirty
// data stripe per step: each step writes its stripe and the parity's delta
// and moves the other data stripes' object commit ids. The data services
// restart in the middle of the second step, while one of its three
// requests is held: the other two landed before the restart and went with
// it, as did the whole first step, and the held one arrives after it and
// is refused. Every byte of the row is still in this client's cache, so
// the sync writes the row back whole and commits it, instead of failing
// with EIO, or vouching for stripes that disagree.
TEST_F(CodedSegmentTest,
       RestartInsideAStepOfAnInPlaceWriteBackWritesTheRowWhole) {
  struct Case {
    const char* name;
    int stripe;  // whose request of the second step is held
    const char* method;
    int64_t skip;     // the stripe's calls of the method in the first step
    bool background;  // the row idle long enough goes back on its own
  };
  const Case cases[] = {
      {"parity write held", kK, "write", 1, false},
      {"data stripe write held", 1, "write", 0, false},
      {"id move held", 0, "updateEcObjectCommitId", 0, false},
      {"parity write of a background write-back held", kK, "write", 1, true},
  };
  int64_t start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSegmentAt(start);
    start += kLength;
    std::optional<test_support::ScopedTunable> idle;
    if (c.background) idle.emplace("ec_max_idle_secs_before_writeback", "1");
    FileSegment* front = Open(c.name, true);
    std::string content = Pattern(kRowBytes, 1);
    Write(front, 0, content);
    front->base_segment()->Sync();
    const int64_t committed =
        Coded(front)->ec_state_holder()->GetCurrentCommitId();

    // Block row 1 of both data stripes.
    const std::string again = Pattern(2 * kBlock, 2);
    Write(front, 2 * kBlock, again);
    content.replace(2 * kBlock, again.size(), again);
    const int64_t writes = cluster_.data().calls("write");
    const int64_t moves = cluster_.data().calls("updateEcObjectCommitId");
    cluster::DataFault hold;
    hold.device = c.stripe + 1;
    hold.method = c.method;
    hold.skip = c.skip;
    hold.count = 1;
    hold.silent = true;
    cluster_.data().AddFault(hold);
    bool crashed = false;
    std::thread restart([&] {
      // Both steps sent, and the second one's requests other than the
      // held one done.
      crashed = testing_segments::WaitFor([&] {
        if (cluster_.data().calls("write") < writes + 4 ||
            cluster_.data().calls("updateEcObjectCommitId") < moves + 2) {
          return false;
        }
        for (int s = 0; s < kK + kM; ++s) {
          const osd::EcState state = StoredEcState(s);
          if (s != c.stripe && (state.object_commit_ids_size() == 0 ||
                                state.object_commit_ids(0) != committed + 2)) {
            return false;
          }
        }
        return true;
      });
      cluster_.data().Crash();
    });
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    if (c.background) restart.join();
    try {
      front->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << "the row was in the cache: " << e.what() << " "
                    << Coded(front)->ec_state_holder()->ShortDescription();
    }
    if (!c.background) restart.join();
    ASSERT_TRUE(crashed) << "the second step never reached the stripes";

    EXPECT_EQ(StoredData(0, kRowBytes), content);
    ExpectParityMatches(0);
    const int64_t commit_id =
        Coded(front)->ec_state_holder()->GetCurrentCommitId();
    EXPECT_GT(commit_id, committed);
    for (int s = 0; s < kK + kM; ++s) {
      EXPECT_EQ(StoredEcState(s).commit_id(), commit_id) << "stripe " << s;
    }
    EXPECT_EQ(Read(OpenExisting(std::string(c.name) + " reader", false), 0,
                   kRowBytes),
              content);
  }
}

TEST_F(CodedSegmentTest, LeaseIsHeldByOneWriterAtATime) {
  FileSegment* first = Open("client-a", true);
  FileSegment* second = Open("client-b", false);
  Write(first, 0, Pattern(kBlock, 5));
  ASSERT_TRUE(Coded(first)->ec_lease_holder()->HasValidLease());

  std::atomic<bool> second_wrote{false};
  const std::string later = Pattern(kBlock, 6);
  std::thread writer([&] {
    Write(second, 0, later);
    second_wrote.store(true);
  });
  // The second writer waits for the lease while the first holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(second_wrote.load());
  EXPECT_FALSE(Coded(second)->ec_lease_holder()->HasValidLease());

  first->base_segment()->Sync();  // commits and gives the lease back
  ASSERT_TRUE(testing_segments::WaitFor([&] { return second_wrote.load(); }));
  writer.join();
  EXPECT_FALSE(Coded(first)->ec_lease_holder()->HasValidLease());
  second->base_segment()->Sync();
  EXPECT_EQ(StoredData(0, kBlock), later);
  ExpectParityMatches(0);
  EXPECT_GT(Coded(second)->ec_state_holder()->GetCurrentCommitId(),
            Coded(first)->ec_state_holder()->GetCurrentCommitId());
}

TEST_F(CodedSegmentTest, ConcurrentWritersAndFlushesLoseNothing) {
  FileSegment* front = Open("client-a", true);
  constexpr int kWriters = 4;
  const int64_t piece = kLength / kWriters;
  std::vector<std::string> data;
  for (int i = 0; i < kWriters; ++i) data.push_back(Pattern(piece, 10 + i));
  std::atomic<bool> writing{true};
  std::thread flusher([&] {
    while (writing.load()) {
      front->base_segment()->Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Block-sized pieces, so that writers meet in rows and flushes cut
      // between their pieces.
      for (int64_t at = 0; at < piece; at += kBlock) {
        Write(front, i * piece + at, data[i].substr(at, kBlock));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing.store(false);
  flusher.join();
  front->base_segment()->Sync();
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(StoredData(i * piece, piece), data[i]) << "writer " << i;
  }
  for (int64_t row = 0; row < kRows; ++row) ExpectParityMatches(row);
}

// Readers of one client while another thread of it overwrites and
// flushes: the rows nobody writes read exactly as synced, and every block
// of the rows being written reads whole as one of the versions written to
// it (a read and a write of a regular file are atomic to each other), never
// a mix of two nor bytes of a half-encoded row.
TEST_F(CodedSegmentTest, ConcurrentReadsWhileAWriterWritesAndFlushes) {
  FileSegment* front = Open("client-a", true);
  constexpr int kVersions = 4;
  constexpr int64_t kStable = 2 * kRowBytes;  // rows 0 and 1
  constexpr int64_t kBlocks = (kLength - kStable) / kBlock;
  auto version = [](int64_t block, int v) {
    return Pattern(kBlock, static_cast<uint32_t>(1000 + block * kVersions + v));
  };
  const std::string stable = Pattern(kStable, 20);
  Write(front, 0, stable);
  for (int64_t b = 0; b < kBlocks; ++b)
    Write(front, kStable + b * kBlock, version(b, 0));
  front->base_segment()->Sync();

  std::atomic<bool> writing{true};
  std::atomic<int64_t> reads{0};
  auto reader = [&](int id) {
    while (writing.load() || reads.load() < 8) {
      EXPECT_EQ(stable, Read(front, 0, kStable)) << "reader " << id;
      const std::string moving = Read(front, kStable, kLength - kStable);
      for (int64_t b = 0; b < kBlocks; ++b) {
        const std::string got = moving.substr(b * kBlock, kBlock);
        bool known = false;
        for (int v = 0; v < kVersions && !known; ++v)
          known = got == version(b, v);
        EXPECT_TRUE(known) << "reader " << id << " block " << b;
        if (!known) return;
      }
      reads.fetch_add(1);
    }
  };
  // The version of each block whose write has returned.
  std::vector<std::atomic<int>> written(kBlocks);
  // Block by block, each a random read: these go past the stripes' caches
  // but for the rows the writer holds open. The writer is this client: a
  // block reads at least at the version last written, flushed or not.
  auto random_reader = [&](int id) {
    while (writing.load() || reads.load() < 8) {
      for (int64_t b = kBlocks - 1; b >= 0; --b) {
        const int floor = written[b].load();
        const std::string got = Read(front, kStable + b * kBlock, kBlock,
                                     nullptr, AccessPattern::kRandom);
        int v = 0;
        while (v < kVersions && got != version(b, v)) ++v;
        EXPECT_LT(v, kVersions) << "random reader " << id << " block " << b;
        if (v == kVersions) return;
        EXPECT_GE(v, floor) << "random reader " << id << " block " << b;
        if (v < floor) return;
      }
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader, i);
  readers.emplace_back(random_reader, 3);
  for (int v = 1; v < kVersions; ++v) {
    for (int64_t b = 0; b < kBlocks; ++b) {
      Write(front, kStable + b * kBlock, version(b, v));
      written[b].store(v);
      if (b % 5 == 4) front->base_segment()->Flush();
    }
  }
  writing.store(false);
  for (auto& thread : readers) thread.join();
  front->base_segment()->Sync();

  EXPECT_EQ(stable, StoredData(0, kStable));
  for (int64_t b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(version(b, kVersions - 1),
              StoredData(kStable + b * kBlock, kBlock))
        << "block " << b;
  }
  for (int64_t row = 0; row < kRows; ++row) ExpectParityMatches(row);
}

TEST_F(CodedSegmentTest, RefusedOperations) {
  FileSegment* front = Open("client-a", true);
  CodedSegment* coded = Coded(front);
  const std::string data(16, 'x');
  try {
    coded->Write(
        0, Range(0, 16), data.data(),
        WriteOptions{.deallocate = true, .pattern = AccessPattern::kSequential},
        nullptr);
    FAIL() << "deallocation accepted";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::NOT_IMPLEMENTED);
    EXPECT_NE(std::string(e.what()).find("not supported for EC files"),
              std::string::npos);
  }
  EXPECT_THROW(coded->ReadDirtyAndDiscard(0, Range(0, 16), nullptr, nullptr),
               VarneloException);
  EXPECT_EQ(coded->AlignRangeToBlocks(kBlock + 1, 3), Range(0, kLength));
  EXPECT_TRUE(coded->SupportsEcOperations());
}

TEST_F(CodedSegmentTest, EmergencyReadingRefusesWriting) {
  FileSegment* front = Open("client-a", false, /*writeable=*/false);
  CodedSegment* coded = Coded(front);
  // A state as the reads load it.
  coded->InitializeNewSegment();
  coded->ResetEcStateForReading();
  EXPECT_TRUE(coded->ec_state_holder()->IsStripeHealthyOrUnused(0));
  try {
    coded->SetWriteable();
    FAIL() << "an emergency-read segment became writeable";
  } catch (const VarneloException& e) {
    EXPECT_NE(std::string(e.what()).find("is read-only and cannot be opened "
                                         "with write permissions"),
              std::string::npos);
  }
  EXPECT_FALSE(coded->is_writeable());

  FileSegment* other = Open("client-b", false, /*writeable=*/false);
  EXPECT_FALSE(Coded(other)->SetWriteable());
  EXPECT_TRUE(Coded(other)->is_writeable());
}

TEST_F(CodedSegmentTest, ObjectLevelStripingIsRefusedByDefault) {
  try {
    Open("client-a", true, true, pbrpc::DistributionSchema::OBJECT_LEVEL);
    FAIL() << "object-level striping accepted";
  } catch (const VarneloException& e) {
    EXPECT_STREQ(e.what(),
                 "EC with object level striping is not available yet");
  }
}

TEST_F(CodedSegmentTest, LatestFileSizeIsCutToTheSegment) {
  FileSegment* front = Open("client-a", true);
  CodedSegment* coded = Coded(front);
  struct Case {
    int64_t file_size;
    int64_t expected;
  };
  for (const Case& c : {Case{0, 0}, Case{1000, 1000}, Case{kLength, kLength},
                        Case{kLength + 12345, kLength}}) {
    metadata_size_.store(c.file_size);
    EXPECT_EQ(
        coded->segment_sizes()->GetLatestFileSize().logical_size_in_bytes(),
        c.expected)
        << "file size " << c.file_size;
  }
}

TEST(CodedSegmentSizeTest, RetrieverFailuresBecomePosixErrors) {
  using F = CodedSegmentTest;
  constexpr int kK = F::kK;
  constexpr int kM = F::kM;
  constexpr int32_t kBlock = F::kBlock;
  constexpr int64_t kObject = F::kObject;
  constexpr int64_t kLength = F::kLength;
  SegmentCluster cluster(Geometry{kObject, kBlock, kK, true, kM});
  cluster.Build(kLength, kLength);
  cluster.Drop();
  pbrpc::DistributionSchema schema = cluster.schema();
  schema.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
  struct Case {
    std::function<void()> fail;
    int32_t expected_errno;
  };
  for (const Case& c :
       {Case{[] { throw PosixErrorException(ENOENT, "gone"); }, ENOENT},
        Case{[] { throw VarneloException("timed out"); }, EAGAIN}}) {
    CodedSegment coded("p", cluster.factory(), nullptr, SegmentCluster::kFileId,
                       kLength, kLength, kObject, kBlock, 1, 5, 1, schema, true,
                       nullptr, 0, nullptr,
                       [&c](pbrpc::OSDWriteResponse*) { c.fail(); });
    try {
      coded.segment_sizes()->GetLatestFileSize();
      ADD_FAILURE() << "no failure";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), c.expected_errno);
    }
    coded.Close();
  }
  // A segment that starts past the file's end holds nothing of it.
  CodedSegment coded(
      "p", cluster.factory(), nullptr, SegmentCluster::kFileId, kLength,
      kLength, kObject, kBlock, 1, 5, 1, schema, true, nullptr, 0, nullptr,
      [](pbrpc::OSDWriteResponse* r) { r->set_size_in_bytes(kLength / 2); });
  EXPECT_EQ(coded.segment_sizes()->GetLatestFileSize().logical_size_in_bytes(),
            0);
  coded.Close();
}

}  // namespace
}  // namespace varnelo
