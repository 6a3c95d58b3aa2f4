// Copyright the libvarnelo authors.
//
// A coding row's geometry and write bookkeeping, and the idle period of
// the row manager's write-back: pure arithmetic, no data service.

#include "file/coded/coding_row.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "cache/common/object_cache_allocator.h"
#include "file/coded/coding_row_manager.h"

namespace varnelo {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

CodingRow MakeRow(int64_t row, int32_t k, int32_t m, int32_t block_size,
                  int32_t block_rows, bool block_level) {
  return CodingRow(nullptr, nullptr, nullptr, row, block_rows, k, m, block_size,
                   block_level, "owner");
}

TEST(CodingRowGeometryTest, BytesInObjectCoverWholeBlockRowsOfThePartialRow) {
  struct Case {
    int64_t size;
    int64_t row;
    int64_t expected;
  };
  // O = 1 MiB, B = 4 KiB, k = 4: a block row holds 16 KiB of data.
  const std::vector<Case> cases = {
      {4 * kMiB, 0, kMiB},
      {5 * kMiB, 0, kMiB},
      {1, 0, 4 * kKiB},
      {16 * kKiB, 0, 4 * kKiB},
      {16 * kKiB + 1, 0, 8 * kKiB},
      {0, 0, 0},
      {4 * kMiB + 1, 1, 4 * kKiB},
      {8 * kMiB - 1, 1, kMiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CodingRowManager::GetBytesInObject(
                              c.size, kMiB, 4 * kKiB, 4, c.row))
        << "size " << c.size << " row " << c.row;
  }
}

TEST(CodingRowGeometryTest, BytesOfEachStripeInAPartialRow) {
  struct Case {
    bool block_level;
    int64_t segment_size;
    std::vector<int64_t> expected;  // stripes 0..3 data, 4..5 parity
  };
  const std::vector<Case> cases = {
      {true, 0, {0, 0, 0, 0, 0, 0}},
      {true, 4 * kMiB, {kMiB, kMiB, kMiB, kMiB, kMiB, kMiB}},
      {true, 10000, {4096, 4096, 1808, 0, 4096, 4096}},
      // A second block row started on stripe 0 only.
      {true, 16 * kKiB + 10, {4096 + 10, 4096, 4096, 4096, 8192, 8192}},
      {false, 0, {0, 0, 0, 0, 0, 0}},
      {false, kMiB + kMiB / 2, {kMiB, kMiB / 2, 0, 0, kMiB, kMiB}},
      {false, 100, {100, 0, 0, 0, 4096, 4096}},
  };
  for (const Case& c : cases) {
    CodingRow row = MakeRow(0, 4, 2, 4096, 256, c.block_level);
    for (int stripe = 0; stripe < 6; ++stripe) {
      EXPECT_EQ(c.expected[stripe],
                row.GetNumBytesOnRowForStripe(c.segment_size, stripe))
          << (c.block_level ? "block" : "object") << " level, size "
          << c.segment_size << ", stripe " << stripe;
    }
  }
  // A later row sees only its own share of the segment.
  CodingRow row1 = MakeRow(1, 4, 2, 4096, 256, true);
  EXPECT_EQ(0, row1.GetNumBytesOnRowForStripe(4 * kMiB, 0));
  EXPECT_EQ(1, row1.GetNumBytesOnRowForStripe(4 * kMiB + 1, 0));
  EXPECT_EQ(0, row1.GetNumBytesOnRowForStripe(4 * kMiB + 1, 1));
  EXPECT_EQ(kMiB, row1.GetNumBytesOnRowForStripe(9 * kMiB, 3));
}

TEST(CodingRowStateTest, CompletelyWrittenNeedsEveryBlockRowAndTheEnd) {
  const int32_t k = 3;
  const int32_t rows = 4;
  struct Case {
    const char* name;
    bool end_flag_on_last_stripe;
    bool skip_one_block;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"all written, ends on the last block", true, false, true},
      {"all written, no end flag", false, false, false},
      {"one block of stripe 1 missing", true, true, false},
  };
  for (const Case& c : cases) {
    CodingRow row = MakeRow(0, k, 2, 4096, rows, true);
    EXPECT_FALSE(row.IsDirty());
    EXPECT_TRUE(row.IsEncoded());
    for (int s = 0; s < k; ++s) {
      const int32_t last = (c.skip_one_block && s == 1) ? rows - 2 : rows - 1;
      row.MarkWritten(s, 0, last, s == k - 1 && c.end_flag_on_last_stripe);
    }
    EXPECT_EQ(c.expected, row.IsCompletelyWritten()) << c.name;
    EXPECT_TRUE(row.IsDirty()) << c.name;
    EXPECT_FALSE(row.IsEncoded()) << c.name;
  }
}

TEST(CodingRowStateTest, MarkingTwiceCountsABlockRowOnceAndResetCleansTheRow) {
  CodingRow row = MakeRow(0, 2, 1, 4096, 2, true);
  row.MarkWritten(0, 0, 1, false);
  row.MarkWritten(0, 0, 1, false);  // again: must not complete anything
  row.MarkWritten(1, 0, 0, false);
  EXPECT_FALSE(row.IsCompletelyWritten());
  EXPECT_TRUE(row.IsBlockRowWritten(0));
  EXPECT_TRUE(row.IsBlockRowWritten(1));
  row.MarkRewritten(1, 1, 1);  // the end rule without a flag
  EXPECT_TRUE(row.IsCompletelyWritten());

  row.ResetWrittenState();
  EXPECT_FALSE(row.IsDirty());
  EXPECT_FALSE(row.IsCompletelyWritten());
  EXPECT_FALSE(row.IsBlockRowWritten(0));
  // A reset does not claim the parity matches.
  EXPECT_FALSE(row.IsEncoded());
  // An empty range marks nothing but still dirties the row.
  row.MarkWritten(0, 1, 0, false);
  EXPECT_FALSE(row.IsBlockRowWritten(0));
  EXPECT_TRUE(row.IsDirty());
}

TEST(CodingRowStateTest, StripeNumbersBeyondTheMaskAreRangeErrors) {
  CodingRow row = MakeRow(0, 2, 1, 4096, 2, true);
  EXPECT_THROW(row.MarkWritten(64, 0, 0, false), std::out_of_range);
  EXPECT_THROW(row.MarkWritten(-1, 0, 0, false), std::out_of_range);
  EXPECT_THROW(MakeRow(0, 65, 1, 4096, 2, true), std::out_of_range);
}

class WritebackIntervalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_total_ = ObjectCacheAllocator::Get()->GetTotalCacheSize();
  }
  void TearDown() override {
    ObjectCacheAllocator::Get()->SetTotalCacheSize(saved_total_);
  }
  int64_t saved_total_ = 0;
};

TEST_F(WritebackIntervalTest, ShrinksWithCacheUsageAboveTheThreshold) {
  struct Case {
    double usage;
    int64_t expected_ms;
  };
  const std::vector<Case> cases = {
      {0.0, 30000}, {0.5, 30000}, {0.6, 12000},
      {0.75, 7500}, {0.8, 6000},  {0.99, 1000},
  };
  ObjectCacheAllocator* allocator = ObjectCacheAllocator::Get().get();
  const int64_t total = 1000 * kMiB;
  allocator->SetTotalCacheSize(total);
  for (const Case& c : cases) {
    const int64_t bytes = static_cast<int64_t>(c.usage * total);
    allocator->Allocate(bytes);
    EXPECT_EQ(c.expected_ms, CodingRowManager::GetWritebackIntervalMs())
        << "usage " << c.usage;
    allocator->Deallocate(bytes);
  }
}

}  // namespace
}  // namespace varnelo
