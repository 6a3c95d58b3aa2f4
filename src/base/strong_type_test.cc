// Copyright the libvarnelo authors.

#include "base/strong_type.h"

#include <sstream>
#include <type_traits>
#include <unordered_set>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

// Different tags never convert into each other or from plain integers.
static_assert(!std::is_convertible_v<file_id_t, global_ino_t>);
static_assert(!std::is_convertible_v<uint64_t, file_id_t>);
static_assert(!std::is_convertible_v<steady_ms_t, steady_ns_t>);
static_assert(!std::is_convertible_v<file_id_t, uint64_t>);

TEST(StrongTypeTest, ValuesAndComparisons) {
  EXPECT_EQ(0u, file_id_t().value());
  EXPECT_EQ(file_id_t(7), file_id_t(7));
  EXPECT_NE(file_id_t(7), file_id_t(8));
  EXPECT_LT(steady_ms_t(-1), steady_ms_t(0));
  EXPECT_GT(steady_ns_t(5), steady_ns_t(4));
}

TEST(StrongTypeTest, Arithmetic) {
  steady_ms_t deadline = steady_ms_t(1000) + steady_ms_t(250);
  EXPECT_EQ(1250, deadline.value());
  deadline -= steady_ms_t(50);
  EXPECT_EQ(steady_ms_t(1200), deadline);
  EXPECT_EQ(steady_ms_t(200), deadline - steady_ms_t(1000));
}

TEST(StrongTypeTest, PrintsTagAndValue) {
  std::ostringstream os;
  os << file_id_t(42) << " " << steady_ms_t(-5) << " " << global_ino_t(1);
  EXPECT_EQ("file_id_t{42} steady_ms_t{-5} global_ino_t{1}", os.str());
}

TEST(StrongTypeTest, Hashable) {
  std::unordered_set<file_id_t> ids = {file_id_t(1), file_id_t(2),
                                       file_id_t(1)};
  EXPECT_EQ(2u, ids.size());
}

}  // namespace
}  // namespace varnelo
