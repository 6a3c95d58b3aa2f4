// Copyright the libvarnelo authors.

#include "async_io/async_io_response_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async_io/async_context.h"
#include "tasks/thread_pool_executor.h"

namespace varnelo {
namespace {

struct Result {
  int calls = 0;
  int64_t total = 0;
};

std::function<void(int64_t)> Recorder(Result* result) {
  return [result](int64_t total) {
    ++result->calls;
    result->total = total;
  };
}

TEST(AsyncIoResponseCollectorTest, CompletesOnceWhateverTheOrder) {
  {  // announcement first
    Result result;
    auto* collector = AsyncIoResponseCollector::Create(Recorder(&result));
    collector->set_operations_in_flight(2);
    collector->OperationCompleted(100);
    EXPECT_EQ(0, result.calls);
    collector->OperationCompleted(50);
    EXPECT_EQ(1, result.calls);
    EXPECT_EQ(150, result.total);
  }
  {  // pieces first; an error value passes into the total unchanged
    Result result;
    auto* collector = AsyncIoResponseCollector::Create(Recorder(&result));
    auto piece = collector->GetPieceCallback();
    piece(4096);
    piece(-5);
    EXPECT_EQ(0, result.calls);
    collector->set_operations_in_flight(2);
    EXPECT_EQ(1, result.calls);
    EXPECT_EQ(4091, result.total);
  }
  {  // no pieces at all
    Result result;
    AsyncIoResponseCollector::Create(Recorder(&result))
        ->set_operations_in_flight(0);
    EXPECT_EQ(1, result.calls);
    EXPECT_EQ(0, result.total);
  }
  {  // pieces announced but never started are taken back
    Result result;
    auto* collector = AsyncIoResponseCollector::Create(Recorder(&result));
    collector->set_operations_in_flight(3);
    collector->OperationCompleted(10);
    collector->set_operations_in_flight(-2);
    EXPECT_EQ(1, result.calls);
    EXPECT_EQ(10, result.total);
  }
}

TEST(AsyncIoResponseCollectorThreadedTest, PiecesFromManyThreads) {
  constexpr int kPieces = 400;
  ThreadPoolExecutor pool("collector", 4);
  std::atomic<int> calls{0};
  std::atomic<int64_t> total{0};
  auto* collector = AsyncIoResponseCollector::Create([&](int64_t sum) {
    total = sum;
    ++calls;
  });
  for (int i = 0; i < kPieces; ++i) {
    auto piece = collector->GetPieceCallback();
    pool.Add("Test::Piece", [piece, i] { piece(i); });
  }
  collector->set_operations_in_flight(kPieces);  // may come last or not
  pool.WaitUntilIdle();
  EXPECT_EQ(1, calls);
  EXPECT_EQ(kPieces * (kPieces - 1) / 2, total);
}

TEST(AsyncContextTest, ScopedPerThread) {
  ThreadPoolExecutor pool("aio_1", 1);
  EXPECT_EQ(nullptr, GetCurrentAsyncContext());
  {
    ScopedAsyncContext scoped(&pool);
    EXPECT_EQ(&pool, GetCurrentAsyncContext());
    std::thread other([] { EXPECT_EQ(nullptr, GetCurrentAsyncContext()); });
    other.join();
  }
  EXPECT_EQ(nullptr, GetCurrentAsyncContext());
}

}  // namespace
}  // namespace varnelo
