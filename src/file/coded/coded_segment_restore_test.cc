// Copyright the libvarnelo authors.
//
// The catch-up and the restore of coded segments whose stripes lag or
// kept different write-backs, as a new lease or a maintenance call finds
// them, against the test cluster's data service.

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
    writer->base_segment()->Sync();
    // The last parity stripe misses the second row and its commit.
    cluster_.data().SetDeviceDown(kK + kM, false);
    Write(writer, kRowBytes, second);
    writer->base_segment()->Sync();
    cluster_.data().SetDeviceUp(kK + kM);
    const int64_t commit_id = StoredEcState(0).commit_id();
    ASSERT_GT(commit_id, StoredEcState(3).commit_id());

    FileSegment* next = OpenExisting("next" + std::to_string(n));
    CodedSegment* coded = Coded(next);
    coded->UpdateEcState();
    ASSERT_STRNE("up to date", Health(coded, 3));
    const int64_t caught_up = GetCodedMetrics().catchedup_segments.Get();
    next->base_segment()->CatchUp(c.stripes);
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
      ASSERT_TRUE(LoseEveryLock(lease)) << lease->Description();
      const std::string more = Pattern(kBlock, 64);
      ASSERT_NO_THROW(Write(front, kRowBytes, more));
      data += more;
    } else {
      try {
        front->base_segment()->CatchUp({});
        ADD_FAILURE() << "catch-up over unwritten data succeeded";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EAGAIN, e.posix_errno()) << e.what();
      }
    }
    EXPECT_STREQ("OUTDATED", Health(coded, kK + kM - 1));

    front->base_segment()->Sync();
    EXPECT_EQ(StoredData(0, data.size()), data);
    ASSERT_NO_THROW(front->base_segment()->CatchUp({}));
    const int64_t commit_id = coded->ec_state_holder()->GetCurrentCommitId();
    ExpectEveryStripeUpToDate(coded, commit_id);
    ExpectParityMatches(0);
    if (c.new_lease) ExpectParityMatches(1);
    front->base_segment()->Sync();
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
    int missed;            // the stripe that missed the write-back
    int64_t unwritten_at;  // in a block of the other data stripe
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
    ASSERT_TRUE(LoseEveryLock(lease)) << lease->Description();

    const int64_t restored_before = GetCodedMetrics().restored_segments.Get();
    const std::string more = Pattern(kBlock, 91 + n);
    ASSERT_NO_THROW(Write(front, kRowBytes, more));
    EXPECT_EQ(restored_before + 1, GetCodedMetrics().restored_segments.Get());
    EXPECT_TRUE(StoredData(0, kRowBytes) == data) << "stored row 0 differs";
    ExpectParityMatches(0);
    data += more;

    front->base_segment()->Sync();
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
  testing_segments::WritePieces(
      writer, Range(0, kRowBytes), data.data(),
      WriteOptions{.pattern = AccessPattern::kSequential}, nullptr);
  ASSERT_TRUE(testing_segments::WaitFor(
      [&] { return !Coded(writer)->coding_row_manager()->HasCodingRows(); }));
  ASSERT_EQ(0, StoredEcState(0).commit_id());
  ASSERT_TRUE(StoredEcState(0).dirty());
  Coded(writer)->ec_lease_holder()->ReleaseLease();

  const int64_t restored_before = GetCodedMetrics().restored_segments.Get();
  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); }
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
  writer->base_segment()->Sync();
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
  ASSERT_NO_THROW(
      { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); });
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
TEST_F(CodedStateTest,
       RestoreWithFewerThanKCurrentStripesPutsAHoleBackToZeros) {
  const std::string old = Pattern(3 * kRowBytes, 42);
  const std::string grown = Pattern(kRowBytes, 43);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, old);
  writer->base_segment()->Sync();

  cluster_.data().SetDeviceDown(2, false);
  metadata_size_.store(start_ + kRowBytes);
  metadata_epoch_.store(1);
  ASSERT_NO_THROW(writer->Truncate(start_ + kRowBytes, 1));
  Write(writer, 2 * kRowBytes, grown);
  writer->base_segment()->Sync();
  ASSERT_STREQ("OUTDATED", Health(Coded(writer), 1));
  ASSERT_EQ(0, StoredEcState(0).object_commit_ids(1));
  ASSERT_GT(StoredEcState(1).object_commit_ids(1), 0);
  Coded(writer)->ec_lease_holder()->ReleaseLease();

  CommitStripeAlone(0);
  cluster_.data().SetDeviceUp(2);
  ASSERT_GT(StoredEcState(0).commit_id(), StoredEcState(2).commit_id());

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  ASSERT_NO_THROW(
      { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); });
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
  writer->base_segment()->Sync();
  metadata_size_.store(start_ + kCut);
  metadata_epoch_.store(1);
  ASSERT_NO_THROW(writer->Truncate(start_ + kCut, 1));
  Write(writer, kRowBytes, grown);
  writer->base_segment()->Sync();
  ASSERT_EQ(0, StoredEcState(1).object_commit_ids(0));
  ASSERT_GT(StoredEcState(0).object_commit_ids(0), 0);
  Coded(writer)->ec_lease_holder()->ReleaseLease();

  CommitStripeAlone(1);
  ASSERT_GT(StoredEcState(1).commit_id(), StoredEcState(0).commit_id());

  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  ASSERT_NO_THROW(
      { EcLeaseReference lease = coded->preparation()->EnsureWriteable(); });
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
  front->base_segment()->Sync();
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
  front->base_segment()->CatchUp({});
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
  writer->base_segment()->Sync();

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
  writer->base_segment()->Sync();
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
    EcLeaseReference lease = coded->preparation()->EnsureWriteable();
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
    std::optional<int64_t>
        silent;       // device whose size requests fail during the lease
    bool read_first;  // the writer read the stripes' state before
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
    writer->base_segment()->Sync();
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
      EcLeaseReference lease = coded->preparation()->EnsureWriteable();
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
        EXPECT_EQ(commit_ids[stripe], StoredEcState(stripe).commit_id())
            << stripe;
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
        later->base_segment()->CatchUp({});
      } catch (const PosixErrorException& e) {
        if (e.posix_errno() != EAGAIN) throw;
        return false;
      }
      for (int stripe = 0; stripe < kK + kM; ++stripe) {
        if (!caught_up->ec_state_holder()->IsStripeUpToDate(stripe))
          return false;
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
      {"write meets a reset connection", "write", pbrpc::NETWORK_ERROR, false,
       2, false},
      {"write is asked to retry", "write", pbrpc::RETRY, false, 2, false},
      {"write is refused for good", "write", pbrpc::CONCURRENT_MODIFICATION,
       true, 2, false},
      {"lease meets a reset connection", "getFileSize", pbrpc::NETWORK_ERROR,
       false, 0, true},
  };
  const int parity = kK + kM - 1;
  const int64_t device = parity + 1;
  const auto writes_to_parity = [&] {
    int64_t writes = 0;
    for (const cluster::RecordedRequest& r :
         cluster_.data().recorded_requests()) {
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
      EcLeaseReference lease = coded->preparation()->EnsureWriteable();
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
TEST_F(CodedStateTest,
       ReadDoesNotDecodeFromStripesThatKeptDifferentWriteBacks) {
  const std::string synced = Pattern(kRowBytes, 60);
  const std::string unsynced = Pattern(kRowBytes, 61);
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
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
    return coded->ec_state_holder()->CountHealthyOrUninitializedStripes() ==
           kK + kM;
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
TEST_F(CodedStateTest,
       ReadDoesNotDecodeThroughAParityThatMissedTheFirstWriteBack) {
  // Every attempt of the reads meets the standing faults: pauses of no
  // whole second, since none would change that.
  test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
  struct Case {
    const char* name;
    std::vector<int>
        damaged;  // data stripes whose reads fail with an I/O error
    int away;     // a stripe whose device is down, or -1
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
TEST_F(CodedStateTest,
       WriteDoesNotLoadARowFromStripesThatKeptDifferentWriteBacks) {
  const std::string synced = Pattern(kRowBytes, 62);
  const std::string unsynced = Pattern(kRowBytes, 63);
  const std::string written = Pattern(100, 64);
  constexpr int64_t kAt = 10;
  FileSegment* writer = Open("writer", true);
  CodedSegment* coded = Coded(writer);
  Write(writer, 0, synced);
  writer->base_segment()->Sync();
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
    writer->base_segment()->Sync();
  } catch (const PosixErrorException&) {
    writer->base_segment()->Sync();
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
TEST_F(
    CodedStateTest,
    RestartThatDroppedWriteBacksOnMoreStripesThanParitiesKeepsTheFileUsable) {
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
  const Case cases[] = {
      {"sync meets the restart", false, false, true},
      {"stripes locked again before the sync", true},
      {"stripes that lost the write-back are silent", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::ScopedTunable> interval;
    if (c.relocked_first)
      interval.emplace("ec.lease_renewal_interval_ms", "50");
    const std::string synced = Pattern(2 * kRowBytes, 50);
    const std::string first = Pattern(kRowBytes, 51);
    const std::string second = Pattern(kRowBytes, 52);
    const std::string third = Pattern(kRowBytes, 53);
    FileSegment* writer = OpenCaseSegment(c.name);
    CodedSegment* coded = Coded(writer);
    Write(writer, 0, synced);
    writer->base_segment()->Sync();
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
      for (const int device : {1, 2, 3, 4})
        cluster_.data().SetDeviceDown(device, false);
      ASSERT_TRUE(testing_coded::WaitFor([&] {
        return coded->ec_lease_holder()->Description() == "0:U 1:U 2:U 3:U ";
      })) << coded->ec_lease_holder()->Description();
    }
    cluster_.data().Crash();
    ASSERT_LT(StoredEcState(1).object_commit_ids(1),
              StoredEcState(0).object_commit_ids(1));
    ASSERT_LT(StoredEcState(3).object_commit_ids(0),
              StoredEcState(2).object_commit_ids(0));
    if (c.relocked_first) {
      for (const int device : {1, 2, 3, 4}) cluster_.data().SetDeviceUp(device);
      ASSERT_TRUE(testing_coded::WaitFor([&] {
        return coded->ec_lease_holder()->Description() == "0:X 1:X 2:X 3:X ";
      })) << coded->ec_lease_holder()->Description();
    }
    if (c.silent_at_first) {
      for (const int device : {2, 3, 4}) {
        cluster::DataFault silent;
        std::string error;
        ASSERT_TRUE(cluster::ParseDataFault(
            "method=getFileSize count=1 error=INVALID_ARGUMENTS", &silent,
            &error))
            << error;
        silent.device = device;
        cluster_.data().AddFault(silent);
      }
    }

    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      // Row 1, which data stripe 0 lost, goes out again from the bytes the
      // writer wrote into it since its last sync.
      writer->base_segment()->Sync();
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << "the sync failed: " << e.what();
    }
    // What the stripes hold of row 1: a byte of either write, never another;
    // since the sync wrote it again, the second.
    const std::string row1 = Read(writer, kRowBytes, kRowBytes);
    EXPECT_TRUE(row1 == second);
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
    ASSERT_NO_THROW(writer->base_segment()->Sync());
    // A write-back counts once the data stripes and the parities it needs
    // took it, and a stripe that missed it for a passing error stays
    // outdated for the rest of the lease. After the restart that error
    // need not be injected: a connection whose reconnect backoff grew while
    // the services were away fails its first request at once. The catch-up
    // rebuilds the stripe from the others, to the commit and the parities.
    ASSERT_NO_THROW(writer->base_segment()->CatchUp({}));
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

TEST_F(CodedStateTest, CatchUpOfAStripeThatIsGoneFailsAndChangesNothing) {
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, Pattern(kRowBytes, 4));
  writer->base_segment()->Sync();
  ASSERT_TRUE(cluster_.data().LoseFile(
      2, BaseSegment::StorageFileId(SegmentCluster::kFileId, 0, 1)));
  FileSegment* next = OpenExisting("next");
  CodedSegment* coded = Coded(next);
  coded->UpdateEcState();
  const std::string before = coded->ec_state_holder()->ShortDescription();
  MutexLock lock(coded->mutex());
  try {
    coded->stripe_catch_up()->CatchUp({1}, true);
    ADD_FAILURE() << "caught up a lost stripe";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EAGAIN, e.posix_errno());
    EXPECT_EQ(EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE,
              e.ec_error());
    EXPECT_STREQ("Stripe 1 of file F is unavailable or lost", e.what());
  }
  EXPECT_EQ(before, coded->ec_state_holder()->ShortDescription());
}

}  // namespace
}  // namespace varnelo
