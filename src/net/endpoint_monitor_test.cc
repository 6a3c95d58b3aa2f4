// Copyright the libvarnelo authors.

#include "net/endpoint_monitor.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_process.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/io_service_for_testing.h"
#include "net/recording_subscriber_for_testing.h"
#include "rpc_peer.h"

namespace varnelo::rpc {
namespace {

using ::testing::IsEmpty;
using test_support::Eventually;
using test_support::NewIoService;
using test_support::Notification;
using test_support::RecordingSubscriber;

// Long enough that only the test refreshes.
constexpr int64_t kHourMs = 3600 * 1000;

// A monitor refreshed by hand against the test peer running as a program
// of its own, so that it can be silenced, killed and started again.
class EndpointMonitorPeerTest : public ::testing::Test {
 protected:
  void Subscribe() {
    endpoint_ = monitor_.GetAndSubscribe("127.0.0.1", peer_.udp_port(),
                                         subscriber_.get(), subscriber_);
    subscriber_->Watch(endpoint_.get());
    // A request that never comes back: the endpoint owes answers.
    endpoint_->AddRequestsInFlight(1);
  }
  // One refresh whose ping is answered.
  void RefreshAndAwaitAnswer() {
    const int64_t answers = PingAnswersReceived();
    monitor_.Refresh();
    ASSERT_TRUE(Eventually([&] {
      return PingAnswersReceived() > answers &&
             endpoint_->unanswered_pings() == 0 &&
             endpoint_->service_start_time_ms() == peer_.service_start_ms();
    }));
  }
  static int64_t PingAnswersReceived() {
    MetricRegistry::ReadScope scope;
    auto metrics = MetricRegistry::Get()->Snapshot();
    return dynamic_cast<CounterMetric&>(
               *metrics.at("/udp_client/ping_responses_received"))
        .Get();
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> io_ = NewIoService();
  cluster::ClusterProcess peer_;
  EndpointMonitor monitor_{io_, kHourMs,
                           EndpointMonitor::kDefaultPingTimeoutMs};
  std::shared_ptr<RecordingSubscriber> subscriber_ =
      std::make_shared<RecordingSubscriber>(uint16_t{40001});
  std::shared_ptr<MonitoredEndpoint> endpoint_;
};

TEST_F(EndpointMonitorPeerTest, AnsweredPingsKeepAliveAndLearnTheStartTime) {
  Subscribe();
  for (int i = 0; i < 3; ++i) RefreshAndAwaitAnswer();
  EXPECT_TRUE(endpoint_->IsAlive());
  EXPECT_FALSE(monitor_.IsDead("127.0.0.1", peer_.udp_port()));
  // The peer started before the endpoint was made: learnt without a word.
  EXPECT_EQ(peer_.service_start_ms(), endpoint_->service_start_time_ms());
  EXPECT_THAT(subscriber_->TakeNotifications(), IsEmpty());
}

TEST_F(EndpointMonitorPeerTest, RestartWhileAliveIsReportedAsRestart) {
  Subscribe();
  RefreshAndAwaitAnswer();
  const int64_t first_start = peer_.service_start_ms();
  peer_.Restart();
  ASSERT_GT(peer_.service_start_ms(), first_start);
  RefreshAndAwaitAnswer();
  // The answer is counted before the subscribers are told.
  ASSERT_TRUE(Eventually([&] { return subscriber_->notification_count() > 0; }));
  EXPECT_EQ(std::vector<Notification>({{true, true}}),
            subscriber_->TakeNotifications());
  EXPECT_EQ(peer_.service_start_ms(), endpoint_->service_start_time_ms());
  EXPECT_TRUE(endpoint_->IsAlive());
}

TEST_F(EndpointMonitorPeerTest, SilentPeerIsDeadAndRestartedPeerAliveAgain) {
  Subscribe();
  RefreshAndAwaitAnswer();

  peer_.Control("fault ping_silent=1");
  monitor_.Refresh();  // pings; no answer comes
  monitor_.Refresh();  // the ping is owed: dead
  EXPECT_FALSE(endpoint_->IsAlive());
  EXPECT_TRUE(monitor_.IsDead("127.0.0.1", peer_.udp_port()));
  EXPECT_EQ(std::vector<Notification>({{false, false}}),
            subscriber_->TakeNotifications());
  monitor_.Refresh();  // still silent: pinged again, nobody told twice
  EXPECT_EQ(3, endpoint_->unanswered_pings());
  EXPECT_THAT(subscriber_->TakeNotifications(), IsEmpty());

  // A new process answers again (the silence was the old one's setting);
  // its later start time revives the endpoint.
  const int64_t first_start = peer_.service_start_ms();
  peer_.Restart();
  monitor_.Refresh();
  ASSERT_TRUE(Eventually([&] { return subscriber_->notification_count() > 0; }));
  EXPECT_TRUE(endpoint_->IsAlive());
  EXPECT_EQ(std::vector<Notification>({{true, false}}),
            subscriber_->TakeNotifications());
  EXPECT_GT(endpoint_->service_start_time_ms(), first_start);
  EXPECT_EQ(peer_.service_start_ms(), endpoint_->service_start_time_ms());
  EXPECT_FALSE(monitor_.IsDead("127.0.0.1", peer_.udp_port()));
}

TEST_F(EndpointMonitorPeerTest, EndpointsWithoutSubscribersLeaveAtTheNextRefresh) {
  Subscribe();
  RefreshAndAwaitAnswer();
  endpoint_->Unsubscribe(subscriber_.get());
  monitor_.Refresh();
  EXPECT_EQ(0, monitor_.endpoint_count());
  EXPECT_FALSE(monitor_.IsDead("127.0.0.1", peer_.udp_port()));
  // A later subscription starts afresh.
  auto again = monitor_.GetAndSubscribe("127.0.0.1", peer_.udp_port(),
                                        subscriber_.get(), subscriber_);
  EXPECT_NE(endpoint_, again);
  EXPECT_EQ(1u, again->subscriber_count());
}

// The timer drives the refreshes on its own: a peer that stops answering is
// found dead, and found alive again once it answers.
TEST(EndpointMonitorTimerTest, RefreshTimerDeclaresSilentPeerDeadAndRevivesIt) {
  ScopedGlobalBufferPool pool;
  std::shared_ptr<AsioService> io = NewIoService();
  cluster::RpcPeer peer(cluster::PeerOptions{});
  peer.Start();
  EndpointMonitor monitor(io, /*refresh_interval_ms=*/100,
                          /*ping_timeout_ms=*/80);
  auto subscriber = std::make_shared<RecordingSubscriber>(uint16_t{40001});
  auto endpoint = monitor.GetAndSubscribe("127.0.0.1", peer.udp_port(),
                                          subscriber.get(), subscriber);
  endpoint->AddRequestsInFlight(1);

  cluster::Faults silent;
  silent.ping_silent = true;
  peer.SetFaults(silent);
  ASSERT_TRUE(
      Eventually([&] { return monitor.IsDead("127.0.0.1", peer.udp_port()); }));
  peer.SetFaults(cluster::Faults());
  ASSERT_TRUE(Eventually([&] { return subscriber->notification_count() >= 2; }));
  std::vector<Notification> notifications = subscriber->TakeNotifications();
  ASSERT_LE(2u, notifications.size());
  EXPECT_EQ((Notification{false, false}), notifications[0]);
  EXPECT_EQ((Notification{true, false}), notifications[1]);
}

}  // namespace
}  // namespace varnelo::rpc
