// Copyright the libvarnelo authors.

#include "io/transfer_join.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace transfer_join_test {
namespace {

// What the caller of a transfer of pieces hears: the results each piece
// reports, and whether (and after how many issued pieces) one throws.
TEST(TransferJoinTest, TheCallerHearsOnceWithTheSumOrTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<int64_t> results;  // reported by the issued pieces
    int throws_after;              // pieces issued before one throws; -1: none
    bool rethrown;
    std::optional<int64_t> called_back_with;
  };
  const Case cases[] = {
      {"all succeed", {100, 200}, -1, false, 300},
      {"no piece", {}, -1, false, 0},
      {"one fails", {100, -EAGAIN, -EIO}, -1, false, -EAGAIN},
      {"the first throws", {}, 0, true, std::nullopt},
      {"a later one throws", {100}, 1, false, -EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> calls;
    bool rethrown = false;
    {
      TransferJoin join([&calls](int64_t result) { calls.push_back(result); });
      std::vector<TransferJoin::Callback> issued;
      for (size_t i = 0; i < c.results.size(); ++i)
        issued.push_back(join.PieceCallback());
      if (c.throws_after >= 0) {
        join.PieceCallback();  // the piece whose call throws
        rethrown = join.Failed(std::runtime_error("refused"), "file");
      }
      for (size_t i = 0; i < c.results.size(); ++i) issued[i](c.results[i]);
      EXPECT_TRUE(calls.empty()) << "before the transfer let go of its join";
    }
    EXPECT_EQ(c.rethrown, rethrown);
    if (c.called_back_with) {
      ASSERT_EQ(1u, calls.size());
      EXPECT_EQ(*c.called_back_with, calls.front());
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// A synchronous transfer has no callback: every failure is rethrown.
TEST(TransferJoinTest, ASynchronousTransferRethrows) {
  TransferJoin join(nullptr);
  EXPECT_FALSE(join.asynchronous());
  EXPECT_FALSE(join.PieceCallback());
  EXPECT_TRUE(join.Failed(std::runtime_error("refused"), "file"));
}

}  // namespace
}  // namespace transfer_join_test
}  // namespace varnelo
