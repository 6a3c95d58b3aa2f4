// Copyright the libvarnelo authors.
//
// Maintenance of one coding row over real stripe caches, each stripe a
// storage file on its own device of the test cluster's data service: the
// parity rewrite of the row that holds a truncation's new end, the
// consistency check of a row, and the majority rebuild of a row whose
// stripes carry different object commit ids. Parity is checked against
// GF(2^8) arithmetic done here with the Cauchy generator's definition.

#include "file/coded/coding_row.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/cached_object.h"
#include "file/coded/cauchy_parity_for_testing.h"
#include "file/coded/coding_row_fixture_for_testing.h"
#include "file/coded/coding_row_manager.h"
#include "data_service.h"

namespace varnelo {
namespace {

using cluster::DataFault;
using coded_testing::Pattern;
using coded_testing::WaitFor;
using testing_coded::CauchyParity;

constexpr int kK = 2;
constexpr int kM = 2;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlockRows = 4;
constexpr int64_t kObjectSize = int64_t{kBlockSize} * kBlockRows;
constexpr int64_t kRows = 4;
constexpr int64_t kRowBytes = kK * kObjectSize;

std::string Block(const std::string& object, int32_t block_row) {
  return object.substr(int64_t{block_row} * kBlockSize, kBlockSize);
}

// `block` with everything from `keep` on zeroed.
std::string Cut(const std::string& block, int64_t keep) {
  std::string out(block.size(), '\0');
  std::memcpy(out.data(), block.data(), std::min<int64_t>(keep, block.size()));
  return out;
}

class CodingRowMaintenanceTest : public coded_testing::CodingRowFixture {
 protected:
  explicit CodingRowMaintenanceTest(int parity_stripes = kM)
      : CodingRowFixture({kK, parity_stripes, kBlockSize, kObjectSize, kRows}) {
    row_pattern_ = AccessPattern::kRandom;
  }

  // The segment size at which `row` is the last, full row.
  static int64_t SizeUpTo(int64_t row) { return (row + 1) * kRowBytes; }

  // Expects `repair` to refuse as an incomplete repair with `posix_errno`;
  // `what` names what a repair that went through did wrong.
  template <typename Repair>
  static void ExpectIncompleteRepair(Repair&& repair, int posix_errno,
                                     const char* what) {
    try {
      repair();
      ADD_FAILURE() << what;
    } catch (const EcErrorException& e) {
      EXPECT_EQ(posix_errno, e.posix_errno()) << e.what();
      EXPECT_EQ(EcErrorException::INCOMPLETE_REPAIR, e.ec_error()) << e.what();
    }
  }

  // Writes whole objects of `row` (stripe s gets data[s]) and flushes.
  void WriteRow(int64_t row, const std::vector<std::string>& data) {
    {
      CodingRowHolder holder = TakeRow(row);
      for (int s = 0; s < kK; ++s) {
        stripes_[s]->cache->Write(
            row, Range(0, kObjectSize), data[s].data(),
            WriteOptions{.pattern = AccessPattern::kSequential}, {});
        holder->MarkWritten(s, 0, kBlockRows - 1, true);
      }
      holder.MarkForReleaseAsDirty();
    }
    segment_->FlushAndCommit();
    segment_->set_data_size(SizeUpTo(row));
  }

  // Stores `data` on `stripe` alone (no parity), as a writer that died
  // between the stripes' write-backs leaves it.
  void WriteStripeOnly(int64_t row, int stripe, const std::string& data,
                       int64_t commit_id = 1) {
    CodingRowHolder holder = TakeRow(row);
    stripes_[stripe]->cache->Write(
        row, Range(0, kObjectSize), data.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = {stripe};
    writeback.commit_id = commit_id;
    writeback.once = true;
    ASSERT_EQ(std::set<int>{stripe},
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
  }

  std::string StoredBlock(int stripe, int64_t row, int32_t block_row) {
    return stripes_[stripe]->Stored(row, int64_t{block_row} * kBlockSize,
                                    kBlockSize);
  }
  // The same with what the stripe does not hold read as zeros, as the
  // codec takes it.
  std::string StoredOrZeros(int stripe, int64_t row, int32_t block_row) {
    std::string block = StoredBlock(stripe, row, block_row);
    block.resize(kBlockSize, '\0');
    return block;
  }
};

// Block-level striping: segment block row j of a row holds stripe 0's
// block j, then stripe 1's. A new end inside a block row leaves everything
// after it as zeros in the parity of that block row; the other block rows
// keep theirs.
TEST_F(CodingRowMaintenanceTest, BlockLevelTruncateReencodesTheEndBlockRow) {
  struct Case {
    const char* name;
    int64_t size_in_row;  // the new end, counted from the row's start
    int eof_stripe;
    int64_t bytes_on_eof_stripe;
    // A fault on the reads of this device (stripe + 1), or 0.
    int64_t failing_read_device;
  };
  const std::vector<Case> cases = {
      {"end on stripe 0 in block row 1", 2 * kBlockSize + 1000, 0,
       kBlockSize + 1000, 0},
      {"end on stripe 1 in block row 1", 3 * kBlockSize + 712, 1,
       kBlockSize + 712, 0},
      {"end in the first block", 100, 0, 100, 0},
      {"stripe 0 unreadable: its block is rebuilt from the parity",
       3 * kBlockSize + 712, 1, kBlockSize + 712, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t row = static_cast<int64_t>(i);
    Reset(true);
    const std::vector<std::string> data = {Pattern(kObjectSize, 11 + i),
                                           Pattern(kObjectSize, 21 + i)};
    WriteRow(row, data);
    DropCaches();
    if (c.failing_read_device != 0) {
      DataFault fault;
      fault.device = c.failing_read_device;
      fault.method = "read";
      fault.error = pbrpc::IO_ERROR;
      fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
      data_.AddFault(fault);
    }
    const int32_t end_row =
        static_cast<int32_t>((c.bytes_on_eof_stripe - 1) / kBlockSize);
    {
      CodingRowHolder holder = TakeRow(row);
      ASSERT_TRUE(holder->RewriteParitiesForBlockLevelTruncate(
          c.eof_stripe, c.bytes_on_eof_stripe));
      holder->WriteBackParitiesForTruncate(7);
    }
    data_.ClearFaults();
    // The data of the end block row as the new size leaves it.
    std::vector<std::string> cut;
    for (int s = 0; s < kK; ++s) {
      const int64_t begin =
          int64_t{end_row} * kK * kBlockSize + int64_t{s} * kBlockSize;
      const int64_t keep =
          std::clamp<int64_t>(c.size_in_row - begin, 0, kBlockSize);
      cut.push_back(Cut(Block(data[s], end_row), keep));
    }
    for (int p = 0; p < kM; ++p) {
      EXPECT_EQ(CauchyParity(p, cut), StoredBlock(kK + p, row, end_row))
          << "parity " << p;
      EXPECT_EQ(7, state_->GetObjectCommitId(kK + p, row));
      for (int32_t j = 0; j < kBlockRows; ++j) {
        if (j == end_row) continue;
        EXPECT_EQ(CauchyParity(p, {Block(data[0], j), Block(data[1], j)}),
                  StoredBlock(kK + p, row, j))
            << "parity " << p << " block row " << j;
      }
    }
  }
}

TEST_F(CodingRowMaintenanceTest, BlockLevelTruncateGivesUpWithTooFewStripes) {
  WriteRow(0, {Pattern(kObjectSize, 31), Pattern(kObjectSize, 32)});
  DropCaches();
  // Stripe 0 must be rebuilt, but both parity stripes are gone: the attempt
  // fails without touching the parity, and the caller's retry loop decides.
  state_->MarkOutdated(0);
  state_->MarkLost(2);
  state_->MarkLost(3);
  CodingRowHolder holder = TakeRow(0);
  EXPECT_FALSE(holder->RewriteParitiesForBlockLevelTruncate(1, 100));
  EXPECT_FALSE(holder->referenced_object(kK)->HasDirtyBlocks());
}

// Object-level striping: stripe 0 holds the row's first object, stripe 1
// the second.
TEST_F(CodingRowMaintenanceTest, ObjectLevelTruncateReencodesEveryBlockRow) {
  struct Case {
    const char* name;
    int eof_stripe;
    int64_t bytes_on_eof_stripe;
  };
  // The parity stripes keep the whole object either way, so every block
  // row's parity codes what the data stripes keep: also past stripe 0's
  // 5000 bytes, where the row held data before the cut.
  const std::vector<Case> cases = {
      {"end on stripe 1", 1, 5000},
      {"end on stripe 0", 0, 5000},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t row = static_cast<int64_t>(i);
    Reset(false);
    const std::vector<std::string> data = {Pattern(kObjectSize, 41 + i),
                                           Pattern(kObjectSize, 51 + i)};
    WriteRow(row, data);
    DropCaches();
    {
      CodingRowHolder holder = TakeRow(row);
      holder->PreloadBlockRows(SizeUpTo(row), 0, kBlockRows - 1);
      holder->RewriteParitiesForObjectLevelTruncate(c.eof_stripe,
                                                    c.bytes_on_eof_stripe);
      holder->WriteBackParitiesForTruncate(9);
    }
    for (int32_t j = 0; j < kBlockRows; ++j) {
      std::vector<std::string> blocks;
      for (int s = 0; s < kK; ++s) {
        int64_t keep = kBlockSize;
        if (s == c.eof_stripe) {
          keep = std::clamp<int64_t>(
              c.bytes_on_eof_stripe - int64_t{j} * kBlockSize, 0, kBlockSize);
        } else if (s > c.eof_stripe) {
          keep = 0;
        }
        blocks.push_back(Cut(Block(data[s], j), keep));
      }
      for (int p = 0; p < kM; ++p) {
        EXPECT_EQ(CauchyParity(p, blocks), StoredBlock(kK + p, row, j))
            << "parity " << p << " block row " << j;
      }
    }
  }
}

// A writer that died after its data reached stripe 1 but before the parity
// did leaves a torn row: the check names stripe 1, and a repair from the
// parity makes the row consistent again.
TEST_F(CodingRowMaintenanceTest, TornRowIsFoundAndRepaired) {
  const std::vector<std::string> data = {Pattern(kObjectSize, 61),
                                         Pattern(kObjectSize, 62)};
  WriteRow(0, data);
  WriteStripeOnly(0, 1, Pattern(kObjectSize, 63));
  DropCaches();
  {
    CodingRowHolder holder = TakeRow(0);
    EXPECT_EQ(std::set<int>{1}, holder->CheckRow(SizeUpTo(0)));
    EXPECT_TRUE(holder->RecoverRow({1}, {1}, SizeUpTo(0), 2).empty());
  }
  EXPECT_EQ(data[1], stripes_[1]->Stored(0, 0, kObjectSize));
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  EXPECT_TRUE(holder->CheckRow(SizeUpTo(0)).empty());
}

TEST_F(CodingRowMaintenanceTest, CheckRowRefusesWhatItCannotDecide) {
  struct Case {
    const char* name;
    std::vector<int> overwritten;
    std::vector<int> lost;
    std::vector<int> outdated;
    int32_t expected_errno;
    int32_t expected_code;
  };
  const std::vector<Case> cases = {
      {"a lost stripe",
       {},
       {1},
       {},
       EAGAIN,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE},
      {"no current parity",
       {},
       {},
       {2, 3},
       EAGAIN,
       EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE},
      {"one outdated stripe leaves no second stripe to locate with",
       {1},
       {},
       {3},
       9999,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT},
      // Both data stripes replaced: no trial set leaves few enough
      // disagreeing stripes to rebuild them all.
      {"two bad stripes with two parity stripes",
       {0, 1},
       {},
       {},
       9999,
       EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t row = static_cast<int64_t>(i);
    Reset(true);
    WriteRow(row, {Pattern(kObjectSize, 71 + i), Pattern(kObjectSize, 81 + i)});
    for (const int s : c.overwritten) {
      WriteStripeOnly(row, s, Pattern(kObjectSize, 91 + s));
    }
    for (const int s : c.lost) state_->MarkLost(s);
    for (const int s : c.outdated) state_->MarkOutdated(s);
    DropCaches();
    CodingRowHolder holder = TakeRow(row);
    try {
      const std::set<int> bad = holder->CheckRow(SizeUpTo(row));
      ADD_FAILURE() << "no verdict but " << bad.size() << " bad stripes";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(c.expected_errno, e.posix_errno()) << e.what();
      EXPECT_EQ(c.expected_code, e.ec_error()) << e.what();
    }
  }
}

// A newer write of stripe 1 (object commit id 2) reached stripe 1 and both
// parity stripes, but stripe 0, whose data it left alone, never had its
// object commit id moved. The majority keeps the newer write: stripe 0 is
// rebuilt from it (and agrees with what it stores), and every stripe ends at
// id 2. When stripe 0 holds other data as well, no majority decodes cleanly
// and the row is reported as lost.
TEST_F(CodingRowMaintenanceTest, MajorityRebuildKeepsTheNewerWrite) {
  struct Case {
    const char* name;
    bool stripe_0_overwritten;
  };
  const std::vector<Case> cases = {
      {"stripe 0 only lags behind", false},
      {"stripe 0 disagrees", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t row = static_cast<int64_t>(i);
    Reset(true);
    const std::vector<std::string> data = {Pattern(kObjectSize, 101 + i),
                                           Pattern(kObjectSize, 111 + i)};
    WriteRow(row, data);
    const std::string newer = Pattern(kObjectSize, 131 + i);
    {
      CodingRowHolder holder = TakeRow(row);
      // Stripe 0's data takes part in the encoding, as in every write.
      holder->PreloadBlockRows(SizeUpTo(row), 0, kBlockRows - 1);
      stripes_[1]->cache->Write(
          row, Range(0, kObjectSize), newer.data(),
          WriteOptions{.pattern = AccessPattern::kSequential}, {});
      holder->MarkWritten(1, 0, kBlockRows - 1, true);
      holder->Encode(CodingRow::kEncodeAllStripes);
      CodingRowSegment::RowWriteback writeback;
      writeback.write_stripes = {1, 2, 3};
      writeback.commit_id = 2;
      writeback.once = true;
      ASSERT_EQ(
          (std::set<int>{1, 2, 3}),
          segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
      holder->ResetWrittenState();
    }
    if (c.stripe_0_overwritten) {
      WriteStripeOnly(row, 0, Pattern(kObjectSize, 121 + i));
    }
    DropCaches();
    CodingRowHolder holder = TakeRow(row);
    if (c.stripe_0_overwritten) {
      ExpectIncompleteRepair(
          [&] {
            holder->RestoreRow({0, 1, 2}, {0}, SizeUpTo(row), 2);
          },
          EIO, "restored");
      continue;
    }
    // More stripes to restore than parity stripes: the majority decides.
    EXPECT_TRUE(holder->RestoreRow({0, 1, 2}, {0}, SizeUpTo(row), 2).empty());
    holder.Release();
    EXPECT_EQ(data[0], stripes_[0]->Stored(row, 0, kObjectSize));
    EXPECT_EQ(newer, stripes_[1]->Stored(row, 0, kObjectSize));
    for (int32_t j = 0; j < kBlockRows; ++j) {
      EXPECT_EQ(CauchyParity(1, {Block(data[0], j), Block(newer, j)}),
                StoredBlock(3, row, j))
          << "block row " << j;
    }
    for (int s = 0; s < kK + kM; ++s) {
      EXPECT_EQ(2, state_->GetObjectCommitId(s, row)) << "stripe " << s;
    }
  }
}

// Both data stripes kept a newer write (id 2) that neither parity stripe
// kept. The k stripes at id 2 are all the row has at that id, too few to
// outvote anything: the data stripes stay as they are and the parities
// become their code again, instead of the row being reported as lost.
TEST_F(CodingRowMaintenanceTest,
       MajorityRebuildWithoutAVoteKeepsTheDataStripes) {
  WriteRow(0, {Pattern(kObjectSize, 141), Pattern(kObjectSize, 142)});
  const std::vector<std::string> newer = {Pattern(kObjectSize, 151),
                                          Pattern(kObjectSize, 152)};
  {
    CodingRowHolder holder = TakeRow(0);
    for (int s = 0; s < kK; ++s) {
      stripes_[s]->cache->Write(
          0, Range(0, kObjectSize), newer[s].data(),
          WriteOptions{.pattern = AccessPattern::kSequential}, {});
    }
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = {0, 1};
    writeback.commit_id = 2;
    writeback.once = true;
    ASSERT_EQ((std::set<int>{0, 1}),
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
  }
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  EXPECT_TRUE(holder->RestoreRow({1, 2, 3}, {1, 2, 3}, SizeUpTo(0), 2).empty());
  holder.Release();
  for (int s = 0; s < kK; ++s) {
    EXPECT_EQ(newer[s], stripes_[s]->Stored(0, 0, kObjectSize))
        << "stripe " << s;
  }
  for (int p = 0; p < kM; ++p) {
    for (int32_t j = 0; j < kBlockRows; ++j) {
      EXPECT_EQ(CauchyParity(p, {Block(newer[0], j), Block(newer[1], j)}),
                StoredBlock(kK + p, 0, j))
          << "parity " << p << " block row " << j;
    }
  }
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(2, state_->GetObjectCommitId(s, 0)) << "stripe " << s;
  }
}

// Every stripe holds the committed write of the row (id 1) but stripe 0,
// which holds a later write-back (id 2) that reached no other stripe and
// was never committed. The k + 1 stripes at the committed write outvote
// it: stripe 0 is rebuilt to the committed write, instead of the row
// being reported as lost.
TEST_F(CodingRowMaintenanceTest,
       MajorityRebuildOutvotesAnUncommittedWriteBack) {
  commit_on_flush_ = true;
  Reset(true);
  const std::vector<std::string> data = {Pattern(kObjectSize, 161),
                                         Pattern(kObjectSize, 162)};
  WriteRow(0, data);
  ASSERT_EQ(1, state_->GetCurrentCommitId());
  WriteStripeOnly(0, 0, Pattern(kObjectSize, 171), 2);
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  EXPECT_TRUE(holder->RestoreRow({0, 1, 2}, {0}, SizeUpTo(0), 1).empty());
  holder.Release();
  EXPECT_EQ(data[0], stripes_[0]->Stored(0, 0, kObjectSize));
  EXPECT_EQ(1, state_->GetObjectCommitId(0, 0));
}

// Four data stripes: enough holes in a row that fewer than k stripes
// carry a write-back of it.
class CodingRowWideMaintenanceTest : public coded_testing::CodingRowFixture {
 protected:
  static constexpr int kWideK = 4;
  CodingRowWideMaintenanceTest()
      : CodingRowFixture({kWideK, kM, kBlockSize, kObjectSize, kRows}) {
    row_pattern_ = AccessPattern::kRandom;
  }
};

// A row that held nothing took the file's new end: a whole block of stripe
// 3 in block row 2 and the first bytes of stripe 0 in block row 3, after
// which nothing of the file lies. Its write-back (id 2) reached stripe 3
// and both parities; stripe 0 missed it, and stripes 1 and 2 are holes.
// Only a decode from the holes, stripe 3 and the parities agrees with what
// the stripes beyond the end store (zeros); taking stripe 0's stale zeros
// as a source decodes bytes there, and kept them under id 2 beside the
// parity that codes the write.
TEST_F(CodingRowWideMaintenanceTest,
       MajorityRebuildDecodesTheEndThatADataStripeMissed) {
  constexpr int64_t kTail = 337;
  const int64_t size = 3 * kWideK * kBlockSize + kTail;
  const std::string block = Pattern(kBlockSize, 191);
  const std::string tail = Pattern(kTail, 193);
  {
    CodingRowHolder holder = TakeRow(0);
    stripes_[3]->cache->Write(
        0, Range(2 * kBlockSize, kBlockSize), block.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    holder->MarkWritten(3, 2, 2, false);
    stripes_[0]->cache->Write(
        0, Range(3 * kBlockSize, kTail), tail.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    holder->MarkWritten(0, 3, 3, false);
    segment_->set_data_size(size);
    holder->Encode(CodingRow::kEncodeAllStripes);
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = {3, 4, 5};
    writeback.commit_id = 2;
    writeback.once = true;
    ASSERT_EQ((std::set<int>{3, 4, 5}),
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
    holder->ResetWrittenState();
  }
  DropCaches();
  {
    CodingRowHolder holder = TakeRow(0);
    EXPECT_TRUE(holder->RestoreRow({0, 1, 2}, {0, 1, 2}, size, 2).empty());
  }
  DropCaches();
  EXPECT_TRUE(tail == stripes_[0]->Read(0, 3 * kBlockSize, kTail,
                                        /*direct=*/true))
      << "stripe 0 lost the end of the file";
  EXPECT_TRUE(std::string(kBlockSize, '\0') ==
              stripes_[0]->Read(0, 2 * kBlockSize, kBlockSize, true))
      << "stripe 0 holds other bytes than zeros before the end";
  EXPECT_TRUE(block == stripes_[3]->Read(0, 2 * kBlockSize, kBlockSize, true));
  for (int s = 0; s < kWideK + kM; ++s) {
    EXPECT_EQ(2, state_->GetObjectCommitId(s, 0)) << "stripe " << s;
  }
}

class CodingRowEncryptedMaintenanceTest : public CodingRowMaintenanceTest {
 protected:
  CodingRowEncryptedMaintenanceTest() { encrypted_ = true; }
};

// A row that held nothing took one block of data stripe 0, in block row 1;
// only the parities kept its write-back (id 2), as after a restart of the
// data services that took it from the data stripes. Encrypted, the
// parities hold nothing in the other block rows: those are empty on every
// stripe, not a code to decode. Decoded, they disagreed with the stripes,
// the trial was refused, and the parities were encoded again from the data
// stripes that had lost the write.
TEST_F(CodingRowEncryptedMaintenanceTest,
       MajorityRebuildDecodesAWriteThatOnlyTheParitiesKept) {
  const std::string data = Pattern(kBlockSize, 181);
  {
    CodingRowHolder holder = TakeRow(0);
    stripes_[0]->cache->Write(
        0, Range(kBlockSize, kBlockSize), data.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    holder->MarkWritten(0, 1, 1, true);
    holder->Encode(CodingRow::kEncodeAllStripes);
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = {2, 3};
    writeback.commit_id = 2;
    writeback.once = true;
    ASSERT_EQ((std::set<int>{2, 3}),
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
    holder->ResetWrittenState();
  }
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  EXPECT_TRUE(holder->RestoreRow({0, 1, 2}, {0, 1}, SizeUpTo(0), 2).empty());
  holder.Release();
  DropCaches();
  EXPECT_TRUE(data ==
              stripes_[0]->Read(0, kBlockSize, kBlockSize, /*direct=*/true))
      << "stripe 0 lost the write";
  EXPECT_TRUE(std::string(kBlockSize, '\0') ==
              stripes_[1]->Read(0, kBlockSize, kBlockSize, /*direct=*/true))
      << "stripe 1 holds other bytes than zeros";
  for (int s = 0; s < kK + kM; ++s) {
    EXPECT_EQ(2, state_->GetObjectCommitId(s, 0)) << "stripe " << s;
  }
}

// With one parity stripe, every trial of the majority rebuild decodes one
// stripe, so a trial whose decode differs from what that stripe stores has
// nothing left to confirm it.
class CodingRowOneParityMaintenanceTest : public CodingRowMaintenanceTest {
 protected:
  CodingRowOneParityMaintenanceTest() : CodingRowMaintenanceTest(1) {}

  // Where a later write-back of data stripe 0 (id 2, never committed)
  // went: with the parity, the row still codes; alone, data stripe 0 and
  // the parity hold different write-backs and nothing may decode from
  // both.
  struct SplitCase {
    const char* name;
    std::set<int> reached;
    bool refused;
  };
  static std::vector<SplitCase> SplitCases() {
    return {
        {"the write-back reached data stripe 0 and the parity", {0, kK}, false},
        {"the write-back reached data stripe 0 alone", {0}, true},
    };
  }

  // Row 0 committed with `data` (id 1), then `newer` written over data
  // stripe 0 and written back to `reached` only; the caches dropped.
  void StartFromSplitWriteBack(const std::vector<std::string>& data,
                               const std::string& newer,
                               const std::set<int>& reached) {
    Reset(true);
    WriteRow(0, data);
    ASSERT_EQ(1, state_->GetCurrentCommitId());
    ASSERT_NO_FATAL_FAILURE(
        WriteBackUncommitted(Range(0, kObjectSize), newer, reached));
    DropCaches();
  }

  // Writes `bytes` at `range` of data stripe 0's object of row 0 and writes
  // the row back, never committed (id 2), to the stripes in `reached`
  // only, as a data service that went down without a sync leaves it.
  void WriteBackUncommitted(Range range, const std::string& bytes,
                            const std::set<int>& reached) {
    CodingRowHolder holder = TakeRow(0);
    holder->PreloadBlockRows(SizeUpTo(0), 0, kBlockRows - 1);
    stripes_[0]->cache->Write(
        0, range, bytes.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    holder->MarkWritten(0, static_cast<int32_t>(range.Begin() / kBlockSize),
                        static_cast<int32_t>(range.last() / kBlockSize), true);
    holder->Encode(CodingRow::kEncodeAllStripes);
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = reached;
    writeback.commit_id = 2;
    writeback.once = true;
    ASSERT_EQ(reached,
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
    holder->ResetWrittenState();
  }

  // Row 0 holds nothing committed: data stripe 1 alone kept a write-back
  // of it (id 1) that the others lost. This client loads the row for a
  // write, as a write does (snapshots for the in-place write-back), and
  // holds `newer` unwritten over `unwritten_stripe`'s object, when the
  // restore, too few stripes holding the hole to decode it from, writes
  // zeros over data stripe 1 and the parity (id 2); a restore that went
  // through commits. Whatever the restore did, the client's bytes are
  // still in the cache, and the row's write-back that follows stores them
  // beside a parity that codes the stored stripes.
  void RestoreToZerosBesideUnwrittenBytes(int unwritten_stripe) {
    commit_on_flush_ = true;
    Reset(true);
    const std::string kept = Pattern(kObjectSize, 241);
    const std::string newer = Pattern(kObjectSize, 242);
    ASSERT_NO_FATAL_FAILURE(WriteStripeOnly(0, 1, kept));
    segment_->set_data_size(SizeUpTo(0));
    DropCaches();
    CodingRowHolder holder = TakeRow(0);
    holder->PrepareBlockRowsForWrite(SizeUpTo(0), Range(0, kRowBytes));
    stripes_[unwritten_stripe]->cache->Write(
        0, Range(0, kObjectSize), newer.data(),
        WriteOptions{.pattern = AccessPattern::kSequential}, {});
    holder->MarkWritten(unwritten_stripe, 0, kBlockRows - 1, true);
    bool restored = true;
    try {
      holder->RestoreRowToZeros({1, kK}, {1, kK}, SizeUpTo(0), 2);
    } catch (const EcErrorException& e) {
      EXPECT_EQ(EAGAIN, e.posix_errno()) << e.what();
      EXPECT_EQ(EcErrorException::INCOMPLETE_REPAIR, e.ec_error()) << e.what();
      restored = false;
    }
    CachedObject* cached = holder->referenced_object(unwritten_stripe);
    for (int32_t j = 0; j < kBlockRows; ++j) {
      BufferView block = cached->GetBlockBuffer(j);
      EXPECT_TRUE(Block(newer, j) == std::string(block.memory(), kBlockSize))
          << "the client's bytes left the cache in block row " << j;
    }
    holder.MarkForReleaseAsDirty();
    holder.Release();
    if (restored) segment_->CommitWrittenState();
    segment_->FlushAndCommit();
    EXPECT_TRUE(newer == stripes_[unwritten_stripe]->Stored(0, 0, kObjectSize))
        << "the client's bytes were not stored";
    for (int32_t j = 0; j < kBlockRows; ++j) {
      EXPECT_TRUE(
          CauchyParity(0, {StoredOrZeros(0, 0, j), StoredOrZeros(1, 0, j)}) ==
          StoredBlock(kK, 0, j))
          << "the parity does not code block row " << j;
    }
  }
};

// A later write-back of one block row of data stripe 0 (id 2) reached the
// parity alone, and the data stripes hold the committed write (id 1). The
// parity no longer codes with them, and fewer than k stripes hold the write:
// nothing decodes it. The data stripes stay as they are and the parity is
// their code again; the first trial rebuilt data stripe 1 from stripe 0's
// committed bytes and the parity's newer ones, bytes that no write held.
TEST_F(CodingRowOneParityMaintenanceTest,
       RebuildOfAWriteOnlyTheParityKeptKeepsTheDataStripes) {
  const std::vector<std::string> data = {Pattern(kObjectSize, 181),
                                         Pattern(kObjectSize, 182)};
  WriteRow(0, data);
  ASSERT_NO_FATAL_FAILURE(WriteBackUncommitted(Range(kBlockSize, kBlockSize),
                                               Pattern(kBlockSize, 191), {kK}));
  ASSERT_NE(CauchyParity(0, {Block(data[0], 1), Block(data[1], 1)}),
            StoredBlock(kK, 0, 1));
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  EXPECT_TRUE(holder->RestoreRow({0, 1}, {0, 1}, SizeUpTo(0), 2).empty());
  holder.Release();
  for (int s = 0; s < kK; ++s) {
    EXPECT_EQ(data[s], stripes_[s]->Stored(0, 0, kObjectSize))
        << "stripe " << s;
  }
  for (int32_t j = 0; j < kBlockRows; ++j) {
    EXPECT_EQ(CauchyParity(0, {Block(data[0], j), Block(data[1], j)}),
              StoredBlock(kK, 0, j))
        << "block row " << j;
  }
}

// A repair of data stripe 1 decodes it from data stripe 0 and the parity.
// When a later write-back (id 2, never committed) reached both, they code
// the row together and stripe 1, which that write left alone, comes back
// as it was. When it reached data stripe 0 alone (a data service that went
// down without a sync kept it there and lost it elsewhere), the two no
// longer code the same data: the repair is refused before it decodes, and
// stripe 1 keeps what it holds instead of bytes that no write held.
TEST_F(CodingRowOneParityMaintenanceTest,
       RepairDecodesOnlyFromStripesAtOneWriteBack) {
  const std::vector<SplitCase> cases = SplitCases();
  commit_on_flush_ = true;
  for (size_t i = 0; i < cases.size(); ++i) {
    const SplitCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<std::string> data = {Pattern(kObjectSize, 201 + i),
                                           Pattern(kObjectSize, 211 + i)};
    ASSERT_NO_FATAL_FAILURE(StartFromSplitWriteBack(
        data, Pattern(kObjectSize, 221 + i), c.reached));
    CodingRowHolder holder = TakeRow(0);
    if (c.refused) {
      ExpectIncompleteRepair(
          [&] { holder->RecoverRow({1}, {1}, SizeUpTo(0), 2); }, EAGAIN,
          "repaired from stripes at different write-backs");
    } else {
      EXPECT_TRUE(holder->RecoverRow({1}, {1}, SizeUpTo(0), 2).empty());
    }
    holder.Release();
    EXPECT_EQ(data[1], stripes_[1]->Stored(0, 0, kObjectSize));
    EXPECT_EQ(c.refused ? 1 : 2, state_->GetObjectCommitId(1, 0));
  }
}

// Data stripe 1 missed a write-back of row 0 (id 2) that data stripe 0 and
// the parity took (an in-place update sent stripe 0's step alone), and the
// restore brings it back from them while the row still holds this client's
// unwritten bytes for stripe 1, which the stored parity does not code.
// With the cached parity holding stripe 1's delta already, or lagging the
// cached data and so encoded again from it, a decode through it gave
// stripe 1 the unwritten bytes under id 2 beside parity that codes the old
// ones: a reader decoding through the parity read other bytes. Such a
// restore is refused, writing nothing, until the row is written back, and
// the unwritten bytes stay in the cache for that write-back.
TEST_F(CodingRowOneParityMaintenanceTest, RestoreDecodesNoUnwrittenBytes) {
  struct Case {
    const char* name;
    bool parity_encoded_again;
  };
  const Case cases[] = {
      {"the cached parity holds stripe 1's delta", true},
      {"the cached parity lags stripe 1's bytes", false},
  };
  commit_on_flush_ = true;
  uint32_t seed = 230;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(true);
    const std::vector<std::string> data = {Pattern(kObjectSize, ++seed),
                                           Pattern(kObjectSize, ++seed)};
    const std::vector<std::string> newer = {Pattern(kObjectSize, ++seed),
                                            Pattern(kObjectSize, ++seed)};
    WriteRow(0, data);
    ASSERT_EQ(1, state_->GetCurrentCommitId());
    CodingRowHolder holder = TakeRow(0);
    holder->PreloadBlockRows(SizeUpTo(0), 0, kBlockRows - 1);
    const auto write_into_cache = [&](int stripe) {
      stripes_[stripe]->cache->Write(
          0, Range(0, kObjectSize), newer[stripe].data(),
          WriteOptions{.pattern = AccessPattern::kSequential}, {});
      holder->MarkWritten(stripe, 0, kBlockRows - 1, true);
    };
    write_into_cache(0);
    holder->Encode(CodingRow::kEncodeAllStripes);
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = {0, kK};
    writeback.commit_id = 2;
    writeback.once = true;
    ASSERT_EQ((std::set<int>{0, kK}),
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
    write_into_cache(1);
    if (c.parity_encoded_again) holder->Encode(CodingRow::kEncodeAllStripes);
    ExpectIncompleteRepair(
        [&] { holder->RestoreRow({1}, {1}, SizeUpTo(0), 2); }, EAGAIN,
        "restored through bytes never written back");
    EXPECT_EQ(data[1], stripes_[1]->Stored(0, 0, kObjectSize));
    EXPECT_EQ(1, state_->GetObjectCommitId(1, 0));
    for (int32_t j = 0; j < kBlockRows; ++j) {
      EXPECT_EQ(CauchyParity(0, {Block(newer[0], j), Block(data[1], j)}),
                StoredBlock(kK, 0, j))
          << "block row " << j;
      BufferView cached = holder->referenced_object(1)->GetBlockBuffer(j);
      EXPECT_EQ(Block(newer[1], j), std::string(cached.memory(), kBlockSize))
          << "cached block row " << j;
    }
    holder->ResetWrittenState();
    holder.Release();
    DropCaches();
  }
}

// On the stripe restored, the zeros took the unwritten bytes' place in
// the cache and went out as the restore's: the client's write was gone.
TEST_F(CodingRowOneParityMaintenanceTest,
       RestoreToZerosKeepsUnwrittenBytesOfTheStripeRestored) {
  RestoreToZerosBesideUnwrittenBytes(1);
}

// On data stripe 0, which the restore leaves alone, the write-back encoded
// the parity against data stripe 1's snapshot of the bytes that the
// restore had just replaced with zeros: the parity coded what no stripe
// stored.
TEST_F(CodingRowOneParityMaintenanceTest,
       RestoreToZerosKeepsUnwrittenBytesOfAStripeLeftAlone) {
  RestoreToZerosBesideUnwrittenBytes(0);
}

// The load that a write into block row 0 of data stripe 0 makes while
// data stripe 1 is outdated rebuilds stripe 1's block from stripe 0 and the
// parity. With both at one write-back (id 2) it is stripe 1's block as
// stored. With the write-back kept by stripe 0 alone, it would be bytes
// that no write held, which the write then encodes into the parity: the
// load is refused for a restore, rebuilds nothing and marks nothing
// loaded, so the next load after the restore loads anew.
TEST_F(CodingRowOneParityMaintenanceTest,
       LoadForAWriteDecodesOnlyFromStripesAtOneWriteBack) {
  const std::vector<SplitCase> cases = SplitCases();
  commit_on_flush_ = true;
  for (size_t i = 0; i < cases.size(); ++i) {
    const SplitCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<std::string> data = {Pattern(kObjectSize, 231 + i),
                                           Pattern(kObjectSize, 241 + i)};
    ASSERT_NO_FATAL_FAILURE(StartFromSplitWriteBack(
        data, Pattern(kObjectSize, 251 + i), c.reached));
    state_->MarkOutdated(1);
    CodingRowHolder holder = TakeRow(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!c.refused) {
        holder->PrepareBlockRowsForWrite(SizeUpTo(0), Range(0, 10));
        break;
      }
      EXPECT_THROW(holder->PrepareBlockRowsForWrite(SizeUpTo(0), Range(0, 10)),
                   RowToRestoreException)
          << "attempt " << attempt;
    }
    CachedObject* rebuilt = holder->referenced_object(1);
    ASSERT_NE(nullptr, rebuilt);
    if (c.refused) {
      EXPECT_FALSE(rebuilt->IsBlockPresent(0));
    } else {
      ASSERT_TRUE(rebuilt->IsBlockPresent(0));
      const BufferView block = rebuilt->GetBlockBuffer(0);
      EXPECT_EQ(Block(data[1], 0), std::string(block.memory(), kBlockSize));
    }
  }
}

// A load for a write that the stripes' state leaves short: both data
// stripes are left out for their state (outdated), and reading the state
// again keeps them so, since only a catch-up outside the row brings them
// back. The load fails with EIO of its own after a few passes; it waited
// for them in the caller's retry loop for ever, and a flush that needed
// the row never got to the catch-up. A stripe that is asked and does not
// answer (its device away) keeps the load waiting, as the retry loop's
// wait for devices asks: here the segment's retry loop gives up first.
TEST_F(CodingRowOneParityMaintenanceTest,
       LoadGivesUpOnStripesLeftOutButWaitsForOnesAway) {
  struct Case {
    const char* name;
    bool second_away;  // else outdated as well
    bool gives_up_itself;
  };
  const Case cases[] = {
      {"both data stripes behind", false, true},
      {"one behind, one away", true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t row = static_cast<int64_t>(i);
    Reset(true);
    WriteRow(row,
             {Pattern(kObjectSize, 261 + i), Pattern(kObjectSize, 271 + i)});
    DropCaches();
    state_->MarkOutdated(0);
    if (c.second_away) {
      data_.SetDeviceDown(2, false);
    } else {
      state_->MarkOutdated(1);
    }
    {
      CodingRowHolder holder = TakeRow(row);
      try {
        holder->PrepareBlockRowsForWrite(SizeUpTo(row), Range(0, 10));
        ADD_FAILURE() << "loaded without two data stripes";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EIO, e.posix_errno()) << e.what();
        EXPECT_EQ(c.gives_up_itself, std::string(e.what()).find(
                                         "left behind") != std::string::npos)
            << e.what();
      }
    }
    if (c.second_away) data_.SetDeviceUp(2);
  }
}

TEST_F(CodingRowMaintenanceTest, MajorityRebuildRefusesTwoUnavailableStripes) {
  WriteRow(0, {Pattern(kObjectSize, 111), Pattern(kObjectSize, 112)});
  state_->MarkLost(0);
  state_->MarkLost(3);
  CodingRowHolder holder = TakeRow(0);
  try {
    holder->RebuildRow(2, SizeUpTo(0), {0, 1, 2, 3}, {0, 3});
    ADD_FAILURE() << "rebuilt";
  } catch (const EcErrorException& e) {
    // Both unavailable stripes are lost for good.
    EXPECT_EQ(EPERM, e.posix_errno());
    EXPECT_EQ(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, e.ec_error());
    EXPECT_STREQ("Cannot restore row as too many stripes are unavailable",
                 e.what());
  }
}

// A row written again after its commit goes back in place: one data
// stripe after the other, each step writing that stripe and the parity's
// delta and moving the other stripes' object commit ids. A restart of the
// data services between the steps takes the first one away, and a state
// read before the second shows it: the second step must not move the
// first stripe's id over blocks it never stored, nor write parity deltas
// on top of a parity that lost the first one. The row goes back whole.
class CodingRowInPlaceTest : public CodingRowMaintenanceTest {
 protected:
  CodingRowInPlaceTest() : CodingRowMaintenanceTest(/*parity_stripes=*/1) {
    commit_on_flush_ = true;
  }
};

TEST_F(CodingRowInPlaceTest, StepLostBeforeTheNextIsWrittenWhole) {
  const std::vector<std::string> old_data = {Pattern(kObjectSize, 1),
                                             Pattern(kObjectSize, 2)};
  WriteRow(0, old_data);
  ASSERT_EQ(1, state_->GetCurrentCommitId());
  for (int device = 1; device <= kK + 1; ++device)
    data_.store(device)->SyncAll();

  // Block row 1 of both data stripes written anew.
  std::vector<std::string> new_data = old_data;
  {
    CodingRowHolder holder = TakeRow(0);
    for (int s = 0; s < kK; ++s) {
      const std::string block = Pattern(kBlockSize, 11 + s);
      new_data[s].replace(kBlockSize, kBlockSize, block);
      stripes_[s]->cache->Write(
          0, Range(kBlockSize, kBlockSize), block.data(),
          WriteOptions{.pattern = AccessPattern::kSequential}, {});
      holder->MarkWritten(s, 1, 1, false);
    }
    holder.MarkForReleaseAsDirty();
  }
  ASSERT_TRUE(state_->NeedsInPlaceUpdates(0));

  bool crashed = false;
  segment_->after_writeback = [&] {
    if (crashed) return;
    crashed = true;
    // What a restart loses, without the reset of the connections that
    // comes with one: each connection of the client's pool learns of a
    // reset on its own use and waits out its reconnect back-off, so a
    // later write could meet one still waiting whatever this waits for,
    // and this fixture's write-backs are not retried.
    for (int device = 1; device <= kK + 1; ++device) {
      data_.store(device)->LoseUnsyncedWrites();
    }
    // The stripes' locks, which the restart forgot.
    for (auto& stripe : stripes_) {
      stripe->TakeLease(kOwner);
      ASSERT_EQ(static_cast<size_t>(kBlockSize),
                stripe->Stored(0, 0, kBlockSize).size());
    }
    // A state read now: what the stripes hold after the restart.
    std::vector<StripeState> states(kK + 1);
    for (int s = 0; s < kK + 1; ++s) {
      osd::StorageServiceRequest request;
      request.set_storage_file_id("vol:1#0," + std::to_string(s));
      request.mutable_get_ec_state_request()->set_include_object_commit_ids(
          true);
      states[s].health = StripeHealth::HEALTHY;
      states[s].ec_state = data_.store(s + 1)
                               ->GetEcState(request)
                               .get_ec_state_response()
                               .ec_state();
    }
    ASSERT_EQ(1, states[0].ec_state.object_commit_ids(0))
        << "the step was not lost";
    state_->Update(std::move(states));
  };
  segment_->FlushAndCommit();
  ASSERT_TRUE(crashed);

  for (int32_t j = 0; j < kBlockRows; ++j) {
    SCOPED_TRACE("block row " + std::to_string(j));
    std::vector<std::string> blocks;
    for (int s = 0; s < kK; ++s) {
      blocks.push_back(Block(new_data[s], j));
      EXPECT_TRUE(blocks[s] == StoredBlock(s, 0, j)) << "data stripe " << s;
    }
    EXPECT_TRUE(CauchyParity(0, blocks) == StoredBlock(kK, 0, j)) << "parity";
  }
}

}  // namespace
}  // namespace varnelo
