// Copyright the libvarnelo authors.

#include "volume/iteration_cursor.h"

#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace {

TEST(IterationCursorTest, NetworkFormIsBigEndianIdThenCursor) {
  IterationCursor cursor(0x0102030405060708, "next");
  std::string network = ToNetworkIterationCursor(cursor);
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05\x06\x07\x08next", 12), network);
  IterationCursor back = FromNetworkIterationCursor(network);
  EXPECT_EQ(0x0102030405060708, back.directory_id());
  EXPECT_EQ("next", back.cursor());
}

TEST(IterationCursorTest, EmptyStandsForNoPosition) {
  EXPECT_EQ("", ToNetworkIterationCursor(IterationCursor(5, "")));
  IterationCursor none = FromNetworkIterationCursor("");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ("", none.cursor());
}

TEST(IterationCursorTest, CursorStartingWithNulSurvives) {
  std::string bytes("\0\x01", 2);
  IterationCursor back = FromNetworkIterationCursor(
      ToNetworkIterationCursor(IterationCursor(-2, bytes)));
  EXPECT_EQ(-2, back.directory_id());
  EXPECT_EQ(bytes, back.cursor());
}

// A service answer of 1 to 8 bytes holds no cursor: refused, never fatal.
TEST(IterationCursorTest, CursorNoLongerThanAFileIdIsRefused) {
  for (size_t length = 1; length <= IterationCursor::kFileIdSize; ++length) {
    EXPECT_THROW(FromNetworkIterationCursor(std::string(length, 'x')),
                 VarneloException)
        << length;
  }
}

}  // namespace
}  // namespace varnelo
