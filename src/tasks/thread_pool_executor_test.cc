// Copyright the libvarnelo authors.

#include "tasks/thread_pool_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "tasks/submit_task.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_name.h"

namespace varnelo {
namespace {

TEST(ThreadPoolExecutorTest, OneThreadRunsTasksInArrivalOrder) {
  ThreadPoolExecutor pool("fifo", 1);
  Mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    pool.Add("Test::Append", [&, i] {
      MutexLock lock(&mutex);
      order.push_back(i);
    });
  }
  pool.WaitUntilIdle();
  MutexLock lock(&mutex);
  ASSERT_EQ(50u, order.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(ThreadPoolExecutorTest, ThreadNamesAreCutToTheKernelLimit) {
  EXPECT_EQ("V-tp-default3", MakeThreadName("V-tp-", "default", "3"));
  EXPECT_EQ("V-tp-async_rp12",
            MakeThreadName("V-tp-", "async_rpc_callback", "12"));
  ThreadPoolExecutor pool("encode_and_writeback", 2);
  Mutex mutex;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    pool.Add("Test::Name", [&] {
      MutexLock lock(&mutex);
      names.insert(GetThreadName());
    });
  }
  pool.WaitUntilIdle();
  MutexLock lock(&mutex);
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), kMaxThreadNameLen - 1);
    EXPECT_TRUE(name == "V-tp-encode_an0" || name == "V-tp-encode_an1") << name;
  }
}

TEST(ThreadPoolExecutorTest, ConstructionAndShutdown) {
  EXPECT_THROW(ThreadPoolExecutor("negative", -1), VarneloException);
  std::atomic<int> ran{0};
  {
    // Not started: the queued tasks still run when the pool goes.
    ThreadPoolExecutor pool("late", 2, 0, nullptr, false);
    for (int i = 0; i < 5; ++i) pool.Add("Test::Count", [&ran] { ++ran; });
    EXPECT_EQ(5, pool.GetStatus().queued);
  }
  EXPECT_EQ(5, ran);
  ThreadPoolExecutor idle("idle", 0);  // a pool without workers is allowed
  EXPECT_EQ(0, idle.GetStatus().thread_count);
}

TEST(ThreadPoolExecutorTest, StatusesListLivePools) {
  auto has_pool = [](const std::string& name) {
    for (const auto& status : GetThreadPoolStatuses()) {
      if (status.name == name) return true;
    }
    return false;
  };
  {
    ThreadPoolExecutor pool("listed", 3);
    pool.Add("Test::Nothing", [] {});
    pool.WaitUntilIdle();
    EXPECT_TRUE(has_pool("listed"));
    EXPECT_EQ(1, pool.GetStatus().completed);
  }
  EXPECT_FALSE(has_pool("listed"));
  EXPECT_EQ(GetStaticThreadPool("static_test", 2),
            GetStaticThreadPool("static_test", 5));
  EXPECT_EQ(GetDefaultExecutor(), GetDefaultThreadPool());
  EXPECT_EQ("default", GetDefaultThreadPool()->name());
}

TEST(ThreadPoolExecutorDeathTest, EscapingExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("dying", 1);
        pool.Add("Test::Throw", [] { throw VarneloException("boom"); });
        pool.WaitUntilIdle();
      },
      "Caught unhandled exception from task Test::Throw: boom");
}

TEST(SubmitTaskThreadedTest, TaskRunsWithTheSubmittersRetryMode) {
  ThreadPoolExecutor pool("submit", 2);
  std::atomic<int> seen_mode{-1};
  std::atomic<bool> seen_force{false};
  {
    ScopedRpcRetryMode scoped(kRpcRetryModeOnlyRedirect, true);
    SubmitTask("Test::Mode", &pool, [&] {
      seen_mode = GetRpcRetryMode();
      seen_force = GetThreadRpcRetryMode().force;
    });
  }
  pool.WaitUntilIdle();
  EXPECT_EQ(kRpcRetryModeOnlyRedirect, seen_mode);
  EXPECT_TRUE(seen_force);
  // The pool thread's own mode is back to unset for the next task.
  SubmitTask("Test::Mode", &pool,
             [&] { seen_mode = GetThreadRpcRetryMode().mode; });
  pool.WaitUntilIdle();
  EXPECT_EQ(kRpcRetryModeUndefined, seen_mode);
}

}  // namespace
}  // namespace varnelo
