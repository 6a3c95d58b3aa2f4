// Copyright the libvarnelo authors.
//
// The restore of an encrypted coded file whose stripes a writer that went
// away left at different lengths, against the test cluster's data
// service. The writer extended a synced file, wrote the extension back
// without a commit, and a crash of the data services kept that write-back
// on some stripes only. The next writer's restore cuts every stripe back
// to the file's size: a cut inside a block rewrites that block as its kept
// plain text followed by encrypted zeros, and the parity of the block row
// that holds the new end must code exactly what the data stripes then
// store. The same holds for a file in the clear, whose cut stripes read
// as zeros past the end: both go through the case of a parity stripe away
// during the restore.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/scoped_tunable_for_testing.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/encrypted_parity_for_testing.h"
#include "io/file_segment.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace coded_encrypted_restore_test {
namespace {

using testing_segments::Pattern;

using Geometry = testing_coded::SmallCodedSegmentFixture<2, 2>;
constexpr int64_t kRowBytes = Geometry::kRowBytes;
constexpr int64_t kBlock = Geometry::kBlock;

// The first offset where `got` differs from `want`, -1 when it does not.
int64_t Mismatch(const std::string& want, const std::string& got) {
  if (want.size() != got.size())
    return static_cast<int64_t>(std::min(want.size(), got.size()));
  const auto at = std::mismatch(want.begin(), want.end(), got.begin());
  return at.first == want.end() ? -1 : at.first - want.begin();
}

struct LeftBehindCase {
  const char* name;
  // The file's synced size, from the segment's start.
  int64_t size;
  // The stripes whose data services wrote the extension out before the
  // crash.
  std::vector<int> kept;
};

class CodedEncryptedRestoreTest : public Geometry {
 protected:
  CodedEncryptedRestoreTest() : SmallCodedSegmentFixture(/*encrypted=*/true) {}
  explicit CodedEncryptedRestoreTest(bool encrypted)
      : SmallCodedSegmentFixture(encrypted) {}

  // The length stripe `stripe` has in a file of `size` bytes: block rows
  // of k blocks, a parity stripe's last block whole.
  static int64_t StripeLength(int stripe, int64_t size) {
    const int64_t block_row = int64_t{kK} * kBlock;
    if (stripe >= kK) return (size + block_row - 1) / block_row * kBlock;
    const int64_t rest = size % block_row - int64_t{stripe} * kBlock;
    return size / block_row * kBlock + std::clamp<int64_t>(rest, 0, kBlock);
  }

  // `data` synced, then the file extended to the end of the row after the
  // one `data` ends in, by a writer that writes it back and goes away
  // without a commit; only the stripes of `kept` keep that write-back
  // through the crash that follows.
  void LeaveExtensionBehind(const std::string& data,
                            const std::vector<int>& kept) {
    FileSegment* writer = Open("writer", true);
    Write(writer, 0, data);
    writer->base_segment()->Sync();
    const int64_t size = static_cast<int64_t>(data.size());
    const int64_t end = (size / kRowBytes + 2) * kRowBytes;
    Write(writer, size, Pattern(end - size, 31));
    FlushWithoutCommit(writer);
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    for (const int stripe : kept) cluster_.data().store(stripe + 1)->SyncAll();
    cluster_.data().Crash();
    metadata_size_.store(static_cast<int64_t>(data.size()));
    WaitUntilEveryStripeAnswers();
  }

  // Every stripe holds what a file of `data` holds, its parity the code of
  // that; grown again through `writer`, the range cut reads as zeros, also
  // through the parity while the eof stripe's device is away.
  void ExpectCutBackAndGrowing(FileSegment* writer, const std::string& data) {
    const int64_t size = static_cast<int64_t>(data.size());
    for (int stripe = 0; stripe < kK + kM; ++stripe) {
      EXPECT_EQ(StripeLength(stripe, size), cluster_.StoredStripeSize(stripe))
          << "stripe " << stripe;
    }
    if (encrypted_) {
      testing_coded::ExpectEncryptedParityMatches(&cluster_, kK, kM, kBlock);
    } else {
      ExpectParityMatches();
    }
    EXPECT_EQ(-1, Mismatch(data, Read(writer, 0, size)));

    const int64_t grown = size + kRowBytes / 2;
    const std::string tail = Pattern(100, 33);
    Write(writer, grown, tail);
    writer->base_segment()->Sync();
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    std::string file = data;
    file.resize(grown, '\0');
    file += tail;
    EXPECT_EQ(-1, Mismatch(file, Read(OpenExisting("reader", false), 0,
                                      file.size())));
    const int eof_stripe = static_cast<int>((size - 1) / kBlock % kK);
    cluster_.data().SetDeviceDown(eof_stripe + 1, false);
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      EXPECT_EQ(-1, Mismatch(file, Read(OpenExisting("degraded", false), 0,
                                        file.size())))
          << "through the parity";
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
    }
    cluster_.data().SetDeviceUp(eof_stripe + 1);
  }

  // The next writer's preparation for writing, which restores the file.
  void PrepareToWrite(FileSegment* writer) {
    try {
      EcLeaseReference lease = Coded(writer)->preparation()->EnsureWriteable();
    } catch (const VarneloException& e) {
      ADD_FAILURE() << "restore failed: " << e.what();
    }
  }
};

const LeftBehindCase kLeftBehindCases[] = {
    // The file ends 904 bytes into stripe 1's block of its last block row,
    // 1000 bytes into stripe 0's, on the end of that block row.
    {"EofStripeInsideItsBlock", kRowBytes + 5000, {1}},
    {"FirstStripeInsideItsBlock", kRowBytes + 1000, {0}},
    {"FirstStripeOnABlockRowsEnd", kRowBytes + 2 * kBlock, {0}},
    // Both data stripes hold the extension, the parity does not.
    {"DataStripesInsideABlock", kRowBytes + 5000, {0, 1}},
};

class CodedEncryptedRestoreCutTest
    : public CodedEncryptedRestoreTest,
      public ::testing::WithParamInterface<LeftBehindCase> {};

TEST_P(CodedEncryptedRestoreCutTest, StripesAreCutBackAndTheFileReadsAndGrows) {
  const LeftBehindCase& c = GetParam();
  const std::string data = Pattern(c.size, 32);
  LeaveExtensionBehind(data, c.kept);
  ASSERT_LT(StripeLength(c.kept.front(), c.size),
            cluster_.StoredStripeSize(c.kept.front()))
      << "the extension reached no stripe";
  FileSegment* next = OpenExisting("next");
  PrepareToWrite(next);
  ExpectCutBackAndGrowing(next, data);
}

// The stripe that kept the extension is away while the next writer
// restores the file: it is left behind, and once back the catch-up of a
// writer after that cuts it, at the truncate epoch it already has.
TEST_F(CodedEncryptedRestoreTest, StripeAwayDuringTheRestoreIsCutByItsCatchUp) {
  const int64_t size = kRowBytes + 5000;
  const std::string data = Pattern(size, 34);
  LeaveExtensionBehind(data, {1});
  cluster_.data().SetDeviceDown(2, false);
  FileSegment* next = OpenExisting("next");
  PrepareToWrite(next);
  Coded(next)->ec_lease_holder()->ReleaseLease();
  cluster_.data().SetDeviceUp(2);
  ASSERT_LT(StripeLength(1, size), cluster_.StoredStripeSize(1))
      << "cut while away";

  FileSegment* after = OpenExisting("after");
  PrepareToWrite(after);
  ExpectCutBackAndGrowing(after, data);
}

struct ParityAwayCase {
  LeftBehindCase left_behind;
  bool encrypted;
  // The parity stripe whose device is away during the restore.
  int away;
};

// A parity stripe is away while the next writer restores: the stripes
// that answer hold the extension and outvote the parity stripe that
// lacks it, so the restore keeps the extension's rows and then cuts them
// back to the file's size, inside a block row. The parity of that block
// row must code what the data stripes keep after the cut, not what the
// cut took: read through it, the cut range would bring the extension's
// bytes back into the file once it grows over them. Once back, the stripe
// away is caught up by a writer after that.
class CodedRestoreCutWithAParityAwayTest
    : public CodedEncryptedRestoreTest,
      public ::testing::WithParamInterface<ParityAwayCase> {
 protected:
  CodedRestoreCutWithAParityAwayTest()
      : CodedEncryptedRestoreTest(GetParam().encrypted) {}
};

TEST_P(CodedRestoreCutWithAParityAwayTest, TheParityLeftCodesTheCutStripes) {
  const ParityAwayCase& c = GetParam();
  const std::string data = Pattern(c.left_behind.size, 38);
  LeaveExtensionBehind(data, c.left_behind.kept);
  cluster_.data().SetDeviceDown(c.away + 1, false);
  FileSegment* next = OpenExisting("next");
  PrepareToWrite(next);
  Coded(next)->ec_lease_holder()->ReleaseLease();
  cluster_.data().SetDeviceUp(c.away + 1);

  FileSegment* after = OpenExisting("after");
  PrepareToWrite(after);
  ExpectCutBackAndGrowing(after, data);
}

std::vector<ParityAwayCase> ParityAwayCases() {
  std::vector<ParityAwayCase> cases;
  for (const LeftBehindCase& left_behind : kLeftBehindCases) {
    for (const bool encrypted : {false, true}) {
      for (const int away : {Geometry::kK, Geometry::kK + 1}) {
        cases.push_back({left_behind, encrypted, away});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedRestoreCutWithAParityAwayTest,
    ::testing::ValuesIn(ParityAwayCases()),
    [](const ::testing::TestParamInfo<ParityAwayCase>& info) {
      return std::string(info.param.left_behind.name) +
             (info.param.encrypted ? "Encrypted" : "Plain") + "Stripe" +
             std::to_string(info.param.away) + "Away";
    });

struct MissedCutCase {
  const char* name;
  // The stripes that the writer's last commit reached.
  std::vector<int> committed;
  // The writer wrote into row 1 after the truncation, on data stripe 0.
  bool row_written_again;
};

// Data stripe 1 was away while a truncation took rows 1 and 2 from the
// other stripes; the file then grew again, row 1 a hole, and the writer's
// last commit reached only the case's stripes. Stripe 1 still holds row
// 1's bytes from before the truncation. With fewer than k current stripes
// the next writer restores the file: too few hold the hole to decode it
// from, and zeros written into an encrypted row would decrypt to noise, so
// that stripe 1 stays out of the restore's commit. With k, its catch-up
// takes stripe 1 back. Once a writer's catch-up took stripe 1 back, the
// cut bytes never read again, neither from stripe 1 nor decoded with it
// through the parity.
class CodedEncryptedRestoreMissedCutTest
    : public CodedEncryptedRestoreTest,
      public ::testing::WithParamInterface<MissedCutCase> {
 protected:
  // The file as the case leaves it; returns what it holds.
  std::string LeaveAStripeThatMissedACut(const MissedCutCase& c) {
    const std::string old = Pattern(3 * kRowBytes, 35);
    const std::string grown = Pattern(kRowBytes, 36);
    const std::string again = Pattern(100, 37);
    FileSegment* writer = Open("writer", true);
    Write(writer, 0, old);
    writer->base_segment()->Sync();
    cluster_.data().SetDeviceDown(2, false);
    metadata_size_.store(start_ + kRowBytes);
    metadata_epoch_.store(1);
    EXPECT_NO_THROW(writer->Truncate(start_ + kRowBytes, 1));
    if (c.row_written_again) Write(writer, kRowBytes + 1000, again);
    Write(writer, 2 * kRowBytes, grown);
    writer->base_segment()->Sync();
    EXPECT_STREQ("OUTDATED", Health(Coded(writer), 1));
    EXPECT_EQ(c.row_written_again, StoredEcState(0).object_commit_ids(1) > 0);
    EXPECT_GT(StoredEcState(1).object_commit_ids(1), 0);
    Coded(writer)->ec_lease_holder()->ReleaseLease();
    const int64_t last_commit = StoredEcState(0).commit_id() + 1;
    for (const int stripe : c.committed) CommitStripeAlone(stripe, last_commit);
    cluster_.data().SetDeviceUp(2);
    std::string row = std::string(kRowBytes, '\0');
    if (c.row_written_again) row.replace(1000, again.size(), again);
    return old.substr(0, kRowBytes) + row + grown;
  }

  // A writer's catch-up takes every stripe back, and the file reads
  // `expected`: whole, and with each data stripe's device away in turn (row
  // 1 of the one away decoded through the parity with the other).
  void ExpectCaughtUpAndRead(const std::string& expected) {
    FileSegment* after = OpenExisting("after");
    PrepareToWrite(after);
    ExpectEveryStripeUpToDate(Coded(after));
    EXPECT_EQ(-1, Mismatch(expected, Read(after, 0, 3 * kRowBytes)));
    Coded(after)->ec_lease_holder()->ReleaseLease();
    testing_coded::ExpectEncryptedParityMatches(&cluster_, kK, kM, kBlock);
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    for (const int away : {0, 1, 2}) {
      SCOPED_TRACE(away == 0
                       ? std::string("every stripe")
                       : "data stripe " + std::to_string(away - 1) + " away");
      if (away > 0) cluster_.data().SetDeviceDown(away, false);
      try {
        FileSegment* reader =
            OpenExisting("reader " + std::to_string(away), false);
        EXPECT_EQ(-1, Mismatch(expected, Read(reader, 0, 3 * kRowBytes)));
      } catch (const PosixErrorException& e) {
        ADD_FAILURE() << "errno " << e.posix_errno() << ": " << e.what();
      }
      if (away > 0) cluster_.data().SetDeviceUp(away);
    }
  }
};

TEST_P(CodedEncryptedRestoreMissedCutTest, CutBytesNeverReadAgain) {
  const std::string expected = LeaveAStripeThatMissedACut(GetParam());
  FileSegment* next = OpenExisting("next");
  PrepareToWrite(next);
  EXPECT_EQ(-1, Mismatch(expected, Read(next, 0, 3 * kRowBytes)));
  Coded(next)->ec_lease_holder()->ReleaseLease();
  ExpectCaughtUpAndRead(expected);
}

// Stripe 1's data service refuses to empty it: the restore fails before
// its commit, which vouches for no stripe, and the restore of a writer
// after it, once the service takes the reset, leaves the cut bytes behind
// as well.
TEST_F(CodedEncryptedRestoreMissedCutTest,
       RestoreWhoseResetIsRefusedCommitsNothing) {
  const std::string expected = LeaveAStripeThatMissedACut({"", {0}, false});
  const osd::EcState before = StoredEcState(2);
  cluster::DataFault refuse;
  refuse.device = 2;
  refuse.method = "resetFileForEcRebuild";
  refuse.error = pbrpc::COMMIT_ID_MISMATCH;
  cluster_.data().AddFault(refuse);
  FileSegment* next = OpenExisting("next");
  {
    test_support::ScopedTunable at_once("ec-initial-retry-delay", "0.1");
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    EXPECT_THROW(
        {
          EcLeaseReference lease =
              Coded(next)->preparation()->EnsureWriteable();
        },
        PosixErrorException);
  }
  cluster_.data().ClearFaults();
  Coded(next)->ec_lease_holder()->ReleaseLease();
  EXPECT_EQ(before.commit_id(), StoredEcState(2).commit_id())
      << "a parity stripe committed";
  EXPECT_GT(StoredEcState(1).object_commit_ids(1), 0) << "stripe 1 emptied";
  FileSegment* again = OpenExisting("again");
  PrepareToWrite(again);
  Coded(again)->ec_lease_holder()->ReleaseLease();
  ExpectCaughtUpAndRead(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedEncryptedRestoreMissedCutTest,
    ::testing::Values(MissedCutCase{"DataStripeCurrentAlone", {0}, false},
                      MissedCutCase{"ParityStripeCurrentAlone", {2}, false},
                      MissedCutCase{"KStripesCurrent", {0, 2}, false},
                      // Not a hole: the current stripe decides the row.
                      MissedCutCase{
                          "RowWrittenAgainOnTheCurrentStripe", {0}, true}),
    [](const ::testing::TestParamInfo<MissedCutCase>& info) {
      return std::string(info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(
    Cases, CodedEncryptedRestoreCutTest, ::testing::ValuesIn(kLeftBehindCases),
    [](const ::testing::TestParamInfo<LeftBehindCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace coded_encrypted_restore_test
}  // namespace varnelo
