// Copyright the libvarnelo authors.

#include "tasks/task_group.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "base/error_response_exception.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "tasks/thread_pool_executor.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

class TaskGroupTest : public ::testing::Test {
 protected:
  ThreadPoolExecutor pool_{"taskgroup", 4};
};

TEST_F(TaskGroupTest, TasksRunUnderTheGroupsContextAndTheAddersMode) {
  OperationContext context;
  context.SetCaller(1234, 5, 99, "app", 022);
  std::atomic<int> matched{0};
  TaskGroup group(&pool_, &context);
  {
    ScopedRpcRetryMode scoped(kRpcRetryModeInteractive, false);
    for (int i = 0; i < 8; ++i) {
      group.Add("Test::Check", [&] {
        OperationContext* current = OperationContext::Current();
        if (current == &context && current->uid() == 1234 &&
            GetRpcRetryMode() == kRpcRetryModeInteractive) {
          ++matched;
        }
      });
    }
  }
  group.Join();
  EXPECT_EQ(8, matched);
  EXPECT_EQ(0, group.tasks_running());
}

TEST_F(TaskGroupTest, JoinAndRethrowKeepsTheFailuresKind) {
  {
    TaskGroupWithException group(&pool_);
    group.Add("Test::Ok", [] {});
    group.Add("Test::Fail", [] { throw PosixErrorException(EIO, "io"); });
    try {
      group.JoinAndRethrow();
      FAIL() << "nothing thrown";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(EIO, e.posix_errno());
      EXPECT_STREQ("io", e.what());
    }
  }
  {
    TaskGroupWithException group(&pool_);
    group.Add("Test::Fail", [] {
      throw ErrorResponseException(static_cast<pbrpc::ErrorType>(3),
                                   "redirect");
    });
    EXPECT_THROW(group.JoinAndRethrow(), ErrorResponseException);
  }
  {
    TaskGroupWithException group(&pool_);
    group.Add("Test::Fail", [] { throw std::logic_error("plain"); });
    EXPECT_THROW(group.JoinAndRethrow(), std::logic_error);
  }
  {
    TaskGroupWithException group(&pool_);
    group.Add("Test::Ok", [] {});
    EXPECT_NO_THROW(group.JoinAndRethrow());
  }
}

TEST_F(TaskGroupTest, JoinedGroupIsNotReusable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskGroup group(&pool_);
        group.Join();
        group.Add("Test::Late", [] {});
      },
      "TaskGroup is not reusable");
}

// Many groups fan out at once over one small pool; some tasks fail. Each
// group must see all of its tasks and exactly one of its failures, and a
// group that goes out of scope without a join waits for its tasks.
TEST_F(TaskGroupTest, ConcurrentGroupsCountExactlyAndRecordOneFailure) {
  constexpr int kGroups = 6;
  constexpr int kTasks = 200;
  std::vector<std::thread> adders;
  std::atomic<int> failures_seen{0};
  for (int g = 0; g < kGroups; ++g) {
    adders.emplace_back([&, g] {
      std::atomic<int> ran{0};
      TaskGroupWithException group(&pool_);
      for (int t = 0; t < kTasks; ++t) {
        group.Add("Test::Work", [&ran, t, g] {
          ++ran;
          if (g % 2 == 0 && t % 50 == 0) {
            throw PosixErrorException(EAGAIN, std::to_string(t));
          }
        });
      }
      try {
        group.JoinAndRethrow();
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EAGAIN, e.posix_errno());
        ++failures_seen;
      }
      EXPECT_EQ(kTasks, ran.load());
    });
  }
  for (auto& adder : adders) adder.join();
  EXPECT_EQ(kGroups / 2, failures_seen);

  std::atomic<int> ran{0};
  {
    TaskGroup unjoined(&pool_);
    for (int t = 0; t < 20; ++t) unjoined.Add("Test::Late", [&ran] { ++ran; });
  }
  EXPECT_EQ(20, ran);
}

}  // namespace
}  // namespace varnelo
