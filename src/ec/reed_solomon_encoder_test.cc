// Copyright the libvarnelo authors.

#include "ec/reed_solomon_encoder.h"

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "net/memory_bandwidth_monitor.h"

namespace varnelo {
namespace {

// Schoolbook arithmetic in GF(2^8) with the polynomial x^8+x^4+x^3+x^2+1
// (0x11d), independent of the library's tables.
uint8_t RefMul(uint8_t a, uint8_t b) {
  unsigned product = 0;
  unsigned x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(product);
}

uint8_t RefInv(uint8_t a) {
  for (unsigned b = 1; b < 256; ++b) {
    if (RefMul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
  }
  ADD_FAILURE() << "no inverse of " << static_cast<int>(a);
  return 0;
}

// The k data blocks and m parity blocks of one block row.
struct BlockRow {
  BlockRow(int k, int m, int length, uint32_t seed)
      : blocks(k + m, std::vector<uint8_t>(length)) {
    std::mt19937 random(seed);
    for (int b = 0; b < k; ++b) {
      for (auto& byte : blocks[b]) byte = static_cast<uint8_t>(random());
    }
    for (int b = 0; b < k + m; ++b) {
      (b < k ? data : parity).push_back(blocks[b].data());
    }
  }
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t*> data;
  std::vector<uint8_t*> parity;
};

TEST(ReedSolomonEncoderTest, TwoPlusOneParityOfUnitBlocksIsTheCauchyRow) {
  // Data block 0 holds {1, 0} and block 1 {0, 1}: parity byte j is then the
  // generator's coefficient of block j, 1/(2 xor j) in GF(2^8).
  ReedSolomonEncoder encoder(2, 1, 2);
  uint8_t d0[] = {0x01, 0x00};
  uint8_t d1[] = {0x00, 0x01};
  uint8_t p0[] = {0xaa, 0xaa};
  uint8_t* data[] = {d0, d1};
  uint8_t* parity[] = {p0};
  encoder.Encode(data, parity);
  EXPECT_EQ(p0[0], 0x8e);
  EXPECT_EQ(p0[1], 0xf4);
}

TEST(ReedSolomonEncoderTest, ParityMatchesAnIndependentCauchyProduct) {
  for (const auto& [k, m] : std::vector<std::pair<int, int>>{
           {2, 1}, {3, 2}, {4, 2}, {6, 3}, {8, 4}, {10, 6}}) {
    SCOPED_TRACE(testing::Message() << k << "+" << m);
    const int length = 77;
    BlockRow row(k, m, length, 1000 + k * 10 + m);
    ReedSolomonEncoder encoder(k, m, length);
    encoder.Encode(row.data.data(), row.parity.data());
    for (int p = 0; p < m; ++p) {
      const int i = k + p;
      for (int j = 0; j < k; ++j) {
        ASSERT_EQ(encoder.EncodingMatrixRow(i)[j],
                  RefInv(static_cast<uint8_t>(i ^ j)));
        ASSERT_EQ(encoder.EncodingMatrixRow(j)[j], 1);
      }
      for (int byte = 0; byte < length; ++byte) {
        uint8_t expected = 0;
        for (int j = 0; j < k; ++j) {
          expected ^=
              RefMul(RefInv(static_cast<uint8_t>(i ^ j)), row.blocks[j][byte]);
        }
        ASSERT_EQ(row.blocks[i][byte], expected)
            << "parity " << p << " byte " << byte;
      }
    }
  }
}

// Calls `visit` with every ascending list of at most `max_size` numbers
// below `n`.
template <typename Visit>
void ForEachErasurePattern(int n, int max_size, std::vector<int>* pattern,
                           int first, Visit visit) {
  visit(*pattern);
  if (static_cast<int>(pattern->size()) == max_size) return;
  for (int b = first; b < n; ++b) {
    pattern->push_back(b);
    ForEachErasurePattern(n, max_size, pattern, b + 1, visit);
    pattern->pop_back();
  }
}

TEST(ReedSolomonEncoderTest, EveryPatternOfUpToMErasuresIsRestored) {
  for (const auto& shape :
       std::vector<std::pair<int, int>>{{2, 1}, {4, 2}, {6, 3}, {8, 4}}) {
    // Plain variables rather than a structured binding: the lambda below
    // captures them, which clang-14 refuses for bindings.
    const int k = shape.first;
    const int m = shape.second;
    for (const int length : {1, 31, 33, 4097}) {
      SCOPED_TRACE(testing::Message() << k << "+" << m << " length " << length);
      BlockRow row(k, m, length, k * 7919 + length);
      ReedSolomonEncoder encoder(k, m, length);
      encoder.Encode(row.data.data(), row.parity.data());
      const std::vector<std::vector<uint8_t>> original = row.blocks;
      int patterns = 0;
      std::vector<int> pattern;
      ForEachErasurePattern(
          k + m, m, &pattern, 0, [&](const std::vector<int>& erased) {
            ++patterns;
            for (const int b : erased)
              std::fill(row.blocks[b].begin(), row.blocks[b].end(), 0x5a);
            ASSERT_TRUE(
                encoder.Repair(erased, row.data.data(), row.parity.data()));
            for (int b = 0; b < k + m; ++b) {
              ASSERT_EQ(row.blocks[b], original[b])
                  << "block " << b << " after erasing "
                  << testing::PrintToString(erased);
            }
          });
      EXPECT_GT(patterns, k + m);  // the walk reached the deeper patterns
    }
  }
}

// Patterns of the same size that come back in turn, each over a fresh row:
// a decoding kept for one pattern must never serve another.
TEST(ReedSolomonEncoderTest, PatternsMetAgainDecodeWithTheirOwnTables) {
  const int k = 8, m = 3, length = 4096;
  ReedSolomonEncoder encoder(k, m, length);
  const std::vector<std::vector<int>> patterns = {
      {0, 5, 9}, {1, 5, 9}, {0, 5, 10}, {8, 9, 10}, {0, 1, 2}, {2}, {9}};
  for (int round = 0; round < 3; ++round) {
    for (size_t p = 0; p < patterns.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "round " << round << " pattern "
                                      << testing::PrintToString(patterns[p]));
      BlockRow row(k, m, length, round * 100 + p);
      encoder.Encode(row.data.data(), row.parity.data());
      const auto original = row.blocks;
      for (const int b : patterns[p]) row.blocks[b].assign(length, 0xa5);
      ASSERT_TRUE(
          encoder.Repair(patterns[p], row.data.data(), row.parity.data()));
      EXPECT_EQ(row.blocks, original);
    }
  }
}

TEST(ReedSolomonEncoderTest, ParityOnlyErasuresAreRecomputedFromData) {
  BlockRow row(4, 2, 100, 5);
  ReedSolomonEncoder encoder(4, 2, 100);
  encoder.Encode(row.data.data(), row.parity.data());
  const auto original = row.blocks;
  row.blocks[4].assign(100, 0);
  row.blocks[5].assign(100, 0);
  ASSERT_TRUE(encoder.Repair({4, 5}, row.data.data(), row.parity.data()));
  EXPECT_EQ(row.blocks, original);
}

TEST(ReedSolomonEncoderTest, UnrepairableListsFailAndWriteNothing) {
  BlockRow row(4, 2, 64, 9);
  ReedSolomonEncoder encoder(4, 2, 64);
  encoder.Encode(row.data.data(), row.parity.data());
  const auto original = row.blocks;
  const std::vector<std::vector<int>> bad_lists = {
      {0, 1, 2},     // more than m
      {0, 2, 4, 5},  // more than m
      {3, 1},        // not ascending
      {2, 2},        // twice
      {-1},          // below 0
      {6},           // past the last parity block
      {1, 1000000},  // far out of range
  };
  for (const auto& list : bad_lists) {
    EXPECT_FALSE(encoder.Repair(list, row.data.data(), row.parity.data()))
        << testing::PrintToString(list);
    EXPECT_EQ(row.blocks, original) << testing::PrintToString(list);
  }
  EXPECT_TRUE(encoder.Repair({}, row.data.data(), row.parity.data()));
  EXPECT_EQ(row.blocks, original);
}

TEST(ReedSolomonEncoderTest,
     UnsupportedGeometryThrowsInsteadOfEndingTheProcess) {
  for (const auto& [k, m, length] :
       std::vector<std::tuple<int, int, int>>{{0, 1, 16},
                                              {-3, 2, 16},
                                              {4, -1, 16},
                                              {200, 57, 16},
                                              {257, 0, 16},
                                              {4, 2, -1},
                                              {2147483647, 2, 16}}) {
    EXPECT_THROW(ReedSolomonEncoder(k, m, length), VarneloException)
        << k << "+" << m << " length " << length;
  }
}

TEST(ReedSolomonEncoderTest, LargestCodeEncodesAndRepairs) {
  const int k = 200;
  const int m = 56;
  BlockRow row(k, m, 33, 77);
  ReedSolomonEncoder encoder(k, m, 33);
  encoder.Encode(row.data.data(), row.parity.data());
  const auto original = row.blocks;
  std::vector<int> erased;
  for (int b = 0; b < k + m; b += 5) erased.push_back(b);  // 52 blocks
  for (const int b : erased) row.blocks[b].assign(33, 0);
  ASSERT_TRUE(encoder.Repair(erased, row.data.data(), row.parity.data()));
  EXPECT_EQ(row.blocks, original);
}

TEST(ReedSolomonEncoderTest, WithoutParityEncodeWritesNothing) {
  BlockRow row(3, 0, 8, 1);
  ReedSolomonEncoder encoder(3, 0, 8);
  encoder.Encode(row.data.data(), row.parity.data());
  EXPECT_TRUE(encoder.Repair({}, row.data.data(), row.parity.data()));
  EXPECT_FALSE(encoder.Repair({0}, row.data.data(), row.parity.data()));
}

TEST(ReedSolomonEncoderTest, EncodeCountsItsMemoryTraffic) {
  BlockRow row(4, 2, 4096, 3);
  ReedSolomonEncoder encoder(4, 2, 4096);
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  const uint64_t written = monitor->written_bytes();
  const uint64_t read = monitor->read_bytes();
  encoder.Encode(row.data.data(), row.parity.data());
  EXPECT_EQ(monitor->written_bytes() - written, 16384u);
  EXPECT_EQ(monitor->read_bytes() - read, 8192u);
}

TEST(ReedSolomonEncoderThreadedTest, OneEncoderServesSeveralThreads) {
  const int k = 6, m = 3, length = 1000;
  ReedSolomonEncoder encoder(k, m, length);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        BlockRow row(k, m, length, t * 1000 + round);
        encoder.Encode(row.data.data(), row.parity.data());
        const auto original = row.blocks;
        const std::vector<int> erased = {round % k, k + (round % m)};
        for (const int b : erased) row.blocks[b].assign(length, 0);
        if (!encoder.Repair(erased, row.data.data(), row.parity.data()) ||
            row.blocks != original) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, testing::Each(0));
}

}  // namespace
}  // namespace varnelo
