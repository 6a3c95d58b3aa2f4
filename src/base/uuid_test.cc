// Copyright the libvarnelo authors.

#include "base/uuid.h"

#include <random>
#include <string>

#include "base/exceptions.h"
#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(UuidTest, ToText) {
  EXPECT_EQ("::MULTI-VOLUME::", ConvertUint128ToUuid({0, 1}));
  EXPECT_EQ("00000000-0000-0000-0000-000000000000",
            ConvertUint128ToUuid({0, 0}));
  EXPECT_EQ(
      "01234567-89ab-cdef-fedc-ba9876543210",
      ConvertUint128ToUuid({0x0123456789abcdefULL, 0xfedcba9876543210ULL}));
  EXPECT_EQ("00000000-0000-0001-0000-000000000002",
            ConvertUint128ToUuid({1, 2}));
}

TEST(UuidTest, FromText) {
  EXPECT_EQ((Uint128{0, 1}), ConvertUuidToUint128("::MULTI-VOLUME::"));
  EXPECT_EQ((Uint128{0x0123456789abcdefULL, 0xfedcba9876543210ULL}),
            ConvertUuidToUint128("01234567-89AB-cdef-FEDC-ba9876543210"));
  // The character at the fourth dash position is neither checked nor kept,
  // and reading a group stops at its first non-digit.
  EXPECT_EQ((Uint128{0x0123456789abcdefULL, 0}),
            ConvertUuidToUint128("01234567-89ab-cdefxzzzz-876543210abc"));
  // Characters after the 36th are ignored.
  EXPECT_EQ((Uint128{1, 2}), ConvertUuidToUint128(std::string(
                                 "00000000-0000-0001-0000-000000000002 tail")));
}

TEST(UuidTest, RoundTrip) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100; ++i) {
    const Uint128 value{rng(), rng()};
    const std::string text = ConvertUint128ToUuid(value);
    EXPECT_TRUE(IsUuid(text)) << text;
    EXPECT_EQ(value, ConvertUuidToUint128(text)) << text;
  }
  EXPECT_EQ((Uint128{0, 1}),
            ConvertUuidToUint128(ConvertUint128ToUuid({0, 1})));
}

TEST(UuidTest, IsUuid) {
  struct Case {
    std::string text;
    bool uuid;
  } cases[] = {
      {"01234567-89ab-cdef-fedc-ba9876543210", true},
      {"01234567-89AB-cdef-fedc-ba9876543210", false},
      {"01234567-89ab-cdef-fedc-ba9876543210 ", false},
      {" 01234567-89ab-cdef-fedc-ba9876543210", false},
      {"01234567-89ab-cdef-fedc-ba987654321", false},
      {"01234567089ab-cdef-fedc-ba9876543210", false},
      {"0123456g-89ab-cdef-fedc-ba9876543210", false},
      {"::MULTI-VOLUME::", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.uuid, IsUuid(c.text)) << c.text;
}

// Volume names and file ids reach the conversion from peers and users, so
// malformed text is an error for the caller, not the end of the process.
TEST(UuidTest, MalformedTextThrows) {
  struct Case {
    std::string text;
    std::string message;  // part of what() that names the fault
  } cases[] = {
      {"01234567x89ab-cdef-fedc-ba9876543210", "position 8"},
      {"01234567-89abxcdef-fedc-ba9876543210", "position 13"},
      {"01234567-89ab-cdef-fedcxba9876543210", "position 23"},
      {"01234567-89ab", "too short"},
      {"", "too short"},
      {"::MULTI-VOLUME:", "too short"},
      {"01234567-89ab-cdef-fedc-ba987654321", "too short"},
      // Control bytes of the text are escaped in the message.
      {"01234567-89ab\ncdef-fedc-ba9876543210", "01234567-89ab\\x0acdef"},
  };
  for (const Case& c : cases) {
    try {
      ConvertUuidToUint128(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const VarneloException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message))
          << e.what();
    }
  }
  // A text cut short by a NUL is too short even when the buffer is longer.
  EXPECT_THROW(
      ConvertUuidToUint128(std::string("01234567-89ab-cdef-fedc-ba98765\0"
                                       "43210",
                                       36)),
      VarneloException);
}

}  // namespace
}  // namespace varnelo
