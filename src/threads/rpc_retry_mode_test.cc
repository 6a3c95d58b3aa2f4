// Copyright the libvarnelo authors.

#include "threads/rpc_retry_mode.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnelo {
namespace {

TEST(RpcRetryModeTest, NamesAndParsing) {
  struct Case {
    RpcRetryMode mode;
    const char* name;
  };
  const Case kNames[] = {{0, "undefined"},           {1, "forever"},
                         {2, "forever-unless-full"}, {3, "interactive"},
                         {4, "only-redirect"},       {5, "never"},
                         {6, "maintenance"},         {7, "unknown"}};
  for (const Case& c : kNames) {
    EXPECT_EQ(c.name, RpcRetryModeToString(c.mode)) << c.mode;
  }
  // The option word "never" selects the mode that still follows redirects;
  // mode 5 has no option word.
  const Case kWords[] = {
      {0, "undefined"},     {1, "forever"}, {2, "forever-unless-full"},
      {3, "interactive"},   {4, "never"},   {6, "maintenance"},
      {0, "only-redirect"}, {0, "Forever"}, {0, ""}};
  for (const Case& c : kWords) {
    EXPECT_EQ(c.mode, ParseRpcRetryMode(c.name)) << c.name;
  }
}

TEST(RpcRetryModeTest, FromProtoSkipsTheRefusingMode) {
  EXPECT_EQ(1, RpcRetryModeFromProto(1));
  EXPECT_EQ(2, RpcRetryModeFromProto(2));
  EXPECT_EQ(3, RpcRetryModeFromProto(3));
  EXPECT_EQ(4, RpcRetryModeFromProto(4));
  EXPECT_EQ(6, RpcRetryModeFromProto(5));
  EXPECT_EQ(0, RpcRetryModeFromProto(0));
  EXPECT_EQ(0, RpcRetryModeFromProto(9));
}

class EffectiveRetryModeTest : public ::testing::Test {
 protected:
  ~EffectiveRetryModeTest() override { SetDefaultRpcRetryMode(0); }
};

TEST_F(EffectiveRetryModeTest, ForcedThreadThenDefaultThenThreadThenForever) {
  struct Case {
    RpcRetryMode process_default;
    RpcRetryMode thread_mode;
    bool force;
    RpcRetryMode expected;
  };
  const Case kCases[] = {
      {0, 0, false, 1}, {0, 3, false, 3}, {5, 3, false, 5},
      {5, 3, true, 3},  {5, 0, true, 5},  {0, 4, true, 4},
  };
  for (const Case& c : kCases) {
    SetDefaultRpcRetryMode(c.process_default);
    ScopedRpcRetryMode scoped(c.thread_mode, c.force);
    EXPECT_EQ(c.expected, GetRpcRetryMode())
        << c.process_default << " " << c.thread_mode << " " << c.force;
  }
}

TEST_F(EffectiveRetryModeTest, ScopesNestAndRestoreAlsoOnExceptions) {
  EXPECT_EQ(1, GetRpcRetryMode());
  {
    ScopedRpcRetryMode outer(3, false);
    try {
      ScopedRpcRetryMode inner(4, true);
      EXPECT_EQ(4, GetRpcRetryMode());
      ScopedRpcRetryMode keep(0, true);  // 0 keeps the mode
      EXPECT_EQ(4, GetRpcRetryMode());
      keep.set_mode(2);
      EXPECT_EQ(2, GetRpcRetryMode());
      throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(3, GetRpcRetryMode());
    EXPECT_FALSE(GetThreadRpcRetryMode().force);
  }
  EXPECT_EQ(0, GetThreadRpcRetryMode().mode);
}

}  // namespace
}  // namespace varnelo
