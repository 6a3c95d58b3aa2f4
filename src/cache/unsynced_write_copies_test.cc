// Copyright the libvarnelo authors.

#include "cache/unsynced_write_copies.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

constexpr int64_t kObjectSize = 1000;
constexpr int64_t kUnbounded = 1 << 20;

// The kept pieces as "object:offset=bytes" strings.
std::vector<std::string> Shown(const UnsyncedWriteCopies& copies) {
  std::vector<std::string> shown;
  for (const UnsyncedWriteCopies::Piece& piece : copies.Pieces()) {
    std::string bytes = piece.bytes;
    for (char& c : bytes) {
      if (c == '\0') c = '0';
    }
    shown.push_back(std::to_string(piece.object_no) + ":" +
                    std::to_string(piece.offset) + "=" + bytes);
  }
  return shown;
}

// Newer bytes replace the overlap of older ones, in every position.
TEST(UnsyncedWriteCopiesTest, NewerWritesReplaceTheOverlap) {
  struct Case {
    const char* name;
    int64_t offset;
    const char* data;  // null: zeros
    int64_t size;
    std::vector<std::string> expected;
  };
  // Over "aaaaaa" at 10 of object 0.
  const Case cases[] = {
      {"inside", 12, "bb", 2, {"0:10=aa", "0:12=bb", "0:14=aa"}},
      {"front", 8, "bbbb", 4, {"0:8=bbbb", "0:12=aaaa"}},
      {"back", 14, "bbbb", 4, {"0:10=aaaa", "0:14=bbbb"}},
      {"whole", 9, "bbbbbbbb", 8, {"0:9=bbbbbbbb"}},
      {"apart", 20, "bb", 2, {"0:10=aaaaaa", "0:20=bb"}},
      {"zeros", 11, nullptr, 3, {"0:10=a", "0:11=000", "0:14=aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnsyncedWriteCopies copies(kObjectSize);
    copies.Add(0, Range(10, 6), "aaaaaa", kUnbounded);
    copies.Add(1, Range(10, 2), "cc", kUnbounded);
    copies.Add(0, Range(c.offset, c.size), c.data, kUnbounded);
    std::vector<std::string> expected = c.expected;
    expected.push_back("1:10=cc");
    EXPECT_EQ(expected, Shown(copies));
    int64_t bytes = 0;
    for (const UnsyncedWriteCopies::Piece& piece : copies.Pieces()) {
      bytes += static_cast<int64_t>(piece.bytes.size());
    }
    EXPECT_EQ(bytes, copies.bytes());
    EXPECT_TRUE(copies.Complete());
  }
}

// A truncation forgets what lies past the new end, a synced write what
// it made durable.
TEST(UnsyncedWriteCopiesTest, CutAndSyncedForgetWhatTheServiceKeeps) {
  UnsyncedWriteCopies copies(kObjectSize);
  copies.Add(0, Range(990, 10), "aaaaaaaaaa", kUnbounded);
  copies.Add(1, Range(0, 4), "bbbb", kUnbounded);
  copies.Add(2, Range(0, 4), "cccc", kUnbounded);
  copies.Synced(0, Range(992, 3));
  copies.Synced(2, Range(100, 3));
  EXPECT_EQ((std::vector<std::string>{"0:990=aa", "0:995=aaaaa", "1:0=bbbb",
                                      "2:0=cccc"}),
            Shown(copies));
  copies.Cut(1002);
  EXPECT_EQ((std::vector<std::string>{"0:990=aa", "0:995=aaaaa", "1:0=bb"}),
            Shown(copies));
  copies.Cut(996);
  EXPECT_EQ((std::vector<std::string>{"0:990=aa", "0:995=a"}), Shown(copies));
  EXPECT_EQ(3, copies.bytes());
  EXPECT_TRUE(copies.Complete());
}

// A write past the bound, or one that cannot be kept, leaves the copies
// incomplete until a mark after it is forgotten, and the writes meanwhile
// are not kept; writes after that mark are.
TEST(UnsyncedWriteCopiesTest, ADropLastsUntilASyncPassesIt) {
  for (const bool by_bound : {true, false}) {
    SCOPED_TRACE(by_bound ? "past the bound" : "not kept");
    UnsyncedWriteCopies copies(kObjectSize);
    copies.Add(0, Range(0, 6), "aaaaaa", 10);
    if (by_bound) {
      copies.Add(0, Range(100, 6), "bbbbbb", 10);
    } else {
      copies.Drop();
    }
    EXPECT_FALSE(copies.Complete());
    EXPECT_TRUE(copies.Pieces().empty());
    EXPECT_EQ(0, copies.bytes());
    copies.Add(0, Range(200, 2), "cc", 10);
    EXPECT_TRUE(copies.Pieces().empty());
    const int64_t mark = copies.Mark();
    EXPECT_FALSE(copies.Complete());
    copies.ForgetUpTo(mark);
    EXPECT_TRUE(copies.Complete());
    copies.Add(0, Range(300, 2), "dd", 10);
    EXPECT_EQ((std::vector<std::string>{"0:300=dd"}), Shown(copies));
  }
}

// A mark taken before a drop does not make the copies complete again.
TEST(UnsyncedWriteCopiesTest, AnEarlierMarkKeepsTheDrop) {
  UnsyncedWriteCopies copies(kObjectSize);
  copies.Add(0, Range(0, 2), "aa", kUnbounded);
  const int64_t mark = copies.Mark();
  copies.Drop();
  copies.Add(0, Range(10, 2), "bb", kUnbounded);
  copies.ForgetUpTo(mark);
  EXPECT_FALSE(copies.Complete());
  EXPECT_TRUE(copies.Pieces().empty());
  // A piece written over after the mark is kept whole with its newer write.
  copies.ForgetUpTo(copies.Mark());
  copies.Add(0, Range(0, 4), "cccc", kUnbounded);
  const int64_t second = copies.Mark();
  copies.Add(0, Range(2, 4), "dddd", kUnbounded);
  copies.ForgetUpTo(second);
  EXPECT_TRUE(copies.Complete());
  EXPECT_EQ((std::vector<std::string>{"0:2=dddd"}), Shown(copies));
}

}  // namespace
}  // namespace varnelo
