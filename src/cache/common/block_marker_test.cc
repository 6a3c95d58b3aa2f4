// Copyright the libvarnelo authors.

#include "cache/common/block_marker.h"

#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

constexpr int32_t kBs = 4096;

Range Blocks(int64_t first, int64_t count) {
  return Range(first * kBs, count * kBs);
}

std::vector<int64_t> MarkedBlocks(const BlockMarker& marker) {
  std::vector<int64_t> blocks;
  for (int64_t b = 0; b < marker.nr_blocks(); ++b) {
    if (marker.IsBlockMarked(static_cast<int32_t>(b))) blocks.push_back(b);
  }
  return blocks;
}

TEST(BlockMarker, GeometryFromObjectSize) {
  struct Case {
    int64_t object_size;
    int64_t nr_blocks;
    bool all_marked_when_new;
  };
  const Case kCases[] = {
      {0, 0, true},        // no blocks: vacuously all marked
      {kBs - 1, 0, true},  // smaller than one block: no bit
      {10 * kBs, 10, false},
      {10 * kBs + 100, 10, false},  // the tail has no bit
      {64 * kBs, 64, false},        // exactly one word
      {65 * kBs, 65, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.object_size);
    BlockMarker marker(c.object_size, kBs);
    EXPECT_EQ(marker.nr_blocks(), c.nr_blocks);
    EXPECT_FALSE(marker.IsAnyBlockMarked());
    EXPECT_EQ(marker.AreAllBlocksMarked(), c.all_marked_when_new);
    EXPECT_EQ(marker.ToString(), "0| -1| ");
  }
}

TEST(BlockMarker, PartialRangesTouchTheirBlocks) {
  BlockMarker marker(10 * kBs, kBs);
  marker.SetMarkerForRange(Range(100, 10));
  EXPECT_TRUE(marker.IsBlockMarked(0));
  EXPECT_TRUE(marker.IsRangeMarked(Range(0, kBs)));
  EXPECT_EQ(marker.GetMarkedEnd(),
            110);  // the range's last byte, not the block's
  EXPECT_FALSE(marker.IsBlockMarked(1));

  marker.SetMarkerForRange(Range(kBs - 1, 2));  // straddles blocks 0 and 1
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int64_t>{0, 1}));
}

TEST(BlockMarker, ByteHintDecidesAnyMarkedInRange) {
  BlockMarker marker(10 * kBs, kBs);
  marker.SetMarkerForRange(Range(0, 100));
  EXPECT_TRUE(marker.IsAnyBlockMarkedInRange(Range(50, 10)));
  // Inside the marked block, but after the last byte recorded as marked.
  EXPECT_FALSE(marker.IsAnyBlockMarkedInRange(Range(200, 100)));

  BlockMarker full(4 * kBs, kBs);
  full.SetMarkerForRange(Blocks(0, 4));
  EXPECT_TRUE(full.AreAllBlocksMarked());
  EXPECT_FALSE(full.IsRangeMarked(Range(kBs, 0)));
  EXPECT_FALSE(full.IsAnyBlockMarkedInRange(Range(kBs, 0)));
}

TEST(BlockMarker, ToStringListsMarkedBlocks) {
  BlockMarker marker(10 * kBs, kBs);
  marker.SetMarkerForRange(Range(0, 12288));
  marker.UnmarkSingleBlock(1);
  EXPECT_EQ(marker.ToString(), "1| 12287| 0 2 ");
  EXPECT_EQ(marker.CreateView(Blocks(1, 2)).ToString(),
            "Range: Range{4096,8192}; 1| 12287| 0 2 ");
}

TEST(BlockMarker, WordBoundaries) {
  struct Case {
    int64_t first;
    int64_t count;
    std::vector<std::pair<int64_t, uint64_t>> words;  // word index, mask
  };
  const Case kCases[] = {
      {3, 4, {{0, uint64_t{0xF} << 3}}},
      {63, 2, {{0, uint64_t{1} << 63}, {1, 1}}},
      {60, 11, {{0, uint64_t{0xF} << 60}, {1, 0x7F}}},
      {0, 64, {{0, ~uint64_t{0}}}},
      {10, 150, {{0, ~uint64_t{0} << 10}, {1, ~uint64_t{0}}, {2, 0xFFFFFFFF}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.first);
    BlockMarker marker(192 * kBs, kBs);
    std::vector<std::pair<int64_t, uint64_t>> seen;
    uint64_t* word0 = nullptr;
    marker.Iterate(Blocks(c.first, c.count),
                   [&seen, &word0](uint64_t* word, uint64_t mask) {
                     if (word0 == nullptr) word0 = word;
                     seen.emplace_back(word - word0, mask);
                     return true;
                   });
    // Rebase the word indexes on the first touched word.
    std::vector<std::pair<int64_t, uint64_t>> expected = c.words;
    for (auto& [index, mask] : expected) index -= c.words.front().first;
    EXPECT_EQ(seen, expected);

    marker.SetMarkerForRange(Blocks(c.first, c.count));
    EXPECT_TRUE(marker.IsRangeMarked(Blocks(c.first, c.count)));
    EXPECT_EQ(MarkedBlocks(marker).size(), static_cast<size_t>(c.count));
    if (c.first > 0) {
      EXPECT_FALSE(marker.IsBlockMarked(c.first - 1));
    }
    EXPECT_FALSE(marker.IsBlockMarked(c.first + c.count));
  }
}

TEST(BlockMarker, IterateStopsWhenAsked) {
  BlockMarker marker(192 * kBs, kBs);
  int calls = 0;
  marker.Iterate(Blocks(0, 192), [&calls](uint64_t*, uint64_t) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(BlockMarker, AllMarkedScansPastTheWordBoundary) {
  for (int64_t blocks : {1, 63, 64, 65, 128, 130}) {
    SCOPED_TRACE(blocks);
    BlockMarker marker(blocks * kBs, kBs);
    // Marked from the back, so the prefix hint does not help.
    for (int64_t b = blocks - 1; b >= 1; --b) marker.MarkSingleBlock(b);
    EXPECT_FALSE(marker.AreAllBlocksMarked());
    marker.MarkSingleBlock(0);
    EXPECT_TRUE(marker.AreAllBlocksMarked());
    // A clear forgets the prefix hint, so the bits decide again.
    marker.ClearMarkerForRange(Blocks(blocks - 1, 1));
    EXPECT_FALSE(marker.AreAllBlocksMarked());
  }
}

// Clearing: whole blocks always go; a partly covered first block never;
// the end block goes when covered to its end or when nothing after the
// range was recorded as marked.
TEST(BlockMarker, ClearRoundingRules) {
  struct Case {
    const char* name;
    Range marked;
    Range cleared;
    std::vector<int64_t> remaining;
    int64_t marked_end;
  };
  const Case kCases[] = {
      {"whole blocks", Blocks(0, 8), Blocks(2, 3), {0, 1, 5, 6, 7}, 8 * kBs},
      {"partial first block stays",
       Blocks(0, 8),
       Range(2 * kBs + 1, 3 * kBs),
       {0, 1, 2, 5, 6, 7},
       8 * kBs},
      {"partial end block with data after it stays",
       Blocks(0, 8),
       Range(2 * kBs, 2 * kBs + 10),
       {0, 1, 4, 5, 6, 7},
       8 * kBs},
      {"partial end block with nothing after it goes",
       Range(0, 4 * kBs + 100),
       Range(2 * kBs, 2 * kBs + 200),
       {0, 1},
       2 * kBs},
      {"inside one block, unaligned: stays",
       Blocks(0, 4),
       Range(kBs + 10, 20),
       {0, 1, 2, 3},
       4 * kBs},
      {"clear to the end of the data",
       Blocks(0, 4),
       Range(kBs + 10, 3 * kBs),
       {0, 1},
       kBs + 10},
      {"everything", Blocks(0, 8), Blocks(0, 8), {}, 0},
      {"tail beyond the data", Blocks(0, 3), Blocks(5, 3), {0, 1, 2}, 3 * kBs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BlockMarker marker(8 * kBs, kBs);
    marker.SetMarkerForRange(c.marked);
    marker.ClearMarkerForRange(c.cleared);
    EXPECT_EQ(MarkedBlocks(marker), c.remaining);
    EXPECT_EQ(marker.GetMarkedEnd(), c.marked_end);
    EXPECT_EQ(marker.IsAnyBlockMarked(), !c.remaining.empty());
  }
}

// The block of the range's end may be the one past the last block (the
// object's tail without a bit): with exactly one word of bits, touching it
// would write past the words.
TEST(BlockMarker, ClearIntoTheTailWritesNoWordPastTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int64_t blocks : {64, 128}) {
    SCOPED_TRACE(blocks);
    BlockMarker marker(blocks * kBs + 100, kBs);
    marker.SetMarkerForRange(Blocks(0, blocks));
    marker.ClearMarkerForRange(Range(0, blocks * kBs + 100));
    EXPECT_FALSE(marker.IsAnyBlockMarked());
    EXPECT_TRUE(MarkedBlocks(marker).empty());

    marker.SetMarkerForRange(Blocks(0, blocks));
    marker.ClearMarkerBetween(blocks * kBs + 50, 10 * kBs);
    EXPECT_EQ(MarkedBlocks(marker).size(), 10u);
    marker.SetMarkerForRange(Blocks(0, blocks));
    marker.ClearAll();
    EXPECT_FALSE(marker.IsAnyBlockMarked());
  }
  BlockMarker marker(64 * kBs + 100, kBs);
  EXPECT_DEATH(marker.ClearMarkerForRange(Range(0, 65 * kBs + 1)),
               "end_block <= nr_blocks_");
}

TEST(BlockMarker, ClearBetweenRoundsTheHigherOffsetUp) {
  BlockMarker marker(8 * kBs, kBs);
  marker.SetMarkerForRange(Blocks(0, 8));
  marker.ClearMarkerBetween(5 * kBs + 1, 2 * kBs);  // [2 blocks, 6 blocks)
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int64_t>{0, 1, 6, 7}));
}

TEST(BlockMarker, MarkedRangesAreRunsFromBlockBoundaries) {
  BlockMarker marker(16 * kBs, kBs);
  marker.SetMarkerForRange(Blocks(1, 2));
  marker.SetMarkerForRange(Blocks(5, 1));
  marker.SetMarkerForRange(Range(9 * kBs, 100));  // last run cut to the hint
  EXPECT_EQ(
      marker.GetMarkedRanges(Range(100, 15 * kBs)),
      (std::vector<Range>{Blocks(1, 2), Blocks(5, 1), Range(9 * kBs, 100)}));
  // Starting inside a run still reports it from its block's start.
  EXPECT_EQ(marker.GetMarkedRanges(Range(kBs + 10, kBs)),
            (std::vector<Range>{Blocks(1, 2)}));
  EXPECT_TRUE(marker.GetMarkedRanges(Blocks(10, 6)).empty());
}

TEST(BlockMarker, ViewsTranslateIntoTheirWindow) {
  BlockMarker marker(16 * kBs, kBs);
  BlockMarkerView view = marker.CreateView(Blocks(4, 8));
  BlockMarkerView inner = view.CreateView(Blocks(2, 2));
  EXPECT_EQ(inner.view_range(), Blocks(6, 2));
  EXPECT_EQ(inner.GetRangeInUnderlay(10, 20), Range(6 * kBs + 10, 20));

  inner.SetMarkerForRange(Range(0, 1));
  EXPECT_EQ(MarkedBlocks(marker), (std::vector<int64_t>{6}));
  EXPECT_TRUE(view.IsRangeMarked(Blocks(2, 1)));
  EXPECT_TRUE(view.IsAnyBlockMarked());
  EXPECT_FALSE(view.AreAllBlocksMarked());
  inner.SetMarkerForRange(Blocks(0, 2));
  EXPECT_TRUE(inner.AreAllBlocksMarked());
  EXPECT_FALSE(marker.CreateView(Blocks(0, 4)).IsAnyBlockMarked());
}

TEST(BlockMarker, ViewsNeverReachOutsideOrBelowTheirWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockMarker marker(16 * kBs, kBs);
  BlockMarkerView view = marker.CreateView(Blocks(4, 8));
  EXPECT_DEATH(view.GetRangeInUnderlay(Blocks(7, 2)),
               "Requested range .* is outside of range of view");
  EXPECT_DEATH(view.GetRangeInUnderlay(Range(-1, 1)),
               "is outside of range of view");
  // A negative size would pass a plain containment test.
  EXPECT_DEATH(view.GetRangeInUnderlay(Range(kBs, -100)),
               "is outside of range of view");
  EXPECT_DEATH(view.CreateView(Range(-kBs, kBs)), "outside of range of view");
  EXPECT_DEATH(marker.CreateView(Blocks(10, 7)),
               "Cannot create view for Range\\{40960,28672\\} as it exceeds "
               "the underlying marker: 16");
  EXPECT_DEATH(marker.CreateView(Range(-1, 10)), "Range\\{-1,10\\}");
}

TEST(BlockMarker, OutOfRangeUseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockMarker marker(4 * kBs, kBs);
  EXPECT_DEATH(marker.SetMarkerForRange(Range(3 * kBs, kBs + 1)),
               "end_block < nr_blocks_: 4/4 Range\\{12288,4097\\} 16384");
  EXPECT_DEATH(marker.IsRangeMarked(Range(0, 5 * kBs)),
               "end_block < nr_blocks_");
  EXPECT_DEATH(marker.UnmarkSingleBlock(4),
               "block_no >= 0 && block_no < nr_blocks_");
  EXPECT_DEATH(marker.MarkSingleBlock(-1), "block_no >= 0");
}

// Marking, clearing whole blocks and the range tests against a plain
// array of flags, over random ranges that cross word boundaries.
TEST(BlockMarker, AgreesWithAPlainModel) {
  std::mt19937 random(1619);
  constexpr int64_t kBlocks = 200;
  for (int round = 0; round < 50; ++round) {
    BlockMarker marker(kBlocks * kBs, kBs);
    std::vector<bool> model(kBlocks, false);
    for (int step = 0; step < 40; ++step) {
      const int64_t first = random() % kBlocks;
      const int64_t count = 1 + random() % (kBlocks - first);
      const Range range = Blocks(first, count);
      switch (random() % 3) {
        case 0:
          marker.SetMarkerForRange(range);
          for (int64_t b = first; b < first + count; ++b) model[b] = true;
          break;
        case 1:
          marker.ClearMarkerForRange(range);
          for (int64_t b = first; b < first + count; ++b) model[b] = false;
          break;
        default: {
          bool all = true;
          for (int64_t b = first; b < first + count; ++b) all = all && model[b];
          ASSERT_EQ(marker.IsRangeMarked(range), all);
        }
      }
      bool all = true;
      for (int64_t b = 0; b < kBlocks; ++b) {
        ASSERT_EQ(marker.IsBlockMarked(static_cast<int32_t>(b)), model[b]) << b;
        all = all && model[b];
      }
      ASSERT_EQ(marker.AreAllBlocksMarked(), all);
    }
  }
}

}  // namespace
}  // namespace varnelo
