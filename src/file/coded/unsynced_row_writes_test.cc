// Copyright the libvarnelo authors.
//
// The bytes kept per coding row for write-backs lost before a sync: what
// overlapping writes leave, which rows the bound drops and for how long,
// and what a sync mark and a truncation forget.

#include "file/coded/unsynced_row_writes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace unsynced_row_writes_test {
namespace {

struct Write {
  int64_t offset;
  std::string bytes;
};

// The row's bytes as one string over [0, length), '.' where nothing is
// kept; the pieces must not overlap.
std::string Image(const UnsyncedRowWrites& writes, int64_t row,
                  int64_t length) {
  std::string image(static_cast<size_t>(length), '.');
  int64_t end = -1;
  for (const UnsyncedRowWrites::Piece& piece : writes.Pieces(row)) {
    EXPECT_GE(piece.offset, end) << "pieces overlap";
    image.replace(static_cast<size_t>(piece.offset), piece.bytes.size(),
                  piece.bytes);
    end = piece.offset + static_cast<int64_t>(piece.bytes.size());
  }
  return image;
}

TEST(UnsyncedRowWritesTest, NewestBytesOfEveryRangeWritten) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"one", {{2, "abc"}}, "..abc..."},
      {"apart", {{0, "ab"}, {5, "cd"}}, "ab...cd."},
      {"adjacent", {{0, "ab"}, {2, "cd"}}, "abcd...."},
      {"same range", {{1, "abc"}, {1, "xyz"}}, ".xyz...."},
      {"inside", {{0, "abcdef"}, {2, "XY"}}, "abXYef.."},
      {"over the start", {{2, "abcd"}, {0, "XYZ"}}, "XYZbcd.."},
      {"over the end", {{0, "abcd"}, {2, "XYZ"}}, "abXYZ..."},
      {"over several",
       {{0, "ab"}, {3, "cd"}, {6, "ef"}, {1, "WXYZAB"}},
       "aWXYZABf"},
      {"older inside newer", {{2, "ab"}, {0, "XYZUVW"}}, "XYZUVW.."},
  };
  for (const Case& c : cases) {
    UnsyncedRowWrites writes(1 << 20);
    int64_t bytes = 0;
    for (const Write& w : c.writes) {
      writes.Add(0, w.offset, w.bytes.data(),
                 static_cast<int64_t>(w.bytes.size()));
    }
    EXPECT_TRUE(writes.Holds(0)) << c.name;
    EXPECT_EQ(c.image, Image(writes, 0, 8)) << c.name;
    for (const char ch : c.image) bytes += ch != '.' ? 1 : 0;
    EXPECT_EQ(bytes, writes.bytes()) << c.name;
  }
}

TEST(UnsyncedRowWritesTest, RowsNeverWrittenAreNotHeld) {
  UnsyncedRowWrites writes(100);
  writes.Add(3, 0, "abc", 3);
  EXPECT_TRUE(writes.Holds(3));
  EXPECT_FALSE(writes.Holds(2));
  EXPECT_TRUE(writes.Pieces(2).empty());
  EXPECT_TRUE(writes.HoldsAll({3}));
  EXPECT_FALSE(writes.HoldsAll({2, 3}));
}

TEST(UnsyncedRowWritesTest,
     BoundDropsTheRowLeastRecentlyWrittenUntilASyncPassesIt) {
  UnsyncedRowWrites writes(10);
  writes.Add(0, 0, "aaaa", 4);
  writes.Add(1, 100, "bbbb", 4);
  writes.Add(0, 4, "cc", 2);  // row 1 is now the one written longest ago
  writes.Add(2, 200, "dddd", 4);
  EXPECT_TRUE(writes.Holds(0));
  EXPECT_FALSE(writes.Holds(1));
  EXPECT_TRUE(writes.Holds(2));
  EXPECT_EQ(10, writes.bytes());
  // What a later write would keep of row 1 lacks what was dropped.
  writes.Add(1, 104, "e", 1);
  EXPECT_FALSE(writes.Holds(1));
  EXPECT_TRUE(writes.Pieces(1).empty());
  EXPECT_EQ(10, writes.bytes());

  // A sync that began after row 1's last write vouched for all of it.
  const int64_t mark = writes.Mark();
  writes.ForgetUpTo(mark);
  EXPECT_EQ(0, writes.bytes());
  writes.Add(1, 104, "f", 1);
  EXPECT_TRUE(writes.Holds(1));
  EXPECT_EQ("f", writes.Pieces(1).at(0).bytes);
}

TEST(UnsyncedRowWritesTest, BoundAndSyncFollowTheOrderOfLastWrites) {
  // One byte into each of rows 0 .. 5, then rows 2 and 0 again: the order
  // of last writes is 1 3 4 5 2 0, with the sync's mark before row 0's.
  UnsyncedRowWrites writes(8);
  for (int64_t row = 0; row < 6; ++row) writes.Add(row, row * 10, "a", 1);
  writes.Add(2, 21, "b", 1);
  const int64_t mark = writes.Mark();
  writes.Add(0, 1, "c", 1);
  ASSERT_EQ(8, writes.bytes());
  // Each byte into a new row passes the bound: the row written longest
  // ago goes, the rows written again last.
  const std::vector<std::vector<int64_t>> dropped_after = {
      {1}, {1, 3}, {1, 3, 4}, {1, 3, 4, 5}, {1, 3, 4, 5, 2}};
  for (size_t i = 0; i < dropped_after.size(); ++i) {
    const int64_t added = 10 + static_cast<int64_t>(i);
    writes.Add(added, added * 10, "d", 1);
    const std::vector<int64_t>& dropped = dropped_after[i];
    for (int64_t row = 0; row <= added; ++row) {
      const bool written = row < 6 || row >= 10;
      const bool held = written && std::find(dropped.begin(), dropped.end(),
                                             row) == dropped.end();
      EXPECT_EQ(held, writes.Holds(row))
          << "row " << row << " after row " << added;
    }
    EXPECT_LE(writes.bytes(), 8);
  }
  // The sync vouches for the rows last written before its mark, dropped
  // or not: they are forgotten, and a new write is held again. Row 0 and
  // the rows after the mark stay.
  writes.ForgetUpTo(mark);
  for (const int64_t row : {1, 2, 3, 4, 5})
    EXPECT_FALSE(writes.Holds(row)) << row;
  EXPECT_EQ(7, writes.bytes());
  writes.Add(3, 30, "e", 1);
  EXPECT_TRUE(writes.Holds(3));
  EXPECT_EQ("ac", Image(writes, 0, 2));
  for (int64_t row = 10; row < 15; ++row) EXPECT_TRUE(writes.Holds(row)) << row;
}

TEST(UnsyncedRowWritesTest, AWriteAloneOverTheBoundIsNotHeld) {
  UnsyncedRowWrites writes(4);
  writes.Add(0, 0, "ab", 2);
  writes.Add(1, 10, "abcdef", 6);
  EXPECT_FALSE(writes.Holds(1));
  EXPECT_LE(writes.bytes(), 4);
}

TEST(UnsyncedRowWritesTest, SyncForgetsOnlyRowsLastWrittenBeforeItsMark) {
  UnsyncedRowWrites writes(100);
  writes.Add(0, 0, "ab", 2);
  writes.Add(1, 10, "cd", 2);
  const int64_t mark = writes.Mark();
  // Written while the sync ran: it does not vouch for this.
  writes.Add(1, 12, "ef", 2);
  writes.ForgetUpTo(mark);
  EXPECT_FALSE(writes.Holds(0));
  ASSERT_TRUE(writes.Holds(1));
  EXPECT_EQ(4, writes.bytes());
  EXPECT_EQ("cdef", Image(writes, 1, 14).substr(10));
  // A write after the sync (into a piece the sync let go) holds its own
  // bytes alone.
  writes.Add(2, 20, "q", 1);
  ASSERT_EQ(1u, writes.Pieces(2).size());
  EXPECT_EQ("q", writes.Pieces(2).at(0).bytes);
  EXPECT_EQ(5, writes.bytes());
}

TEST(UnsyncedRowWritesTest, TruncationDropsEveryRowUntilASyncPassesIt) {
  UnsyncedRowWrites writes(100);
  writes.Add(0, 0, "ab", 2);
  writes.Add(1, 10, "cd", 2);
  writes.DropAll();
  writes.Add(0, 2, "xy", 2);
  EXPECT_FALSE(writes.Holds(0));
  EXPECT_FALSE(writes.Holds(1));
  EXPECT_EQ(0, writes.bytes());
  writes.ForgetUpTo(writes.Mark());
  writes.Add(0, 2, "zz", 2);
  EXPECT_TRUE(writes.Holds(0));
}

}  // namespace
}  // namespace unsynced_row_writes_test
}  // namespace varnelo
