// Copyright the libvarnelo authors.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coding_row_fixture_for_testing.h"
#include "file/coded/coding_row_manager.h"

namespace varnelo {
namespace coding_row_writeback_test {
namespace {

using coded_testing::Pattern;

constexpr int kK = 3;
constexpr int kM = 2;
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kBlockRows = 4;
constexpr int64_t kObjectSize = int64_t{kBlockSize} * kBlockRows;
constexpr int64_t kRows = 4;

class CodingRowWritebackTest : public coded_testing::CodingRowFixture {
 protected:
  CodingRowWritebackTest()
      : CodingRowFixture({kK, kM, kBlockSize, kObjectSize, kRows}) {}

  // Writes one whole block of `row` on `stripe` into the row.
  void WriteBlock(CodingRow* row, int stripe, int32_t block_row,
                  const std::string& data) {
    stripes_[stripe]->cache->Write(
        row->row(), Range(int64_t{block_row} * kBlockSize, kBlockSize),
        data.data(), WriteOptions{.pattern = AccessPattern::kSequential}, {});
    row->MarkWritten(stripe, block_row, block_row, false);
  }
};

// A row of three data stripes (one per case) takes a write of data stripe
// 1 only, and its write-back goes out uncommitted. Data stripes 0 and 2
// hold no object of the row. Whether a decode of stripe 1 may read stripe
// 0 beside the parity depends on what the write-back's parity coded for
// stripe 0: the zeros it holds, or bytes it does not hold (its write
// failed).
TEST_F(CodingRowWritebackTest, HoleIsASourceOnlyWhereTheParityCodedItAsAbsent) {
  struct Case {
    const char* name;
    // Before the write-back, with the row held.
    std::function<void(CodingRow*)> before;
    bool stripe0_down;
    bool disagree;
  };
  const std::string bytes = Pattern(kBlockSize, 41);
  const std::vector<Case> cases = {
      {"nothing of stripe 0 in the cache", [](CodingRow*) {}, false, false},
      {"stripe 0 written, and its write failed",
       [&](CodingRow* row) { WriteBlock(row, 0, 0, bytes); }, true, true},
  };
  ASSERT_LE(static_cast<int64_t>(cases.size()), kRows);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t r = static_cast<int64_t>(i);
    {
      CodingRowHolder holder = TakeRow(r);
      WriteBlock(holder.row(), 1, 1, Pattern(kBlockSize, 40));
      c.before(holder.row());
      holder.MarkForReleaseAsDirty();
    }
    if (c.stripe0_down) data_.SetDeviceDown(1, false);
    segment_->FlushAndCommit();
    data_.SetDeviceUp(1);
    ASSERT_EQ(0, state_->GetObjectCommitId(0, r));
    ASSERT_LT(state_->GetCurrentCommitId(), state_->GetObjectCommitId(1, r));
    ASSERT_EQ(state_->GetObjectCommitId(1, r), state_->GetObjectCommitId(3, r));
    ASSERT_TRUE(state_->IsStripeHealthyOrUnused(0));
    // Stripe 2 is a hole the parity coded as absent in every case.
    EXPECT_EQ(c.disagree, state_->WriteSourcesDisagree(r, kK, {1}));
    EXPECT_FALSE(state_->WriteSourcesDisagree(r, kK, {0, 1}));
  }
}

// A second write-back of the row, of data stripe 2 (in place, as the
// row's stripes hold different object commit ids since the first), codes
// stripe 0's hole again under its own id.
TEST_F(CodingRowWritebackTest, LaterWritebackCodesTheHoleAgain) {
  // The second write in the block row of the first, or in another.
  for (const int32_t second_block_row : {1, 2}) {
    SCOPED_TRACE(second_block_row);
    const int64_t r = second_block_row;
    for (const int stripe : {1, 2}) {
      {
        CodingRowHolder holder = TakeRow(r);
        WriteBlock(holder.row(), stripe, stripe == 1 ? 1 : second_block_row,
                   Pattern(kBlockSize, 50 + stripe));
        holder.MarkForReleaseAsDirty();
      }
      segment_->FlushAndCommit();
    }
    ASSERT_EQ(0, state_->GetObjectCommitId(0, r));
    ASSERT_EQ(2, state_->GetObjectCommitId(2, r));
    ASSERT_EQ(2, state_->GetObjectCommitId(1, r));
    EXPECT_FALSE(state_->WriteSourcesDisagree(r, kK, {1}));
    EXPECT_FALSE(state_->WriteSourcesDisagree(r, kK, {2}));
  }
}

}  // namespace
}  // namespace coding_row_writeback_test
}  // namespace varnelo
