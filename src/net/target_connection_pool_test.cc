// Copyright the libvarnelo authors.

#include "net/target_connection_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/request_recorder_for_testing.h"
#include "net/scripted_connection_for_testing.h"

namespace varnelo::rpc {
namespace {

using connection_testing::EndRecordingCallback;
using connection_testing::MakeTestRequest;
using connection_testing::ScriptedConnection;
using connection_testing::ScriptedConnectionFactory;

// The pool's two metrics, read as differences from the start of a test.
class PoolMetricsDelta {
 public:
  PoolMetricsDelta()
      : per_service_(Find<HistogramMetric>("/rpc/connections_per_service")),
        open_(Find<GaugeMetricWithStats>("/rpc/no_connections")) {
    for (int n = 1; n <= 30; ++n) start_.push_back(Samples(n));
    open_start_ = open_->Get();
  }
  // Change in the number of pools sampled at `n` connections.
  int64_t SamplesAt(int n) const { return Samples(n) - start_[n - 1]; }
  int64_t OpenConnections() const { return open_->Get() - open_start_; }

 private:
  template <typename T>
  static T* Find(const std::string& name) {
    auto metrics = MetricRegistry::Get()->Snapshot();
    T* metric = dynamic_cast<T*>(metrics[name]);
    EXPECT_NE(metric, nullptr) << name;
    return metric;
  }
  int64_t Samples(int n) const {
    return per_service_->BucketCount(per_service_->BucketOf(n));
  }

  HistogramMetric* per_service_;
  GaugeMetricWithStats* open_;
  std::vector<int64_t> start_;
  int64_t open_start_;
};

class TargetConnectionPoolTest : public ::testing::Test {
 protected:
  explicit TargetConnectionPoolTest(bool closes_complete_at_once = true)
      : factory_(std::make_shared<ScriptedConnectionFactory>(
            false, closes_complete_at_once)),
        pool_(std::make_shared<TargetConnectionPool>(target_, factory_)) {}
  ~TargetConnectionPoolTest() override { pool_->Stop(); }

  // Sends one request of `priority` and returns its callback.
  EndRecordingCallback* Send(int32_t priority = 0) {
    EndRecordingCallback* callback = NewCallback();
    pool_->sendRequest(
        MakeTestRequest(target_, next_call_id_++, priority, callback));
    return callback;
  }
  // Outlives the pool, which fails what it holds when it stops.
  EndRecordingCallback* NewCallback() {
    callbacks_.push_back(std::make_unique<EndRecordingCallback>());
    return callbacks_.back().get();
  }
  ScriptedConnection* Connection(size_t i) {
    auto made = factory_->made();
    return i < made.size() ? made[i].get() : nullptr;
  }

  const TargetDescriptor target_{"127.0.0.1", 32636, "mds", false, false};
  std::vector<std::unique_ptr<EndRecordingCallback>> callbacks_;
  std::shared_ptr<ScriptedConnectionFactory> factory_;
  std::shared_ptr<TargetConnectionPool> pool_;
  uint32_t next_call_id_ = 1;
};

TEST_F(TargetConnectionPoolTest, FirstRequestOpensOneConnectionAndCountsIt) {
  PoolMetricsDelta metrics;
  Send();
  ASSERT_EQ(factory_->made_count(), 1);
  EXPECT_EQ(Connection(0)->held(), 1u);
  EXPECT_EQ(Connection(0)->target(), target_);
  EXPECT_EQ(metrics.SamplesAt(1), 1);
  EXPECT_EQ(metrics.OpenConnections(), 1);
  Send();
  EXPECT_EQ(factory_->made_count(), 1);
  EXPECT_EQ(Connection(0)->held(), 2u);
}

TEST_F(TargetConnectionPoolTest, AllBusyOpensAnotherAndTheNewestIsTriedFirst) {
  PoolMetricsDelta metrics;
  for (size_t i = 0; i < ScriptedConnection::kBusyAt; ++i) Send();
  ASSERT_EQ(factory_->made_count(), 1);
  Send();
  ASSERT_EQ(factory_->made_count(), 2);
  EXPECT_EQ(Connection(0)->held(), ScriptedConnection::kBusyAt);
  EXPECT_EQ(Connection(1)->held(), 1u);
  EXPECT_EQ(metrics.SamplesAt(1), 0);  // the pool's sample moved to 2
  EXPECT_EQ(metrics.SamplesAt(2), 1);
  EXPECT_EQ(metrics.OpenConnections(), 2);

  // The first one has room again, but the newer one is asked first.
  ASSERT_TRUE(Connection(0)->AnswerOne());
  Send();
  EXPECT_EQ(Connection(1)->held(), 2u);
  EXPECT_EQ(Connection(0)->held(), ScriptedConnection::kBusyAt - 1);
}

TEST_F(TargetConnectionPoolTest, PrioritiesNeverShareAConnection) {
  Send(0);
  Send(1);
  Send(0);
  Send(-3);
  ASSERT_EQ(factory_->made_count(), 3);
  EXPECT_EQ(Connection(0)->held(), 2u);
  EXPECT_EQ(Connection(1)->held(), 1u);
  EXPECT_EQ(Connection(2)->held(), 1u);
}

TEST_F(TargetConnectionPoolTest, PeriodicRunChecksLiveConnections) {
  Send();
  ScriptedConnection* connection = Connection(0);
  EXPECT_FALSE(pool_->RunPeriodicChecks(0));
  EXPECT_EQ(connection->keep_alive_checks(), 1);
  EXPECT_EQ(connection->timeout_checks(), 1);
  EXPECT_FALSE(connection->closing());  // busy with a request: not idle
}

// A time-out found by the periodic run fails the request; its callback
// sends again through the same pool, which must not find the pool locked.
TEST_F(TargetConnectionPoolTest, ACallbackOfAPeriodicCheckMaySendAgain) {
  EndRecordingCallback* first = Send();
  EndRecordingCallback* retry = NewCallback();
  first->SetOnFailure(
      [&] { pool_->sendRequest(MakeTestRequest(target_, 99, 0, retry)); });
  Connection(0)->ExpireAllAtNextCheck();
  EXPECT_FALSE(pool_->RunPeriodicChecks(0));
  EXPECT_EQ(first->failed(), 1);
  EXPECT_EQ(Connection(0)->held(), 1u);  // the retry
  EXPECT_EQ(retry->ended(), 0);
}

class TargetConnectionPoolSlowCloseTest : public TargetConnectionPoolTest {
 protected:
  TargetConnectionPoolSlowCloseTest() : TargetConnectionPoolTest(false) {}
  ~TargetConnectionPoolSlowCloseTest() override {
    for (auto& connection : factory_->made()) {
      connection->CompleteClosesAtOnce();
    }
  }
};

TEST_F(TargetConnectionPoolSlowCloseTest,
       IdleConnectionClosesThenGoesThenThePoolRetires) {
  PoolMetricsDelta metrics;
  Send();
  ASSERT_TRUE(Connection(0)->AnswerOne());
  Connection(0)->SetIdle(true);

  EXPECT_FALSE(pool_->RunPeriodicChecks(0));
  EXPECT_EQ(Connection(0)->close_reason(),
            "Connection was inactive for too long");
  // Its close has not completed: it stays.
  EXPECT_FALSE(pool_->RunPeriodicChecks(0));
  EXPECT_EQ(metrics.OpenConnections(), 1);
  Connection(0)->CompleteClose();
  EXPECT_TRUE(pool_->RunPeriodicChecks(0));
  EXPECT_EQ(factory_->made().size(), 0u);  // released by the pool
  EXPECT_EQ(metrics.OpenConnections(), 0);
  EXPECT_EQ(metrics.SamplesAt(1), 0);

  // A retired pool without a resend function refuses like a stopped one;
  // the callback is not called.
  EndRecordingCallback callback;
  EXPECT_THROW(pool_->sendRequest(MakeTestRequest(target_, 7, 0, &callback)),
               ClientStoppedException);
  EXPECT_EQ(callback.ended(), 0);
  EXPECT_EQ(factory_->made_count(), 1);
}

TEST_F(TargetConnectionPoolSlowCloseTest, AConnectionHeldElsewhereStays) {
  Send();
  ASSERT_TRUE(Connection(0)->AnswerOne());
  std::shared_ptr<TargetConnection> held = pool_->GetConnection(0);
  held->Close(pbrpc::NETWORK_ERROR, "gone");
  Connection(0)->CompleteClose();
  EXPECT_FALSE(pool_->RunPeriodicChecks(0));
  held.reset();
  EXPECT_TRUE(pool_->RunPeriodicChecks(0));
}

TEST_F(TargetConnectionPoolSlowCloseTest,
       StopFailsWhatIsOutstandingAndWaitsForEveryClose) {
  EndRecordingCallback* outstanding = Send(0);
  Send(2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool_->Stop();
    stopped = true;
  });
  ASSERT_TRUE(outstanding->WaitUntilEnded(60000));
  EXPECT_EQ(outstanding->error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(outstanding->error().error_message(), "Shutdown");
  EXPECT_FALSE(stopped.load());  // no close has completed yet
  // A close completes only once the stopper has begun it.
  auto complete_close = [](ScriptedConnection* connection) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!connection->closing() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (!connection->closing()) {
      ADD_FAILURE() << "the stopper did not close the connection";
      connection->CompleteClosesAtOnce();  // lets the stopper end
      return;
    }
    connection->CompleteClose();
  };
  complete_close(Connection(0));
  EXPECT_FALSE(stopped.load());  // one is still closing
  complete_close(Connection(1));
  stopper.join();
  EXPECT_TRUE(stopped.load());

  EndRecordingCallback late;
  EXPECT_THROW(pool_->sendRequest(MakeTestRequest(target_, 50, 0, &late)),
               ClientStoppedException);
  EXPECT_EQ(late.ended(), 0);
}

TEST(TargetConnectionPoolResendTest, ARetiredPoolHandsRequestsOn) {
  const TargetDescriptor target{"127.0.0.1", 32636, "mds", false, false};
  auto factory = std::make_shared<ScriptedConnectionFactory>();
  std::vector<std::shared_ptr<ClientRequest>> resent;
  auto pool = std::make_shared<TargetConnectionPool>(
      target, factory, [&](const std::shared_ptr<ClientRequest>& request) {
        resent.push_back(request);
      });
  EXPECT_TRUE(pool->RunPeriodicChecks(0));  // never had a connection
  EndRecordingCallback callback;
  auto request = MakeTestRequest(target, 1, 0, &callback);
  EXPECT_FALSE(pool->TrySendRequest(request));
  pool->sendRequest(request);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0], request);
  EXPECT_EQ(factory->made_count(), 0);
}

TEST_F(TargetConnectionPoolTest, MaybeCancelRequestAsksEveryConnection) {
  Send(0);  // call id 1
  Send(1);  // call id 2
  EXPECT_TRUE(pool_->MaybeCancelRequest(2, "other", "debug", "response"));
  EXPECT_EQ(callbacks_[1]->failed(), 1);
  EXPECT_EQ(callbacks_[0]->ended(), 0);
  EXPECT_FALSE(pool_->MaybeCancelRequest(2, "other", "debug", "response"));
  EXPECT_FALSE(pool_->MaybeCancelRequest(77, "other", "debug", "response"));
}

// Senders race for connections while a responder answers and checks run: every
// request ends exactly once, and a connection holds at most 100 requests plus
// one per sender that passed the busy check with it at the same time.
TEST(TargetConnectionPoolConcurrentTest, SendersGrowThePoolUnderLoad) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 3000;
  const TargetDescriptor target{"127.0.0.1", 32636, "osd", false, false};
  auto factory = std::make_shared<ScriptedConnectionFactory>();
  auto pool = std::make_shared<TargetConnectionPool>(target, factory);
  std::vector<EndRecordingCallback> callbacks(kSenders * kPerSender);
  std::atomic<int> senders_done{0};

  std::thread responder([&] {
    while (senders_done.load() < kSenders) {
      for (auto& connection : factory->made()) connection->AnswerOne();
      // Not the whole periodic run: a pool of its own that has no
      // connection yet would retire (the repository test covers that).
      pool->CheckConnections(0);
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int n = s * kPerSender + i;
        pool->sendRequest(MakeTestRequest(target, static_cast<uint32_t>(n + 1),
                                          n % 2, &callbacks[n]));
      }
      senders_done.fetch_add(1);
    });
  }
  for (auto& sender : senders) sender.join();
  responder.join();
  for (auto& connection : factory->made()) {
    EXPECT_LE(connection->max_in_flight(),
              ScriptedConnection::kBusyAt + kSenders - 1);
  }
  pool->Stop();  // fails what is left
  for (size_t n = 0; n < callbacks.size(); ++n) {
    ASSERT_EQ(callbacks[n].ended(), 1) << "request " << n;
  }
}

}  // namespace
}  // namespace varnelo::rpc
