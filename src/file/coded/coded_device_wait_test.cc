// Copyright the libvarnelo authors.
//
// Restores of a coding row that no trial decode settles, over real stripe
// caches of the test cluster's data service: when every stripe left out
// answers (it was left out for lagging, not for being away) the restore
// fails for good, so that the operation that needs it reports an errno
// instead of waiting for devices that are all there; a stripe that is away
// keeps the failure temporary, since it may settle the row once back.

#include "file/coded/coding_row.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "ec/ec_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/coding_row_fixture_for_testing.h"
#include "file/coded/coding_row_manager.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"
#include "data_service.h"

namespace varnelo {
namespace coded_device_wait_test {
namespace {

using coded_testing::Pattern;

constexpr int kK = 2;
constexpr int kM = 2;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlockRows = 4;
constexpr int64_t kObjectSize = int64_t{kBlockSize} * kBlockRows;
constexpr int64_t kRowBytes = kK * kObjectSize;

class CodedDeviceWaitTest : public coded_testing::CodingRowFixture {
 protected:
  CodedDeviceWaitTest()
      : CodingRowFixture({kK, kM, kBlockSize, kObjectSize, 4}) {
    encrypted_ = true;
  }

  // Row 0 written whole (object commit id 1), then a newer write of data
  // stripe 1 whose write-back (id 2, no commit) reached stripe 1 and
  // parity stripe 3 only: parity stripe 2 keeps the older write.
  void WriteRowThenANewerWriteOfStripeOne() {
    WriteWhole({Pattern(kObjectSize, 201), Pattern(kObjectSize, 202)},
               {0, 1, 2, 3}, 1);
    CodingRowHolder holder = TakeRow(0);
    holder->PreloadBlockRows(kRowBytes, 0, kBlockRows - 1);
    const std::string newer = Pattern(kObjectSize, 203);
    stripes_[1]->cache->Write(
        0, Range(0, kObjectSize), newer.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    holder->MarkWritten(1, 0, kBlockRows - 1, true);
    WriteBack(&holder, {1, 3}, 2);
  }

  void WriteWhole(const std::vector<std::string>& data, const std::set<int>& to,
                  int64_t commit_id) {
    CodingRowHolder holder = TakeRow(0);
    for (int s = 0; s < kK; ++s) {
      stripes_[s]->cache->Write(
          0, Range(0, kObjectSize), data[s].data(),
          WriteOptions{.pattern = AccessPattern::kSequential}, {});
      holder->MarkWritten(s, 0, kBlockRows - 1, true);
    }
    WriteBack(&holder, to, commit_id);
  }

  void WriteBack(CodingRowHolder* holder, const std::set<int>& to,
                 int64_t commit_id) {
    (*holder)->Encode(CodingRow::kEncodeAllStripes);
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = to;
    writeback.commit_id = commit_id;
    writeback.once = true;
    ASSERT_EQ(
        to, segment_->WritebackRowStripes(holder->row(), writeback).succeeded);
    (*holder)->ResetWrittenState();
  }

  std::vector<std::string> StoredRow() {
    std::vector<std::string> stored;
    for (int s = 0; s < kK + kM; ++s)
      stored.push_back(stripes_[s]->Stored(0, 0, kObjectSize));
    return stored;
  }
};

// Data stripe 0 lags (outdated) and is left out of the restore's sources;
// stripe 1 and parity stripe 3 hold a newer write-back than parity stripe
// 2, and with one stripe erased no trial of the majority rebuild has a
// stripe to outvote the other with (encrypted, parity stripe 3 may in
// addition answer padding beside stripe 1's data). Stripe 0 answers: the
// restore fails with EIO, which the retry loops pass on, instead of the
// EAGAIN that had the operation wait for it for ever (the data services
// and every device up, a flush or read waited in its retry loop's pauses
// without end). With stripe 0 away instead, it may settle the row once
// back: EAGAIN, as before. Nothing is written either way.
TEST_F(CodedDeviceWaitTest, RestoreThatNoTrialSettlesWaitsOnlyForStripesAway) {
  struct Case {
    const char* name;
    bool padding;      // parity stripe 3's reads leave out the last two blocks
    bool stripe_away;  // else outdated, answering
    int expected_errno;
  };
  const Case cases[] = {
      {"outdated stripe answers", false, false, EIO},
      {"outdated stripe answers, parity answers padding beside data", true,
       false, EIO},
      {"stripe away", false, true, EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(true);
    WriteRowThenANewerWriteOfStripeOne();
    DropCaches();
    const std::vector<std::string> stored = StoredRow();
    if (c.stripe_away) {
      state_->ForgetSilentStripes({0});
    } else {
      state_->MarkOutdated(0);
    }
    if (c.padding) {
      cluster::DataFault fault;
      fault.device = kK + kM;
      fault.method = "read";
      fault.drop_blocks = 2;
      data_.AddFault(fault);
    }
    {
      CodingRowHolder holder = TakeRow(0);
      try {
        holder->RestoreRow({0, 1, 2}, {0}, kRowBytes, 2);
        ADD_FAILURE() << "restored over stripes that no trial settles";
      } catch (const EcErrorException& e) {
        EXPECT_EQ(c.expected_errno, e.posix_errno()) << e.what();
      }
    }
    data_.ClearFaults();
    EXPECT_TRUE(StoredRow() == stored) << "the failed restore wrote the row";
  }
}

class CodedSegmentDeviceWaitTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2> {
 protected:
  // Data stripes 1 to 3 of block row 0 written back without a commit,
  // synced by stripe 1 and parity stripe 4 only before the other services
  // lose what they had not synced of it; then data stripe 0's device,
  // away since before, comes back.
  void SplitAWriteBackOverTheStores(FileSegment* first, int tag) {
    Write(first, kBlock, Pattern(3 * kBlock, tag));
    FlushWithoutCommit(first);
    cluster_.data().store(2)->SyncAll();
    cluster_.data().store(kK + 1)->SyncAll();
    for (const int device : {3, 4, kK + 2})
      cluster_.data().store(device)->LoseUnsyncedWrites();
    cluster_.data().SetDeviceUp(1);
  }

  // The next writer, with every device up, fails with EIO at once rather
  // than wait for devices in its retry loop.
  void ExpectTheNextWriterFailsWithoutWaiting(FileSegment* first, int tag) {
    Coded(first)->ec_lease_holder()->ReleaseLease();
    FileSegment* second = OpenExisting("second");
    const int64_t waits = GetEcMetrics().waited_for_devices.Get();
    try {
      Write(second, 2 * kBlock, Pattern(100, tag), true);
      ADD_FAILURE() << "the write went through over a row no trial settles";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    }
    EXPECT_EQ(waits, GetEcMetrics().waited_for_devices.Get())
        << "the write waited for devices that are up";
  }
};

// The same met by a writer, four data stripes and two parity stripes:
// data stripe 0 missed a committed write of row 0 (its device away); the
// next write changed data stripes 1 to 3, and its write-back, which no
// commit covers, was synced by stripe 1 and parity stripe 4 only before
// the other services lost what they had not synced of it: the five
// stripes that answer stand at different steps of it. No four agree on
// row 0, so the next writer restores it by trial, with stripe 0 left out
// for lagging, and no trial decodes with one stripe erased. Every device
// is up: the write fails with EIO at once instead of waiting for the
// devices in its retry loop (for ever, outside the interactive mode).
TEST_F(CodedSegmentDeviceWaitTest,
       WriterWhoseRestoreNoTrialSettlesFailsWithoutWaiting) {
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  FileSegment* first = Open("first", true);
  Write(first, 0, Pattern(kRowBytes, 210));
  first->base_segment()->Sync();
  cluster_.data().SetDeviceDown(1, false);
  Write(first, 0, Pattern(kRowBytes, 211));
  first->base_segment()->Sync();
  SplitAWriteBackOverTheStores(first, 212);
  ASSERT_EQ(StoredEcState(1).object_commit_ids(0),
            StoredEcState(kK).object_commit_ids(0));
  ExpectTheNextWriterFailsWithoutWaiting(first, 213);
}

// As above, with data stripe 0 away over a cut and a growth of the file
// rather than over a write alone: it missed the truncation, so the
// restore takes it out of the sources whether or not it lags, and reset
// for the rebuild it would lag all the same. Every device is up: the write
// fails with EIO at once. Refused as if stripe 0 were away, the restore
// was retried for ever (the exerciser's coded-4+2-blocks run with two
// writers and outages, seed 4, where a row that pinned the stripe's cache
// kept its reset from happening too).
TEST_F(CodedSegmentDeviceWaitTest,
       WriterWhoseRestoreNoTrialSettlesBesideAMissedCutFailsWithoutWaiting) {
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  FileSegment* first = Open("first", true);
  Write(first, 0, Pattern(kRowBytes, 220));
  first->base_segment()->Sync();
  cluster_.data().SetDeviceDown(1, false);
  first->Truncate(start_ + kBlock, 1);
  metadata_size_.store(kBlock);
  metadata_epoch_.store(1);
  Write(first, 0, Pattern(kRowBytes, 221));
  first->base_segment()->Sync();
  SplitAWriteBackOverTheStores(first, 222);
  ASSERT_EQ(0, cluster_.StoredSize(0).truncate_epoch());
  ASSERT_EQ(1, cluster_.StoredSize(1).truncate_epoch());
  ExpectTheNextWriterFailsWithoutWaiting(first, 223);
}

}  // namespace
}  // namespace coded_device_wait_test
}  // namespace varnelo
