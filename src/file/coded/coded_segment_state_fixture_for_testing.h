// Copyright the libvarnelo authors.
//
// The fixtures that the tests of a coded segment's state, catch-up and
// restore share (coded_segment_state_test.cc, coded_segment_restore*_test.cc):
// two data and two parity stripes (CodedStateTest), or one parity stripe
// with the helpers that lose write-backs in a restart (CodedRestoreTest).
//
// Thread-safety: as CodedSegmentFixture's.

#ifndef VARNELO_FILE_CODED_SEGMENT_STATE_FIXTURE_FOR_TESTING_H_
#define VARNELO_FILE_CODED_SEGMENT_STATE_FIXTURE_FOR_TESTING_H_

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
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/commit_gate.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo::testing_coded {

class CodedStateTest : public SmallCodedSegmentFixture<2, 2> {};

// One parity stripe: a row whose stripes disagree leaves no stripe to
// vote with.
class CodedRestoreTest : public SmallCodedSegmentFixture<2, 1> {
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
  CodedSegment* LoseAWriteBackOnTheParity(FileSegment* writer,
                                          const std::string& synced,
                                          const std::string& second) {
    Write(writer, 0, synced);
    writer->base_segment()->Sync();
    WriteBackRow(writer, second);
    cluster_.data().store(1)->SyncAll();
    cluster_.data().store(2)->SyncAll();
    cluster_.data().Crash();
    EXPECT_LT(StoredEcState(2).object_commit_ids(0),
              StoredEcState(0).object_commit_ids(0));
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
      return std::mismatch(expected.begin(), expected.end(), read.begin(),
                           read.end())
                 .first -
             expected.begin();
    };
    FileSegment* reader = OpenExisting("reader " + name, false);
    EXPECT_EQ(2 * kRowBytes, first_difference(Read(reader, 0, 2 * kRowBytes)));
    cluster_.data().SetDeviceDown(1, false);
    FileSegment* decoding = OpenExisting("decoding " + name, false);
    EXPECT_EQ(2 * kRowBytes,
              first_difference(Read(decoding, 0, 2 * kRowBytes)));
    cluster_.data().SetDeviceUp(1);
  }
  // After a restart lost a write-back of row 0 (`second`, over the synced
  // `synced`) that the row's unwritten `again` at `at` followed: the next
  // sync stores the row whole, nothing is left dirty, every stripe is up to
  // date with parity that codes the row, the row reads `again` over bytes
  // of one of the two versions, and a reader decoding through the parity
  // reads the same.
  void ExpectRowStoredWholeAfterALostWriteBack(
      FileSegment* writer, CodedSegment* coded, const std::string& synced,
      const std::string& second, const std::string& again, int64_t at) {
    EXPECT_NO_THROW(writer->base_segment()->Sync());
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
    const auto differ =
        std::mismatch(read.begin(), read.end(), decoded.begin());
    EXPECT_EQ(read.end(), differ.first)
        << "the reader decodes other bytes from byte "
        << (differ.first - read.begin());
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
    std::optional<CommitGate::WritebacksOut> closed;
  };
  void LoseRowWrittenBackOnEveryStripe(const std::string& name, int seed,
                                       LostRowWriteBack* row) {
    row->writer = OpenCaseSegment(name);
    row->coded = Coded(row->writer);
    row->second = Pattern(kRowBytes, seed);
    row->again = Pattern(300, seed + 1);
    Write(row->writer, kRowBytes, Pattern(kRowBytes, seed + 2));
    row->writer->base_segment()->Sync();
    WriteBackRow(row->writer, row->second);
    row->closed.emplace(row->coded->commit_gate());
    Write(row->writer, row->at, row->again);
    ASSERT_TRUE(row->coded->coding_row_manager()->HasDirtyRows());
    const int64_t written_back = StoredEcState(0).object_commit_ids(0);
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      cluster_.data().store(stripe + 1)->LoseUnsyncedWrites();
      ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back)
          << stripe;
    }
  }
  // Cuts the file inside row 1 (truncate epoch 1), runs `between`, grows
  // it back (epoch 2) and checks that a new reader reads `synced` up to
  // the cut and zeros after it, not bytes from before the cut, with parity
  // that codes the rows.
  void ExpectCutThenGrowShowsZeros(FileSegment* writer,
                                   const std::string& synced,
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
      row->writer->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno()) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot vouch"))
          << e.what();
    }
  }
  // Lets the held write-backs go and checks the row as
  // ExpectRowStoredWholeAfterALostWriteBack does.
  void ExpectLostRowStoredWhole(LostRowWriteBack* row) {
    row->closed.reset();
    ExpectRowStoredWholeAfterALostWriteBack(
        row->writer, row->coded, row->synced, row->second, row->again, row->at);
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
  void ExpectPartlyHeldLostWriteBackNotMixed(const PartlyHeldCase& c,
                                             uint32_t seed);
};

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
// synced (which writes the lost write-back again), is one version whole,
// with the writer's new bytes in it.
inline void CodedRestoreTest::ExpectPartlyHeldLostWriteBackNotMixed(
    const PartlyHeldCase& c, uint32_t seed) {
  FileSegment* writer = OpenCaseSegment(std::string("writer ") + c.name);
  // Row 1 keeps the stripes on disk.
  std::vector<std::string> versions = {std::string(kRowBytes, '\0'),
                                       Pattern(kRowBytes - kBlock, seed)};
  Write(writer, kRowBytes, Pattern(kRowBytes, seed + 1));
  writer->base_segment()->Sync();
  Write(writer, 0, versions[1]);
  FlushWithoutCommit(writer);
  versions[1].resize(kRowBytes, '\0');
  const int64_t written_back = StoredEcState(0).object_commit_ids(0);
  ASSERT_TRUE(StoredEcState(0).dirty());
  for (const int stripe : c.evicted) {
    ASSERT_TRUE(
        writer->base_segment()->GetObjectCacheIO(stripe)->DropCleanObject(0));
  }
  const std::string piece = Pattern(c.write_size, seed + 2);
  std::optional<CommitGate::WritebacksOut> closed;
  if (c.write_first) {
    closed.emplace(Coded(writer)->commit_gate());
    Write(writer, c.write_at, piece);
  }
  for (int stripe = 0; stripe < kK + kM; ++stripe) {
    cluster_.data().store(stripe + 1)->LoseUnsyncedWrites();
    ASSERT_LT(StoredEcState(stripe).object_commit_ids(0), written_back)
        << stripe;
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
      const bool one_version = std::any_of(
          versions.begin(), versions.end(),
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
    // The lost write-back goes out again from what the writer wrote into
    // the row since its last sync.
    writer->base_segment()->Sync();
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "the sync failed: " << e.what();
  }
  ExpectParityMatches(0);
  expect_one_version_per_block("writer", Read(writer, 0, kRowBytes));
  expect_one_version_per_block(
      "reader",
      Read(OpenExisting(std::string("reader ") + c.name, false), 0, kRowBytes));
  for (int away = 0; away < kK; ++away) {
    cluster_.data().SetDeviceDown(away + 1, false);
    expect_one_version_per_block(
        "reader decoding stripe " + std::to_string(away),
        Read(OpenExisting("decoding " + std::to_string(away) + " " + c.name,
                          false),
             0, kRowBytes));
    cluster_.data().SetDeviceUp(away + 1);
  }
  Coded(writer)->ec_lease_holder()->ReleaseLease();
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
inline void
CodedRestoreTest::ExpectWriteBackKeptByOneDataStripeAloneIsNotSealed(
    bool data_stripe_1_answers_late) {
  const std::string synced = Pattern(kRowBytes, 50);
  const std::string second = Pattern(kRowBytes, 51);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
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
    writer->base_segment()->Sync();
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

}  // namespace varnelo::testing_coded

#endif  // VARNELO_FILE_CODED_SEGMENT_STATE_FIXTURE_FOR_TESTING_H_
