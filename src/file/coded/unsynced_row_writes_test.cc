// Copyright the libvarnelo authors.
//
// The bytes kept per coding row for write-backs lost before a sync: what
// overlapping writes leave, which rows the bound drops and for how long,
// and what a sync mark and a truncation forget.

#include "file/coded/unsynced_row_writes.h"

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
std::string Image(const UnsyncedRowWrites& writes, int64_t row, int64_t length) {
  std::string image(static_cast<size_t>(length), '.');
  int64_t end = -1;
  for (const UnsyncedRowWrites::Piece& piece : writes.Pieces(row)) {
    EXPECT_GE(piece.offset, end) << "pieces overlap";
    image.replace(static_cast<size_t>(piece.offset), piece.bytes.size(), piece.bytes);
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
      {"over several", {{0, "ab"}, {3, "cd"}, {6, "ef"}, {1, "WXYZAB"}},
       "aWXYZABf"},
      {"older inside newer", {{2, "ab"}, {0, "XYZUVW"}}, "XYZUVW.."},
  };
  for (const Case& c : cases) {
    UnsyncedRowWrites writes(1 << 20);
    int64_t bytes = 0;
    for (const Write& w : c.writes) {
      writes.Add(0, w.offset, w.bytes.data(), static_cast<int64_t>(w.bytes.size()));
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

TEST(UnsyncedRowWritesTest, BoundDropsTheRowLeastRecentlyWrittenUntilASyncPassesIt) {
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
