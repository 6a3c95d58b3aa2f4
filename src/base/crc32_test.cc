// Copyright the libvarnelo authors.

#include "base/crc32.h"

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/crc_reference_for_testing.h"
#include "base/exceptions.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

using test_support::RandomBytes;

uint32_t ReferenceCrc32(const unsigned char* data, size_t len) {
  return test_support::ReferenceCrc(test_support::kCrc32Polynomial, data, len);
}

TEST(Crc32Test, KnownAnswers) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  // The check value of the IEEE polynomial, and values any zlib gives.
  const std::vector<Case> cases = {
      {"", 0},
      {"123456789", 0xCBF43926},
      {"a", 0xE8B7BE43},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(32, '\0'), 0x190A55AD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.crc, Crc32(c.data.data(), static_cast<int>(c.data.size())))
        << c.data;
  }
}

// Lengths around the folding widths and the copy pieces, at odd alignments.
TEST(Crc32Test, MatchesBytewiseReferenceOverLengthsAndAlignments) {
  const std::vector<unsigned char> data = RandomBytes(9000, 6);
  std::vector<int> lengths = {1,   15,  16,  17,  255,  256,  319,  320,
                              321, 383, 384, 385, 4095, 4096, 4097, 8191};
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i)
    lengths.push_back(static_cast<int>(rng() % 8900));
  for (int len : lengths) {
    for (int offset : {0, 1, 3, 7}) {
      const unsigned char* p = data.data() + offset;
      const uint32_t expected = ReferenceCrc32(p, len);
      ASSERT_EQ(expected, Crc32(p, len)) << "len " << len << " off " << offset;
      std::vector<unsigned char> copy(len + 2, 0xAB);
      ASSERT_EQ(expected, Crc32AndCopy(copy.data() + 1, p, len));
      ASSERT_EQ(0, std::memcmp(copy.data() + 1, p, len)) << "len " << len;
      // The copy stays inside its destination.
      ASSERT_EQ(0xAB, copy.front());
      ASSERT_EQ(0xAB, copy.back());
    }
  }
}

TEST(Crc32Test, ZeroPaddingEqualsAppendedZeros) {
  const std::vector<unsigned char> data = RandomBytes(333, 8);
  for (int pad : {-1, 0, 1, 64, 1024, 1500, 4096}) {
    std::vector<unsigned char> padded(data);
    padded.resize(data.size() + (pad > 0 ? pad : 0), 0);
    EXPECT_EQ(Crc32(padded.data(), static_cast<int>(padded.size())),
              Crc32WithZeroPadding(data.data(), 333, pad))
        << "pad " << pad;
  }
}

// A length taken from a peer's message or a file may be negative: the
// caller gets an error instead of a checksum or the end of the process.
TEST(Crc32Test, NegativeLengthThrows) {
  unsigned char source[16] = {1, 2, 3};
  unsigned char destination[16] = {};
  for (int32_t len : {-1, -16, std::numeric_limits<int32_t>::min()}) {
    EXPECT_THROW(Crc32(source, len), VarneloException) << len;
    EXPECT_THROW(Crc32WithZeroPadding(source, len, 8), VarneloException) << len;
    EXPECT_THROW(Crc32AndCopy(destination, source, len), VarneloException)
        << len;
    EXPECT_EQ(0, destination[0]) << "copied despite length " << len;
  }
}

}  // namespace
}  // namespace varnelo
