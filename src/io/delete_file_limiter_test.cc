// Copyright the libvarnelo authors.

#include "io/delete_file_limiter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/scoped_tunable_for_testing.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace delete_file_limiter_test {
namespace {

using cluster::Reply;
using std::chrono::milliseconds;
using test_support::ScopedTunable;

constexpr uint32_t kStorageInterface = 30004;
constexpr uint32_t kDeleteFile = 4;

int64_t CounterValue(const std::string& path) {
  MetricRegistry::ReadScope scope;
  std::map<std::string, Metric*> metrics = MetricRegistry::Get()->Snapshot();
  auto it = metrics.find(path);
  auto* counter =
      it == metrics.end() ? nullptr : dynamic_cast<CounterMetric*>(it->second);
  return counter == nullptr ? -1 : counter->Get();
}

// Polls `condition` until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class DeleteFileLimiterTest : public testing::Test {
 protected:
  void SetUp() override {
    peer_.Register<osd::StorageServiceRequest>(
        kStorageInterface, kDeleteFile,
        [this](const osd::StorageServiceRequest& request,
               const cluster::Call&) {
          MutexLock lock(&mutex_);
          deleted_.insert(request.storage_file_id());
          return Reply::Success(osd::StorageServiceResponse());
        });
    peer_.Start();
    RPCOptions options;
    options.max_attempts = 1;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    factory_ = RpcChannelFactory::CreateDirectOnlyClient(
        {5, 600}, options, std::make_shared<rpc::SSLOptions>());
    factory_->Start();
  }
  void TearDown() override {
    factory_->Stop();
    peer_.Stop();
  }

  void Enqueue(DeleteFileLimiter* limiter, const std::string& storage_file_id) {
    std::unique_ptr<osd::StorageService> stub(new osd::StorageService(
        factory_
            ->CreateChannel(
                {"direct:127.0.0.1:" + std::to_string(peer_.tcp_port())})
            .release()));
    auto request = std::make_unique<osd::StorageServiceRequest>();
    request->set_storage_file_id(storage_file_id);
    limiter->Enqueue(std::move(stub), std::move(request), 0);
  }

  std::set<std::string> deleted() {
    MutexLock lock(&mutex_);
    return deleted_;
  }

  ScopedGlobalBufferPool pool_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  std::unique_ptr<RpcChannelFactory> factory_;
  Mutex mutex_;
  std::set<std::string> deleted_ GUARDED_BY(mutex_);
};

// With 2 in flight and 3 queued at most: the first delete goes out at
// once, the next three wait behind it, the producer of the fifth blocks;
// when the first completes the freed slots take queued deletes and the
// blocked producer gets in. Deletes the data service never answers fail,
// are counted, and still let the next ones go.
TEST_F(DeleteFileLimiterTest, BoundsInFlightAndBacklogThreaded) {
  ScopedTunable concurrency("delete_concurrency_limit", "2");
  ScopedTunable backlog("delete_backlog_limit", "3");
  // The first delete is answered late; the next ones that arrive while it
  // is in flight fail, later still.
  peer_.Script(kStorageInterface, kDeleteFile,
               {Reply::Pass().WithDelay(milliseconds(2000))});
  peer_.SetStandingReply(
      kStorageInterface, kDeleteFile,
      Reply::Error(pbrpc::ERRNO, "device gone", pbrpc::POSIX_ERROR_EIO)
          .WithDelay(milliseconds(3000)));
  const int64_t failed_before = CounterValue("/client/file/deletes_failed");
  {
    DeleteFileLimiter limiter;
    Enqueue(&limiter, "f#0,0");
    EXPECT_EQ(limiter.in_flight(), 1);
    for (int i = 1; i <= 3; ++i) Enqueue(&limiter, "f#0," + std::to_string(i));
    // Deletes are in flight: the new ones wait, none is sent at once.
    EXPECT_EQ(limiter.in_flight(), 1);
    EXPECT_EQ(limiter.pending(), 4);
    std::atomic<bool> fifth_queued{false};
    std::thread producer([&] {
      Enqueue(&limiter, "f#0,4");
      fifth_queued = true;
    });
    // The answer to the first frees its slot: two go out, the producer
    // gets a place in the backlog.
    ASSERT_TRUE(Eventually([&] { return fifth_queued.load(); }));
    EXPECT_TRUE(deleted().count("f#0,0"));
    // The first delete's completion sends the next ones before it counts
    // itself out.
    ASSERT_TRUE(Eventually(
        [&] { return limiter.in_flight() == 2 && limiter.pending() == 4; }));
    producer.join();
    // The two sent now fail; the ones queued behind them are answered.
    ASSERT_TRUE(Eventually([&] {
      return peer_.requests_for(kStorageInterface, kDeleteFile) >= 3;
    }));
    peer_.SetStandingReply(kStorageInterface, kDeleteFile, std::nullopt);
    // Destruction waits for every accepted delete.
  }
  EXPECT_EQ(CounterValue("/client/file/deletes_failed") - failed_before, 2);
  EXPECT_EQ(deleted().size(), 3u);
}

TEST_F(DeleteFileLimiterTest, InterruptedProducerGivesUpWithEintr) {
  ScopedTunable concurrency("delete_concurrency_limit", "1");
  ScopedTunable backlog("delete_backlog_limit", "1");
  peer_.Script(kStorageInterface, kDeleteFile,
               {Reply::Pass().WithDelay(milliseconds(3000))});
  DeleteFileLimiter limiter;
  Enqueue(&limiter, "f#0,0");
  Enqueue(&limiter, "f#0,1");
  EXPECT_EQ(limiter.pending(), 2);

  OperationContext context;
  context.SetInterrupted(true);
  OperationContext::SetCurrent(&context);
  const auto start = std::chrono::steady_clock::now();
  auto stub = std::make_unique<osd::StorageService>(
      factory_
          ->CreateChannel(
              {"direct:127.0.0.1:" + std::to_string(peer_.tcp_port())})
          .release());
  auto request = std::make_unique<osd::StorageServiceRequest>();
  try {
    limiter.Enqueue(std::move(stub), std::move(request), 0);
    ADD_FAILURE() << "an interrupted producer was queued";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINTR);
    EXPECT_STREQ(e.what(), "Delete operation interrupted");
  }
  OperationContext::ClearCurrent();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Refused: the caller keeps both, and the count is back.
  // Compared as pointers: gtest would print the request's text on failure,
  // which the release build's restrict check rejects inside gtest.
  EXPECT_TRUE(stub != nullptr);
  EXPECT_TRUE(request != nullptr);
  EXPECT_EQ(limiter.pending(), 2);
}

}  // namespace
}  // namespace delete_file_limiter_test
}  // namespace varnelo
