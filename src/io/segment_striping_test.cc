// Copyright the libvarnelo authors.

#include "io/segment_striping.h"

#include <cstdint>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace segment_striping_test {
namespace {

struct Geometry {
  int64_t object_size;
  int64_t chunk_size;
  int64_t stripes;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << "S=" << g.object_size << " C=" << g.chunk_size
            << " N=" << g.stripes;
}

struct Piece {
  int stripe;
  Range range;  // inside stripe object k / N
};

std::vector<Piece> Pieces(const Geometry& g, int64_t object_no, int64_t offset,
                          int64_t length) {
  std::vector<Piece> pieces;
  int64_t done = 0;
  do {
    Piece piece{};
    CalculateStripePiece(g.object_size, g.chunk_size, object_no, offset, length,
                         done, g.stripes, &piece.stripe, &piece.range);
    pieces.push_back(piece);
    done += piece.range.size();
    if (piece.range.size() == 0) break;
  } while (done < length);
  return pieces;
}

// The plain rule, byte by byte: segment byte X is in chunk g = X / C, which
// lies on stripe g mod N at stripe-file offset (g / N) * C + X mod C.
std::pair<int, int64_t> PlainRule(const Geometry& g, int64_t segment_byte) {
  const int64_t chunk = segment_byte / g.chunk_size;
  return {static_cast<int>(chunk % g.stripes),
          (chunk / g.stripes) * g.chunk_size + segment_byte % g.chunk_size};
}

// Checks that the pieces of one request follow the plain rule for every
// byte, are at most a chunk long, and that only the last piece ends before a
// chunk boundary.
void ExpectPlainRule(const Geometry& g, int64_t object_no, int64_t offset,
                     int64_t length) {
  SCOPED_TRACE(testing::Message() << g << " object " << object_no << " offset "
                                  << offset << " length " << length);
  const std::vector<Piece> pieces = Pieces(g, object_no, offset, length);
  int64_t done = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    ASSERT_LE(piece.range.size(), g.chunk_size);
    ASSERT_GE(piece.range.Begin(), 0);
    ASSERT_LE(piece.range.End(), g.object_size);
    for (int64_t b = 0; b < piece.range.size(); ++b) {
      const int64_t segment_byte =
          g.object_size * object_no + offset + done + b;
      const auto [stripe, stripe_file_offset] = PlainRule(g, segment_byte);
      ASSERT_EQ(piece.stripe, stripe) << "segment byte " << segment_byte;
      ASSERT_EQ(
          (object_no / g.stripes) * g.object_size + piece.range.Begin() + b,
          stripe_file_offset)
          << "segment byte " << segment_byte;
    }
    done += piece.range.size();
    if (i + 1 < pieces.size() && g.chunk_size != g.object_size) {
      ASSERT_EQ((g.object_size * object_no + offset + done) % g.chunk_size, 0)
          << "piece " << i << " does not end at a chunk boundary";
    }
  }
  ASSERT_EQ(done, length);
  if (g.chunk_size == g.object_size) {
    ASSERT_EQ(pieces.size(), 1u);
  }
}

const Geometry kGeometries[] = {
    {1024, 256, 3},  // 4 chunks per object over 3 stripes
    {1024, 256, 2},
    {1024, 256, 4},
    {1024, 256, 5},  // fewer chunks per
                     // object than stripes
    {1024, 256, 8},
    {1024, 1024, 3},  // object-level
    {4096, 512, 3},
    {4096, 4096, 1},
    {4096, 1024, 1},
    {65536, 4096, 7},
    {65536, 65536, 4},
};

TEST(SegmentStripingTest, EveryPieceFollowsThePlainRule) {
  std::mt19937_64 random(20261214);
  for (const Geometry& g : kGeometries) {
    for (int64_t object_no = 0; object_no < 3 * g.stripes + 2; ++object_no) {
      // Edges: whole object, first and last byte, chunk-boundary straddles.
      ExpectPlainRule(g, object_no, 0, g.object_size);
      ExpectPlainRule(g, object_no, 0, 1);
      ExpectPlainRule(g, object_no, g.object_size - 1, 1);
      if (g.chunk_size < g.object_size) {
        ExpectPlainRule(g, object_no, g.chunk_size - 1, 2);
        ExpectPlainRule(g, object_no, g.chunk_size, g.chunk_size);
      }
      for (int i = 0; i < 40; ++i) {
        const int64_t offset = std::uniform_int_distribution<int64_t>(
            0, g.object_size - 1)(random);
        const int64_t length = std::uniform_int_distribution<int64_t>(
            1, g.object_size - offset)(random);
        ExpectPlainRule(g, object_no, offset, length);
      }
    }
  }
}

// Every byte of the first objects lands on a distinct place, and every
// stripe's file is filled densely from 0 (no holes, no overlap).
TEST(SegmentStripingTest, BytesOfASegmentNeverShareAPlace) {
  for (const Geometry& g : kGeometries) {
    if (g.object_size > 4096) continue;
    SCOPED_TRACE(testing::Message() << g);
    const int64_t objects = 2 * g.stripes;  // whole rows
    std::map<int, std::set<int64_t>> taken;
    for (int64_t k = 0; k < objects; ++k) {
      for (const Piece& piece : Pieces(g, k, 0, g.object_size)) {
        for (int64_t b = 0; b < piece.range.size(); ++b) {
          const int64_t place =
              (k / g.stripes) * g.object_size + piece.range.Begin() + b;
          ASSERT_TRUE(taken[piece.stripe].insert(place).second)
              << "stripe " << piece.stripe << " offset " << place << " twice";
        }
      }
    }
    for (const auto& [stripe, places] : taken) {
      ASSERT_EQ(*places.rbegin() + 1, static_cast<int64_t>(places.size()))
          << "stripe " << stripe << " has holes";
    }
  }
}

// The formula that shifts each segment object's pieces by (S / N) * (k mod N)
// inside the stripe object. Kept here to show where it agrees with the
// mapping in use and where it would have put two bytes in one place.
Piece ShiftedFormula(const Geometry& g, int64_t k, int64_t o, int64_t length,
                     int64_t done) {
  const int64_t p = o + done;
  Piece piece{};
  piece.stripe = static_cast<int>((p / g.chunk_size) % g.stripes);
  piece.range = Range((g.object_size / g.stripes) * (k % g.stripes) +
                          ((p / g.chunk_size) / g.stripes) * g.chunk_size +
                          p % g.chunk_size,
                      std::min(g.chunk_size - p % g.chunk_size, length - done));
  return piece;
}

TEST(SegmentStripingTest,
     KeepsTheShiftedLayoutWhereItHoldsAndNotWhereItOverlaps) {
  const struct {
    Geometry g;
    bool shifted_formula_sound;
  } kCases[] = {
      {{1024, 256, 2}, true},  {{1024, 256, 4}, true},   {{4096, 512, 4}, true},
      {{1024, 256, 3}, false},  // 4 chunks per object, 3 stripes
      {{4096, 512, 3}, false}, {{4096, 1024, 3}, false},
  };
  for (const auto& c : kCases) {
    const Geometry& g = c.g;
    SCOPED_TRACE(testing::Message() << g);
    ASSERT_GE(g.object_size, g.stripes * g.chunk_size);
    std::map<std::pair<int, int64_t>, int64_t> shifted_places;
    bool shifted_overlaps = false;
    for (int64_t k = 0; k < 2 * g.stripes; ++k) {
      int64_t done = 0;
      for (const Piece& piece : Pieces(g, k, 0, g.object_size)) {
        const Piece shifted = ShiftedFormula(g, k, 0, g.object_size, done);
        if (c.shifted_formula_sound) {
          EXPECT_EQ(piece.stripe, shifted.stripe);
          EXPECT_EQ(piece.range, shifted.range)
              << "object " << k << " done " << done;
        }
        for (int64_t b = 0; b < shifted.range.size(); ++b) {
          const auto place =
              std::make_pair(shifted.stripe, (k / g.stripes) * g.object_size +
                                                 shifted.range.Begin() + b);
          if (!shifted_places.emplace(place, k).second) shifted_overlaps = true;
        }
        done += piece.range.size();
      }
    }
    EXPECT_EQ(shifted_overlaps, !c.shifted_formula_sound);
  }
}

TEST(SegmentStripingTest, KnownPieces) {
  int stripe = -1;
  Range range;
  // Block-level, 2 stripes: 400 bytes from offset 300 of object 3.
  CalculateStripePiece(1024, 256, 3, 300, 400, 0, 2, &stripe, &range);
  EXPECT_EQ(stripe, 1);
  EXPECT_EQ(range, Range(556, 212));
  CalculateStripePiece(1024, 256, 3, 300, 400, 212, 2, &stripe, &range);
  EXPECT_EQ(stripe, 0);
  EXPECT_EQ(range, Range(768, 188));

  // Object-level, 3 stripes: object 7 is stripe object 2 of stripe 1, the
  // request unchanged.
  CalculateStripePiece(1024, 1024, 7, 100, 50, 0, 3, &stripe, &range);
  EXPECT_EQ(stripe, 1);
  EXPECT_EQ(range, Range(100, 50));

  // One chunk starting on a chunk boundary is one piece.
  EXPECT_EQ(Pieces({1024, 256, 3}, 5, 512, 256).size(), 1u);

  // Segment 1024, chunk 256, 3 stripes: object 1 starts with global chunk 4,
  // which is chunk 1 of stripe 1 (stripe object 0, offset 256).
  CalculateStripePiece(1024, 256, 1, 0, 1024, 0, 3, &stripe, &range);
  EXPECT_EQ(stripe, 1);
  EXPECT_EQ(range, Range(256, 256));
}

TEST(SegmentStripingTest, ChunkSizeFollowsTheStripingMethod) {
  pbrpc::DistributionSchema schema;
  EXPECT_EQ(ChunkSizeForSchema(schema, 1048576, 4096), 1048576);
  schema.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
  EXPECT_EQ(ChunkSizeForSchema(schema, 1048576, 4096), 1048576);
  schema.set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
  EXPECT_EQ(ChunkSizeForSchema(schema, 1048576, 4096), 4096);
}

TEST(SegmentStripingTest, StripeSizesOfASegment) {
  // Chunk 4, 3 data stripes, 30 bytes: 12, 10 and 8 bytes on the data
  // stripes, a whole chunk per started row on a coding stripe.
  EXPECT_EQ(StripeSizeForSegmentSize(30, 4, 3, 0), 12);
  EXPECT_EQ(StripeSizeForSegmentSize(30, 4, 3, 1), 10);
  EXPECT_EQ(StripeSizeForSegmentSize(30, 4, 3, 2), 8);
  EXPECT_EQ(StripeSizeForSegmentSize(30, 4, 3, 3), 12);
  EXPECT_EQ(StripeSizeAndChunkForSegmentSize(30, 4, 3, 1).second, 1);
  EXPECT_EQ(StripeSizeAndChunkForSegmentSize(30, 4, 3, 4).second, 6);
  EXPECT_EQ(SegmentSizeForStripeSize(10, 4, 3, 1), 30);
  EXPECT_EQ(SegmentSizeForStripeSize(12, 4, 3, 0), 28);
  EXPECT_EQ(SegmentSizeForStripeSize(0, 4, 3, 2), 0);
  for (int64_t stripe = 0; stripe < 5; ++stripe) {
    EXPECT_EQ(StripeSizeForSegmentSize(0, 4, 3, stripe), 0);
    EXPECT_EQ(StripeSizeForSegmentSize(36, 4, 3, stripe), 12) << "whole rows";
  }
}

// The sizes agree with the placement of bytes: a stripe's file is as long
// as the bytes of the segment placed on it, and the largest segment size
// the stripes imply is the segment size.
TEST(SegmentStripingTest, StripeSizesFollowThePlacementOfBytes) {
  std::mt19937_64 random(7);
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(testing::Message() << g);
    for (int i = 0; i < 200; ++i) {
      const int64_t segment_size = std::uniform_int_distribution<int64_t>(
          0, 3 * g.stripes * g.object_size)(random);
      std::vector<int64_t> placed(g.stripes, 0);
      if (segment_size > 0) {
        // The last byte of each stripe's region is enough: placement is
        // monotonic per stripe.
        for (int64_t b =
                 std::max<int64_t>(0, segment_size - g.stripes * g.chunk_size);
             b < segment_size; ++b) {
          const auto [stripe, offset] = PlainRule(g, b);
          placed[stripe] = std::max(placed[stripe], offset + 1);
        }
      }
      int64_t largest_implied = 0;
      for (int64_t s = 0; s < g.stripes; ++s) {
        const int64_t stripe_size =
            StripeSizeForSegmentSize(segment_size, g.chunk_size, g.stripes, s);
        ASSERT_EQ(stripe_size, placed[s])
            << "segment " << segment_size << " stripe " << s;
        largest_implied = std::max(
            largest_implied,
            SegmentSizeForStripeSize(stripe_size, g.chunk_size, g.stripes, s));
      }
      ASSERT_EQ(largest_implied, segment_size);
    }
  }
}

TEST(SegmentStripingDeathTest, MissingOutputsAreInternalErrors) {
  Range range;
  int stripe = 0;
  EXPECT_DEATH(CalculateStripePiece(1024, 256, 0, 0, 1, 0, 2, nullptr, &range),
               "stripe_no != nullptr");
  EXPECT_DEATH(CalculateStripePiece(1024, 256, 0, 0, 1, 0, 2, &stripe, nullptr),
               "op_range != nullptr");
}

}  // namespace
}  // namespace segment_striping_test
}  // namespace varnelo
