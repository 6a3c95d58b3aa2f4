// Copyright the libvarnelo authors.

#include "libvarnelo/exported_call.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "threads/operation_context.h"
#include "varnelo/varnelo.h"

namespace varnelo {
namespace exported_call_test {
namespace {

TEST(ExportedCallTest, InstallsTheCallersContextForTheCallOnly) {
  ASSERT_EQ(nullptr, OperationContext::Current());
  {
    ExportedCall call("int f()", ExportedCall::kWithOperationContext);
    OperationContext* context = OperationContext::Current();
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(::getpid(), context->pid());
    EXPECT_EQ(0, call.CheckNotNested());
  }
  EXPECT_EQ(nullptr, OperationContext::Current());
  {
    ExportedCall call("int g()", ExportedCall::kWithoutOperationContext);
    EXPECT_EQ(nullptr, OperationContext::Current());
  }
}

TEST(ExportedCallTest, ACallInsideAnotherIsRefusedNotFatal) {
  struct stat st;
  {
    ExportedCall outer("int f()", ExportedCall::kWithOperationContext);
    OperationContext* context = OperationContext::Current();
    errno = 0;
    EXPECT_EQ(-1, varnelo_getattr("/v/f", &st));
    EXPECT_EQ(EDEADLK, errno);
    EXPECT_EQ(-1, varnelo_aio_setup(1));
    EXPECT_EQ(EDEADLK, errno);
    EXPECT_EQ(-EDEADLK, varnelo_destroy_adapter());
    // The outer call's context is still in place.
    EXPECT_EQ(context, OperationContext::Current());
  }
  errno = 0;
  EXPECT_EQ(-1, varnelo_getattr("/v/f", &st));
  EXPECT_EQ(ENOTCONN, errno);
  EXPECT_EQ(0, varnelo_destroy_adapter());
}

}  // namespace
}  // namespace exported_call_test
}  // namespace varnelo
