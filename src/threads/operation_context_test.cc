// Copyright the libvarnelo authors.

#include "threads/operation_context.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace varnelo {
namespace {

TEST(OperationContextTest, NewContextHoldsTheUnsetValues) {
  OperationContext context;
  EXPECT_EQ(0xFFFFFFFFu, context.uid());
  EXPECT_EQ(0xFFFFFFFFu, context.gid());
  EXPECT_EQ(INT_MAX, context.pid());
  EXPECT_EQ(nullptr, context.process_name());
  EXPECT_LT(context.umask(), 0);
  EXPECT_EQ("", context.user_name());
  EXPECT_FALSE(context.IsImpersonating());
  EXPECT_FALSE(context.IsInterrupted());
  std::vector<gid_t> groups{7};
  context.GetGroups(&groups);
  EXPECT_TRUE(groups.empty());
}

TEST(OperationContextTest, CloneCopiesEverything) {
  OperationContext context;
  context.SetCaller(1000, 100, 42, "dd", 022);
  context.SetImpersonation("alice", "staff");
  context.set_tenant_domain("tenant");
  context.SetInterrupted(true);
  std::unique_ptr<OperationContext> copy = context.Clone();
  EXPECT_EQ(1000u, copy->uid());
  EXPECT_EQ(100u, copy->gid());
  EXPECT_EQ(42, copy->pid());
  EXPECT_STREQ("dd", copy->process_name());
  EXPECT_EQ(022, copy->umask());
  EXPECT_TRUE(copy->IsImpersonating());
  EXPECT_EQ("alice", copy->user_name());
  EXPECT_EQ("staff", copy->impersonated_group());
  EXPECT_EQ("tenant", copy->tenant_domain());
  EXPECT_TRUE(copy->IsInterrupted());
}

TEST(OperationContextTest, CurrentContextIsPerThreadAndScoped) {
  EXPECT_EQ(nullptr, OperationContext::Current());
  EXPECT_FALSE(IsCurrentOperationInterrupted());
  OperationContext outer_context;
  OperationContext inner_context;
  bool cancelled = false;
  inner_context.SetInterruptionCallback([&cancelled] { return cancelled; });
  {
    ScopedOperationContext outer(&outer_context);
    {
      ScopedOperationContext inner(&inner_context);
      EXPECT_EQ(&inner_context, OperationContext::Current());
      EXPECT_FALSE(IsCurrentOperationInterrupted());
      cancelled = true;
      EXPECT_TRUE(IsCurrentOperationInterrupted());
      std::thread other(
          [] { EXPECT_EQ(nullptr, OperationContext::Current()); });
      other.join();
    }
    EXPECT_EQ(&outer_context, OperationContext::Current());
  }
  EXPECT_EQ(nullptr, OperationContext::Current());
}

TEST(OperationContextDeathTest, SecondSetCurrentEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OperationContext first;
        OperationContext second;
        OperationContext::SetCurrent(&first);
        OperationContext::SetCurrent(&second);
      },
      "operation_context_ == nullptr");
}

}  // namespace
}  // namespace varnelo
