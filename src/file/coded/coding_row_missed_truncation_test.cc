// Copyright the libvarnelo authors.
//
// The restore of one coding row around a data stripe that missed a
// truncation, against the test cluster's data service: the stripe may
// hold bytes the truncation cut, so it is rebuilt from the others and is
// never a source of the rebuild nor data the parity is encoded from.

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/cauchy_parity_for_testing.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_fixture_for_testing.h"
#include "file/coded/coding_row_manager.h"

namespace varnelo {
namespace coding_row_missed_truncation_test {
namespace {

using coded_testing::Pattern;
using testing_coded::CauchyParity;

constexpr int kK = 2;
constexpr int kM = 2;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlockRows = 4;
constexpr int64_t kObjectSize = int64_t{kBlockSize} * kBlockRows;
constexpr int64_t kRowBytes = kK * kObjectSize;
// Data stripe 1 missed the truncation.
constexpr int kMissed = 1;

class CodingRowMissedTruncationTest : public coded_testing::CodingRowFixture {
 protected:
  CodingRowMissedTruncationTest()
      : CodingRowFixture({kK, kM, kBlockSize, kObjectSize, 4}) {}

  // Row 0's data stripes take `data` under object commit id 1, flushed.
  void WriteRow(const std::vector<std::string>& data) {
    {
      CodingRowHolder holder = TakeRow(0);
      for (int s = 0; s < kK; ++s) {
        stripes_[s]->cache->Write(
            0, Range(0, kObjectSize), data[s].data(),
            WriteOptions{.pattern = AccessPattern::kSequential}, {});
        holder->MarkWritten(s, 0, kBlockRows - 1, true);
      }
      holder.MarkForReleaseAsDirty();
    }
    segment_->FlushAndCommit();
    segment_->set_data_size(kRowBytes);
  }

  // `stripes` alone take `data` (one object per data stripe) into row 0
  // under object commit id `commit_id`.
  void WriteStripesOnly(const std::set<int>& stripes,
                        const std::vector<std::string>& data,
                        int64_t commit_id) {
    CodingRowHolder holder = TakeRow(0);
    for (const int s : stripes) {
      stripes_[s]->cache->Write(
          0, Range(0, kObjectSize), data[s].data(),
          WriteOptions{.pattern = AccessPattern::kSequential}, {});
    }
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = stripes;
    writeback.commit_id = commit_id;
    writeback.once = true;
    ASSERT_EQ(stripes,
              segment_->WritebackRowStripes(holder.row(), writeback).succeeded);
  }

  // Every parity block of row 0 codes `data`.
  void ExpectParityCodes(const std::vector<std::string>& data) {
    for (int p = 0; p < kM; ++p) {
      for (int32_t j = 0; j < kBlockRows; ++j) {
        const int64_t at = int64_t{j} * kBlockSize;
        const std::vector<std::string> blocks = {
            data[0].substr(at, kBlockSize), data[1].substr(at, kBlockSize)};
        EXPECT_EQ(CauchyParity(p, blocks),
                  stripes_[kK + p]->Stored(0, at, kBlockSize))
            << "parity " << p << " block row " << j;
      }
    }
  }
};

// The other stripes agree on the row (object commit id 1) while the stripe
// that missed the truncation holds other bytes under the same id. Taken as
// one of the stripes that agree, it was left as it was.
TEST_F(CodingRowMissedTruncationTest, StripeIsRebuiltFromTheStripesThatAgree) {
  const std::vector<std::string> data = {Pattern(kObjectSize, 201),
                                         Pattern(kObjectSize, 202)};
  WriteRow(data);
  WriteStripesOnly({kMissed}, {"", Pattern(kObjectSize, 203)}, 1);
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  EXPECT_TRUE(
      holder->RestoreRow({kMissed, 2, 3}, {kMissed}, kRowBytes, 1, {kMissed})
          .empty());
  holder.Release();
  EXPECT_EQ(data[kMissed], stripes_[kMissed]->Stored(0, 0, kObjectSize));
  ExpectParityCodes(data);
}

// The data stripes took a later write-back (id 2) that the parities did
// not: no two stripes agree on it beyond the data stripes, and no trial
// decodes. Keeping the data stripes and encoding the parity from them
// took the bytes of the stripe that missed the truncation into the code;
// the restore is refused instead and writes nothing. Every stripe answers,
// so no wait settles the row: refused with EAGAIN, the flush that needed
// the restore retried it for ever with every device up (the exerciser's
// coded-4+2-blocks run with two writers and outages, seed 4).
TEST_F(CodingRowMissedTruncationTest,
       RowWithoutAVoteIsRefusedRatherThanEncodedFromIt) {
  const std::vector<std::string> old = {Pattern(kObjectSize, 211),
                                        Pattern(kObjectSize, 212)};
  WriteRow(old);
  WriteStripesOnly({0, kMissed},
                   {Pattern(kObjectSize, 213), Pattern(kObjectSize, 214)}, 2);
  DropCaches();
  CodingRowHolder holder = TakeRow(0);
  try {
    holder->RestoreRow({kMissed, 2, 3}, {kMissed, 2, 3}, kRowBytes, 2,
                       {kMissed});
    ADD_FAILURE()
        << "the parity was encoded from the stripe that missed the truncation";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno()) << e.what();
    EXPECT_EQ(EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
              e.ec_error())
        << e.what();
  }
  holder.Release();
  ExpectParityCodes(old);
}

}  // namespace
}  // namespace coding_row_missed_truncation_test
}  // namespace varnelo
