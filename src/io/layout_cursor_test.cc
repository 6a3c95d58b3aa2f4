// Copyright the libvarnelo authors.

#include "io/layout_cursor.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace layout_cursor_test {
namespace {

// Segment 0: [0, 64), objects of 16 on 2 stripes, object-level.
// Hole [64, 100).
// Segment 1: [100, 164), objects of 16 in chunks of 4 on 3 stripes.
// Nothing after 164.
const std::vector<LayoutCursor::Geometry> kLayout = {
    {.begin = 0,
     .length = 64,
     .object_size = 16,
     .chunk_size = 16,
     .stripe_count = 2},
    {.begin = 100,
     .length = 64,
     .object_size = 16,
     .chunk_size = 4,
     .stripe_count = 3},
};

LayoutCursor::Place Find(int64_t offset, int* calls) {
  ++*calls;
  LayoutCursor::Place place;
  for (const LayoutCursor::Geometry& g : kLayout) {
    if (offset >= g.begin && offset < g.begin + g.length) {
      place.geometry = g;
      return place;
    }
    if (offset < g.begin) {
      place.hole_end = g.begin;
      return place;
    }
  }
  return place;
}

struct Want {
  int64_t file_offset;
  int64_t length;
  int64_t position;
  bool hole;
  int64_t object_no;
  int64_t offset_in_object;
  int stripe_no;
  int64_t stripe_object_no;
  Range in_stripe_object;
};

bool operator==(const Want& e, const LayoutCursor::Piece& p) {
  return e.file_offset == p.file_offset && e.length == p.length &&
         e.position == p.position && e.hole == p.hole() &&
         e.object_no == p.object_no &&
         e.offset_in_object == p.offset_in_object &&
         e.stripe_no == p.stripe_no &&
         e.stripe_object_no == p.stripe_object_no &&
         e.in_stripe_object.Begin() == p.range_in_stripe_object.Begin() &&
         e.in_stripe_object.size() == p.range_in_stripe_object.size();
}

std::string Describe(const LayoutCursor::Piece& p) {
  std::ostringstream os;
  os << "{" << p.file_offset << "+" << p.length << " @" << p.position
     << (p.hole() ? " hole" : "") << " object " << p.object_no << "+"
     << p.offset_in_object << " stripe " << p.stripe_no << " object "
     << p.stripe_object_no << " " << p.range_in_stripe_object << "}";
  return os.str();
}

struct Case {
  const char* name;
  Range range;
  std::vector<Want> pieces;
  int locates;
};

const Case kCases[] = {
    {"across an object end, object-level",
     Range(10, 12),
     {{10, 6, 0, false, 0, 10, 0, 0, Range(10, 6)},
      {16, 6, 6, false, 1, 0, 1, 0, Range(0, 6)}},
     1},
    {"whole objects of the second row",
     Range(32, 32),
     {{32, 16, 0, false, 2, 0, 0, 1, Range(0, 16)},
      {48, 16, 16, false, 3, 0, 1, 1, Range(0, 16)}},
     1},
    {"segment end into a hole",
     Range(60, 10),
     {{60, 4, 0, false, 3, 12, 1, 1, Range(12, 4)},
      {64, 6, 4, true, 0, 0, 0, 0, Range()}},
     2},
    {"hole into a block-level segment",
     Range(96, 10),
     {{96, 4, 0, true, 0, 0, 0, 0, Range()},
      {100, 4, 4, false, 0, 0, 0, 0, Range(0, 4)},
      {104, 2, 8, false, 0, 4, 1, 0, Range(0, 2)}},
     2},
    {"chunks across a row end and an object end",
     Range(110, 10),
     {{110, 2, 0, false, 0, 10, 2, 0, Range(2, 2)},
      {112, 4, 2, false, 0, 12, 0, 0, Range(4, 4)},
      {116, 4, 6, false, 1, 0, 1, 0, Range(4, 4)}},
     1},
    {"last chunk of the segment, then the file's end",
     Range(160, 10),
     {{160, 4, 0, false, 3, 12, 0, 1, Range(4, 4)},
      {164, 6, 4, true, 0, 0, 0, 0, Range()}},
     2},
    {"wholly past the last segment",
     Range(1000, 5),
     {{1000, 5, 0, true, 0, 0, 0, 0, Range()}},
     1},
    {"zero length inside a segment", Range(10, 0), {}, 0},
    {"zero length at a segment end", Range(64, 0), {}, 0},
};

TEST(LayoutCursorTest, CutsRangesIntoKnownPieces) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    LayoutCursor cursor(
        c.range, [&calls](int64_t offset) { return Find(offset, &calls); });
    std::vector<LayoutCursor::Piece> pieces;
    for (LayoutCursor::Piece piece; cursor.Next(&piece);)
      pieces.push_back(piece);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(c.pieces[i] == pieces[i])
          << "piece " << i << " " << Describe(pieces[i]);
    }
    EXPECT_EQ(calls, c.locates);
    LayoutCursor::Piece after;
    EXPECT_FALSE(cursor.Next(&after));
  }
}

// Every byte of a long range over both segments lands on the stripe and
// stripe offset of the chunk rule, exactly once and in order.
TEST(LayoutCursorTest, PiecesCoverTheRangeByTheChunkRule) {
  int calls = 0;
  const Range range(3, 190);
  LayoutCursor cursor(
      range, [&calls](int64_t offset) { return Find(offset, &calls); });
  int64_t next = range.Begin();
  for (LayoutCursor::Piece piece; cursor.Next(&piece);) {
    ASSERT_EQ(piece.file_offset, next);
    ASSERT_GT(piece.length, 0);
    EXPECT_EQ(piece.position, piece.file_offset - range.Begin());
    next += piece.length;
    if (piece.hole()) continue;
    const LayoutCursor::Geometry& g =
        piece.file_offset < 64 ? kLayout[0] : kLayout[1];
    for (int64_t i = 0; i < piece.length; ++i) {
      const int64_t byte = piece.file_offset + i - g.begin;
      const int64_t chunk = byte / g.chunk_size;
      EXPECT_EQ(piece.stripe_no, chunk % g.stripe_count) << byte;
      EXPECT_EQ(piece.stripe_object_no * g.object_size +
                    piece.range_in_stripe_object.Begin() + i,
                (chunk / g.stripe_count) * g.chunk_size + byte % g.chunk_size)
          << byte;
    }
  }
  EXPECT_EQ(next, range.End());
  EXPECT_EQ(calls, 4);  // segment, hole, segment, the open end
}

// An unbounded segment (the largest whole number of objects) cuts without
// its end overflowing.
TEST(LayoutCursorTest, UnboundedSegment) {
  const int64_t object = 1 << 20;
  const int64_t length = LayoutCursor::kNoEnd / object * object;
  LayoutCursor cursor(Range(5 * object - 1, 2), [&](int64_t) {
    LayoutCursor::Place place;
    place.geometry = LayoutCursor::Geometry{.begin = 0,
                                            .length = length,
                                            .object_size = object,
                                            .chunk_size = object,
                                            .stripe_count = 1};
    return place;
  });
  LayoutCursor::Piece piece;
  ASSERT_TRUE(cursor.Next(&piece));
  EXPECT_EQ(piece.object_no, 4);
  EXPECT_EQ(piece.length, 1);
  ASSERT_TRUE(cursor.Next(&piece));
  EXPECT_EQ(piece.object_no, 5);
  EXPECT_EQ(piece.stripe_object_no, 5);
  EXPECT_FALSE(cursor.Next(&piece));
}

// A read's piece of 4096 bytes at 8192 that came back with `delivered`
// bytes counts as far as the file size reaches into it, never less than
// what came back; a full piece and a failure count as they came.
TEST(ShortPieceCountTest, CountsAsFarAsTheFileSizeReaches) {
  LayoutCursor::Piece piece;
  piece.file_offset = 8192;
  piece.length = 4096;
  struct Case {
    int64_t delivered;
    int64_t file_size;
    int64_t count;
  };
  const Case kCases[] = {
      {100, 1 << 20, 4096},    // the piece lies inside the file
      {100, 8192 + 500, 500},  // the size ends 500 bytes into it
      {100, 8192 + 50, 100},   // it delivered more than the size reaches
      {100, 4096, 100},        // the size ends before the piece
      {0, 8192, 0},            // a hole at the end of the file
      {0, 8192 + 4096, 4096},  // a hole inside the file
      {4096, 0, 4096},         // a full piece counts whole
      {-5, 1 << 20, -5},       // a failure stays one
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ShortPieceCount(piece, c.delivered, c.file_size), c.count)
        << c.delivered << " delivered, file size " << c.file_size;
  }
  // An unbounded piece's end does not overflow.
  piece.length = LayoutCursor::kNoEnd;
  EXPECT_EQ(ShortPieceCount(piece, 0, 8192 + 10), 10);
}

}  // namespace
}  // namespace layout_cursor_test
}  // namespace varnelo
