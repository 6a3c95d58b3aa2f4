// Copyright the libvarnelo authors.

#include "base/crc32c.h"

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

uint32_t ReferenceCrc32c(const unsigned char* data, size_t len) {
  return test_support::ReferenceCrc(test_support::kCrc32cPolynomial, data, len);
}

struct KnownAnswer {
  const char* name;
  std::vector<unsigned char> data;
  uint32_t crc;
};

std::vector<unsigned char> Iota(int first, int step, int n) {
  std::vector<unsigned char> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<unsigned char>(first + i * step);
  return v;
}

// RFC 3720 appendix B.4, plus the common check value.
TEST(Crc32cTest, KnownAnswers) {
  const std::vector<KnownAnswer> cases = {
      {"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
      {"32 zeros", std::vector<unsigned char>(32, 0x00), 0x8A9136AA},
      {"32 ones", std::vector<unsigned char>(32, 0xFF), 0x62A8AB43},
      {"incrementing", Iota(0, 1, 32), 0x46DD794E},
      {"decrementing", Iota(31, -1, 32), 0x113FDB5C},
      {"iSCSI read PDU",
       {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       0xD9963A56},
  };
  for (const auto& c : cases) {
    const int len = static_cast<int>(c.data.size());
    EXPECT_EQ(c.crc, Crc32c(c.data.data(), len)) << c.name;
    EXPECT_EQ(c.crc, ~Crc32cIsal(c.data.data(), len, 0xFFFFFFFF)) << c.name;
    if (HasCrc32cAcceleration()) {
      EXPECT_EQ(c.crc, ~Crc32cAccelerated(c.data.data(), len, 0xFFFFFFFF))
          << c.name;
    }
  }
  EXPECT_EQ(0u, Crc32c("", 0));
  EXPECT_EQ(0u, Crc32c(nullptr, 0));
}

TEST(Crc32cTest, IsalDoesTheBulk) {
  EXPECT_EQ(&Crc32cIsal, GetCrc32cImplementation());
  EXPECT_EQ(&Crc32cIsal, SelectCrc32cImplementation());
}

// Block boundaries of the accelerated path: whole blocks, a block short of
// one byte, one byte past, and a final round that hands nothing to the tail.
TEST(Crc32cTest, AcceleratedMatchesIsalAroundBlockBoundaries) {
  if (!HasCrc32cAcceleration()) GTEST_SKIP() << "no SSE4.2/PCLMULQDQ";
  const std::vector<unsigned char> data = RandomBytes(5 * 4096 + 64, 1);
  for (int len : {4095, 4096, 4097, 8191, 8192, 3 * 4096, 5 * 4096 + 17}) {
    for (uint32_t seed : {0xFFFFFFFFu, 0u, 0x12345678u}) {
      EXPECT_EQ(Crc32cIsal(data.data(), len, seed),
                Crc32cAccelerated(data.data(), len, seed))
          << "len " << len << " register " << seed;
    }
  }
}

TEST(Crc32cTest, MatchesBytewiseReferenceOverRandomLengthsAndAlignments) {
  const std::vector<unsigned char> data = RandomBytes(3 * 4096 + 256, 2);
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    const size_t offset = rng() % 64;
    const size_t len = rng() % (data.size() - offset);
    const uint32_t expected = ReferenceCrc32c(data.data() + offset, len);
    const int ilen = static_cast<int>(len);
    ASSERT_EQ(expected, Crc32c(data.data() + offset, ilen))
        << "offset " << offset << " len " << len;
    ASSERT_EQ(expected, ~Crc32cIsal(data.data() + offset, ilen, 0xFFFFFFFF));
    if (HasCrc32cAcceleration()) {
      ASSERT_EQ(expected,
                ~Crc32cAccelerated(data.data() + offset, ilen, 0xFFFFFFFF))
          << "offset " << offset << " len " << len;
    }
  }
}

TEST(Crc32cTest, ExtendContinuesAFinishedCrc) {
  const std::vector<unsigned char> data = RandomBytes(9000, 4);
  for (int split : {0, 1, 100, 4096, 5000, 9000}) {
    const uint32_t head = Crc32c(data.data(), split);
    EXPECT_EQ(Crc32c(data.data(), 9000),
              Crc32cExtend(head, data.data() + split, 9000 - split))
        << "split " << split;
  }
  EXPECT_EQ(Crc32c(data.data(), 10),
            Crc32cExtend(Crc32c(data.data(), 10), data.data() + 10, 0));
}

TEST(Crc32cTest, ZeroPaddingEqualsAppendedZeros) {
  const std::vector<unsigned char> data = RandomBytes(700, 5);
  for (int pad : {-5, 0, 1, 1023, 1024, 1500, 2048, 5000}) {
    std::vector<unsigned char> padded(data);
    padded.resize(data.size() + (pad > 0 ? pad : 0), 0);
    EXPECT_EQ(Crc32c(padded.data(), static_cast<int>(padded.size())),
              Crc32cWithZeroPadding(data.data(), 700, pad))
        << "pad " << pad;
  }
}

// A length taken from a peer's message or a file may be negative: the
// caller gets an error instead of a checksum or the end of the process.
TEST(Crc32cTest, NegativeLengthThrows) {
  const unsigned char data[16] = {1, 2, 3};
  for (int32_t len : {-1, -4096, std::numeric_limits<int32_t>::min()}) {
    EXPECT_THROW(Crc32c(data, len), VarneloException) << len;
    EXPECT_THROW(Crc32cExtend(0x12345678, data, len), VarneloException) << len;
    EXPECT_THROW(Crc32cWithZeroPadding(data, len, 8), VarneloException) << len;
  }
}

}  // namespace
}  // namespace varnelo
