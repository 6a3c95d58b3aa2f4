// Copyright the libvarnelo authors.
//
// The write record of a coding row: which writes make it complete, what a
// write-back's reset keeps, and the loads before writes.

#include "file/coded/row_write_record.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace row_write_record_test {
namespace {

constexpr int32_t kBlockSize = 4096;

struct Mark {
  int stripe;
  int32_t first;
  int32_t last;
  bool reaches_end;
};

struct WriteCase {
  const char* name;
  int32_t data_stripes;
  int32_t block_rows;
  std::vector<Mark> marks;
  bool complete;
  std::vector<int32_t> written;
};

// Every data stripe of a k-stripe row over all its R block rows, the last
// one flagged as reaching the end when `end_flag`.
std::vector<Mark> WholeRow(int32_t k, int32_t block_rows, bool end_flag) {
  std::vector<Mark> marks;
  for (int s = 0; s < k; ++s) {
    marks.push_back({s, 0, block_rows - 1, end_flag && s == k - 1});
  }
  return marks;
}

// The same without stripe `left_out`.
std::vector<Mark> WholeRowBut(int32_t k, int32_t block_rows, int left_out) {
  std::vector<Mark> marks;
  for (const Mark& m : WholeRow(k, block_rows, true)) {
    if (m.stripe != left_out) marks.push_back(m);
  }
  return marks;
}

std::vector<Mark> Concat(std::vector<Mark> a, const std::vector<Mark>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RowWriteRecordTest, WritesMakeTheRowCompleteOnlyWithEveryBlockAndTheEnd) {
  const std::vector<WriteCase> cases = {
      {"nothing written", 3, 4, {}, false, {}},
      {"every block, the last stripe to the end",
       3,
       4,
       WholeRow(3, 4, true),
       true,
       {0, 1, 2, 3}},
      {"every block, no end flag",
       3,
       4,
       WholeRow(3, 4, false),
       false,
       {0, 1, 2, 3}},
      {"end flag on a stripe before the last",
       3,
       4,
       Concat(WholeRow(3, 4, false), {{1, 3, 3, true}}),
       false,
       {0, 1, 2, 3}},
      {"end flag on the last stripe short of the last block row",
       3,
       4,
       Concat(WholeRow(3, 4, false), {{2, 2, 2, true}}),
       false,
       {0, 1, 2, 3}},
      {"one block of stripe 1 missing",
       3,
       4,
       {{0, 0, 3, false}, {1, 0, 2, false}, {2, 0, 3, true}},
       false,
       {0, 1, 2, 3}},
      {"a complete block row marked again counts once",
       3,
       4,
       Concat(WholeRow(3, 4, true), {{1, 0, 3, false}, {0, 1, 2, true}}),
       true,
       {0, 1, 2, 3}},
      {"an empty range marks nothing", 3, 4, {{0, 2, 1, true}}, false, {}},
      {"a negative first block row counts from 0",
       3,
       4,
       {{1, -5, 1, false}},
       false,
       {0, 1}},
      {"sparse block rows",
       2,
       8,
       {{0, 5, 5, false}, {1, 2, 3, false}},
       false,
       {2, 3, 5}},
      {"64 data stripes fill the widest mask",
       64,
       1,
       WholeRow(64, 1, true),
       true,
       {0}},
      {"64 data stripes but stripe 0",
       64,
       1,
       WholeRowBut(64, 1, 0),
       false,
       {0}},
      {"64 data stripes but stripe 63",
       64,
       1,
       WholeRowBut(64, 1, 63),
       false,
       {0}},
  };
  for (const WriteCase& c : cases) {
    RowWriteRecord record(c.data_stripes, c.block_rows, kBlockSize);
    for (const Mark& m : c.marks) {
      record.MarkWritten(m.stripe, m.first, m.last, m.reaches_end);
    }
    EXPECT_EQ(c.complete, record.IsCompletelyWritten()) << c.name;
    EXPECT_EQ(c.written, record.WrittenBlockRows()) << c.name;
    for (int32_t i = 0; i < c.block_rows; ++i) {
      const bool written =
          std::find(c.written.begin(), c.written.end(), i) != c.written.end();
      EXPECT_EQ(written, record.IsBlockRowWritten(i))
          << c.name << ", block row " << i;
    }
    // Any mark dirties the row and makes its parity stale, also one over
    // no block row.
    EXPECT_EQ(!c.marks.empty(), record.dirty()) << c.name;
    EXPECT_EQ(c.marks.empty(), record.encoded()) << c.name;
  }
}

TEST(RowWriteRecordTest, ResetCleansTheRowButLeavesTheParityStale) {
  RowWriteRecord record(2, 3, kBlockSize);
  for (const Mark& m : WholeRow(2, 3, true)) {
    record.MarkWritten(m.stripe, m.first, m.last, m.reaches_end);
  }
  ASSERT_TRUE(record.IsCompletelyWritten());
  record.MarkEncoded();
  record.MarkWritten(0, 1, 1, false);
  EXPECT_FALSE(record.encoded());

  EXPECT_FALSE(record.Reset()) << "nothing was loaded";
  EXPECT_FALSE(record.dirty());
  EXPECT_FALSE(record.IsCompletelyWritten());
  EXPECT_TRUE(record.WrittenBlockRows().empty());
  // A reset encodes nothing.
  EXPECT_FALSE(record.encoded());

  // The counts start over: a row complete before the reset needs every
  // block again.
  record.MarkWritten(1, 0, 2, true);
  EXPECT_FALSE(record.IsCompletelyWritten());
  record.MarkWritten(0, 0, 2, false);
  EXPECT_TRUE(record.IsCompletelyWritten());
}

TEST(RowWriteRecordTest, LoadsBeforeWritesAreMarkedUntilTheReset) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> loaded;
    int32_t first;
    int32_t last;
    std::vector<int32_t> to_load;
  };
  const std::vector<Case> cases = {
      {"nothing loaded", {}, 0, 3, {0, 1, 2, 3}},
      {"the middle loaded", {{1, 2}}, 0, 3, {0, 3}},
      {"everything asked for loaded", {{0, 1}, {2, 2}}, 1, 2, {}},
      {"single block rows", {{0, 0}, {2, 2}}, 0, 3, {1, 3}},
      {"an empty question", {}, 2, 1, {}},
      {"an empty mark", {{3, 2}}, 2, 3, {2, 3}},
  };
  for (const Case& c : cases) {
    RowWriteRecord record(2, 4, kBlockSize);
    for (const auto& [first, last] : c.loaded) record.MarkLoaded(first, last);
    EXPECT_EQ(c.to_load, record.BlockRowsToLoad(c.first, c.last)) << c.name;
    bool any_loaded = false;
    for (const auto& [first, last] : c.loaded) any_loaded |= first <= last;
    // The data stripes kept snapshots of what was loaded: the reset says so.
    EXPECT_EQ(any_loaded, record.Reset()) << c.name;
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), record.BlockRowsToLoad(0, 3))
        << c.name;
    EXPECT_FALSE(record.Reset()) << c.name;
  }
}

TEST(RowWriteRecordTest, NothingToLoadOutlivesTheReset) {
  RowWriteRecord record(2, 4, kBlockSize);
  EXPECT_FALSE(record.nothing_to_load());
  record.MarkNothingToLoad();
  record.MarkWritten(0, 0, 0, false);
  record.Reset();
  EXPECT_TRUE(record.nothing_to_load());
}

TEST(RowWriteRecordTest, StripesAndBlockRowsOutsideTheMasksAreRangeErrors) {
  RowWriteRecord record(2, 2, kBlockSize);
  for (const int stripe : {-1, 64, 1000}) {
    EXPECT_THROW(record.MarkWritten(stripe, 0, 0, false), std::out_of_range)
        << "stripe " << stripe;
  }
  EXPECT_FALSE(record.dirty()) << "a refused mark changes nothing";
  for (const int32_t block_row : {-1, 2}) {
    EXPECT_THROW(record.IsBlockRowWritten(block_row), std::out_of_range)
        << "block row " << block_row;
  }
  for (const int32_t k : {-1, 65}) {
    EXPECT_THROW(RowWriteRecord(k, 2, kBlockSize), std::out_of_range)
        << "k " << k;
  }
  EXPECT_NO_THROW(RowWriteRecord(64, 2, kBlockSize));
  EXPECT_NO_THROW(RowWriteRecord(0, 2, kBlockSize));
}

}  // namespace
}  // namespace row_write_record_test
}  // namespace varnelo
