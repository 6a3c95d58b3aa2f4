// Copyright the libvarnelo authors.
//
// Coded segments whose restore after lost write-backs needs stripes that
// are away for the moment, or meets a full table of open rows: the
// operations wait for them instead of failing, against the test
// cluster's data service.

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

// The service of one stripe restarted after a write-back of row 0 that the
// other stripes wrote out: it lost the write-back and its lock. The writer
// then writes into row 1, whose write-back needs every stripe, the one
// that lags on row 0 included. That stripe is brought up to row 0 from
// the k stripes that agree on it before row 1 goes to it, instead of
// failing the write-back with EIO "cannot succeed". The loss shows either
// to the state read again under the standing lease first, or only to the
// write-back itself, which meets the stripe behind.
TEST_F(CodedRestoreTest,
       WriteIntoAnotherRowCatchesUpAStripeThatLostAWriteBack) {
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
    writer->base_segment()->Sync();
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
      writer->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      // The write-back the service lost was never synced.
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch"))
          << e.what();
    }
    EXPECT_NO_THROW(writer->base_segment()->Sync());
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
TEST_F(CodedRestoreTest,
       FlushCatchesUpAStripeThatMissedAWriteBackUnderTheStandingLease) {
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
    writer->base_segment()->Sync();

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
          writer->base_segment()->Sync();
        } else {
          writer->base_segment()->Flush();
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

TEST_F(CodedRestoreTest, WriteBackKeptByOneDataStripeAloneIsNotSealed) {
  ExpectWriteBackKeptByOneDataStripeAloneIsNotSealed(false);
}

TEST_F(CodedRestoreTest,
       WriteBackKeptByOneDataStripeAloneIsNotSealedWhenAnotherAnswersLate) {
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
  writer->base_segment()->Sync();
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
  // The device comes back once the read paused for it (the pause skips
  // time).
  const int64_t skipped = skipping_clock_.clock().SkippedNanos();
  std::thread back([&] {
    EXPECT_TRUE(testing_segments::WaitFor(
        [&] { return skipping_clock_.clock().SkippedNanos() > skipped; }));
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
  writer->base_segment()->Sync();
  WriteBackRow(writer, second);
  cluster_.data().store(1)->SyncAll();
  cluster_.data().store(2)->LoseUnsyncedWrites();
  cluster_.data().store(kK + 1)->LoseUnsyncedWrites();
  ASSERT_LT(StoredEcState(1).object_commit_ids(0),
            StoredEcState(0).object_commit_ids(0));
  ASSERT_LT(StoredEcState(kK).object_commit_ids(0),
            StoredEcState(0).object_commit_ids(0));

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
  writer->base_segment()->Sync();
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

TEST_P(CodedRestoreSilentStateReadTest,
       TruncationWaitsForTheStripeAfterItsCommitFailed) {
  const SilentStateReadCase& c = GetParam();
  const std::string synced = Pattern(kLength, 30);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
  CodedSegment* coded = Coded(writer);
  // The truncation's commit is the first to meet the loss: a write-back
  // whose own commit went out first is followed by another one. Under
  // load more than half of them commit before the check.
  constexpr int kWriteBackAttempts = 20;
  for (int attempt = 0; attempt < kWriteBackAttempts; ++attempt) {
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

class CodedTwoParityRestoreTest
    : public testing_coded::SmallCodedSegmentFixture<4, 2, 8> {};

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
TEST_F(CodedTwoParityRestoreTest,
       ReadWaitingForRoomBehindWriteBacksThatMeetLostObjects) {
  // Pauses of no whole second between the write-backs' attempts.
  test_support::ScopedTunable delay("ec-initial-retry-delay", "0.1");
  constexpr int64_t kOpen = 5;
  const std::string synced = Pattern((kOpen + 1) * kRowBytes, 120);
  const std::string second = Pattern(kOpen * kRowBytes, 121);
  const std::string patch = Pattern(kBlock, 122);
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
  Write(writer, 0, second);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
  std::string expected = second + synced.substr(kOpen * kRowBytes);
  std::optional<CommitGate::WritebacksOut> closed;
  closed.emplace(coded->commit_gate());
  for (int64_t row = 0; row < kOpen; ++row) {
    Write(writer, row * kRowBytes + kBlock, patch);
    expected.replace(row * kRowBytes + kBlock, patch.size(), patch);
  }
  ASSERT_EQ(kOpen, static_cast<int64_t>(
                       coded->coding_row_manager()->GetDirtyRows().size()));
  for (int device = 1; device <= kK + kM; ++device) {
    if (device <= kK) {
      cluster_.data().store(device)->SyncAll();
    } else {
      cluster_.data().store(device)->LoseUnsyncedWrites();
    }
  }
  ASSERT_LT(StoredEcState(kK).object_commit_ids(0),
            StoredEcState(0).object_commit_ids(0));
  ASSERT_TRUE(
      cluster_.data().store(1)->CorruptStoredByte(StorageFile(0), kOpen, 0));
  closed.reset();

  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
  try {
    EXPECT_TRUE(Read(writer, kOpen * kRowBytes, kRowBytes) ==
                synced.substr(kOpen * kRowBytes))
        << "row " << kOpen << " reads otherwise";
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the read failed: " << e.what();
  }
  try {
    writer->base_segment()->Sync();
  } catch (const PosixErrorException& e) {
    // The write-backs the parities lost were never synced.
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch"))
        << e.what();
  }
  EXPECT_NO_THROW(writer->base_segment()->Sync());
  ExpectEveryStripeUpToDate(coded);
  for (int64_t row = 0; row < kOpen; ++row) ExpectParityMatches(row);
  EXPECT_TRUE(Read(writer, 0, kOpen * kRowBytes) ==
              expected.substr(0, kOpen * kRowBytes))
      << "the writer reads other rows";
  coded->ec_lease_holder()->ReleaseLease();
  cluster_.data().SetDeviceDown(2, false);
  cluster_.data().SetDeviceDown(3, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_TRUE(Read(reader, 0, kOpen * kRowBytes) ==
              expected.substr(0, kOpen * kRowBytes))
      << "a reader decodes other rows";
  cluster_.data().SetDeviceUp(2);
  cluster_.data().SetDeviceUp(3);
}

class CodedRestoreFullTableTest
    : public testing_coded::SmallCodedSegmentFixture<2, 1, 8> {
 protected:
  // Of the requests received since `calls_before` (total calls), the most
  // that asked device `device` in a row to write object `object` over
  // object commit id `expected`, with no read of its state in between.
  int64_t MostAsksOverARecordWithoutARead(int64_t calls_before, int64_t device,
                                          int64_t object, int64_t expected) {
    const std::vector<cluster::RecordedRequest> recorded =
        cluster_.data().recorded_requests();
    const int64_t since = cluster_.data().total_calls() - calls_before;
    EXPECT_LE(since, static_cast<int64_t>(recorded.size()))
        << "not all recorded";
    int64_t in_a_row = 0;
    int64_t most = 0;
    for (size_t i =
             recorded.size() -
             std::min<size_t>(recorded.size(), static_cast<size_t>(since));
         i < recorded.size(); ++i) {
      const cluster::RecordedRequest& r = recorded[i];
      if (r.device != device) continue;
      if (r.method == "getEcState" || r.method == "getFileSize") {
        in_a_row = 0;
      } else if (r.method == "write" &&
                 r.request.write_request().object_number() == object) {
        const auto& ids = r.request.write_request()
                              .write_ec_options()
                              .expected_object_commit_id();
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
TEST_F(CodedRestoreFullTableTest,
       RowsWrittenBackAgainstAStaleParityRecordGoOutOnTheNextPass) {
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
    writer->base_segment()->Sync();
    Write(writer, 0, Pattern(kRowBytes, seed + 1));
    ASSERT_TRUE(testing_segments::WaitFor(
        [&] { return !coded->coding_row_manager()->HasCodingRows(); }));
    ASSERT_TRUE(StoredEcState(0).dirty());
    std::optional<CommitGate::WritebacksOut> closed;
    closed.emplace(coded->commit_gate());
    const std::string again = Pattern(kDirtyRows * kRowBytes, seed + 2);
    Write(writer, 0, again);
    ASSERT_EQ(kDirtyRows,
              static_cast<int64_t>(
                  coded->coding_row_manager()->GetDirtyRows().size()));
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
      ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back)
          << stripe;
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
        writer->base_segment()->Sync();
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EIO, e.posix_errno()) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch"))
            << e.what();
      }
    }
    // The parity refuses row 0 for the recorded object as long as that
    // record stands. Until its state is read again it is asked once by the
    // row's own write-back and once by the row's whole write to the
    // stripe behind, not at every pass of their retry loops: those passes
    // cost four seconds of pauses and more, where the sync otherwise
    // pauses for two.
    EXPECT_GE(2, MostAsksOverARecordWithoutARead(calls_before, kK + 1, 0,
                                                 written_back));
    closed.reset();
    EXPECT_NO_THROW(writer->base_segment()->Sync());
    EXPECT_FALSE(coded->coding_row_manager()->HasDirtyRows());
    ExpectEveryStripeUpToDate(coded);
    ExpectParityMatches();
    std::string expected = again + synced.substr(again.size());
    if (c.write_new_row)
      expected.replace(kDirtyRows * kRowBytes, kRowBytes, fresh);
    EXPECT_EQ(expected, Read(writer, 0, kLength));
    // Decoded through the parity, the rows read the same.
    cluster_.data().SetDeviceDown(1, false);
    FileSegment* reader =
        OpenExisting(std::string("decoding ") + c.name, false);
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
TEST_F(CodedTwoParityRestoreTest,
       CatchUpWithTheTableFullOfUnwrittenRowsGoesOn) {
  test_support::ScopedTunable interval("ec.lease_renewal_interval_ms", "50");
  constexpr int64_t kDirtyRows = 5;
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  std::string expected = Pattern(kLength, 201);
  Write(writer, 0, expected);
  writer->base_segment()->Sync();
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
  std::optional<CommitGate::WritebacksOut> closed;
  closed.emplace(coded->commit_gate());
  for (int64_t row = 0; row < kDirtyRows; ++row) {
    Write(writer, row * kRowBytes + kBlock, patch);
    expected.replace(row * kRowBytes + kBlock, patch.size(), patch);
  }
  ASSERT_EQ(
      kDirtyRows,
      static_cast<int64_t>(coded->coding_row_manager()->GetDirtyRows().size()));
  EcLeaseHolder* lease = coded->ec_lease_holder();
  ASSERT_TRUE(LoseEveryLock(lease)) << lease->Description();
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
  EXPECT_NO_THROW(writer->base_segment()->Sync());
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
