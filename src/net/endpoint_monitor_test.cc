// Copyright the libvarnelo authors.

#include "net/endpoint_monitor.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_process.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/io_service_for_testing.h"
#include "net/recording_subscriber_for_testing.h"
#include "rpc_peer.h"

namespace varnelo::rpc {
// Its own namespace: the tests of a folder compile in batches.
namespace endpoint_monitor_test {
namespace {

using test_support::Eventually;
using test_support::NewIoService;
using test_support::Notification;
using test_support::RecordingSubscriber;
using ::testing::IsEmpty;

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
  ASSERT_TRUE(
      Eventually([&] { return subscriber_->notification_count() > 0; }));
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
  ASSERT_TRUE(
      Eventually([&] { return subscriber_->notification_count() > 0; }));
  EXPECT_TRUE(endpoint_->IsAlive());
  EXPECT_EQ(std::vector<Notification>({{true, false}}),
            subscriber_->TakeNotifications());
  EXPECT_GT(endpoint_->service_start_time_ms(), first_start);
  EXPECT_EQ(peer_.service_start_ms(), endpoint_->service_start_time_ms());
  EXPECT_FALSE(monitor_.IsDead("127.0.0.1", peer_.udp_port()));
}

TEST_F(EndpointMonitorPeerTest,
       EndpointsWithoutSubscribersLeaveAtTheNextRefresh) {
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
  ASSERT_TRUE(
      Eventually([&] { return subscriber->notification_count() >= 2; }));
  std::vector<Notification> notifications = subscriber->TakeNotifications();
  ASSERT_LE(2u, notifications.size());
  EXPECT_EQ((Notification{false, false}), notifications[0]);
  EXPECT_EQ((Notification{true, false}), notifications[1]);
}

// The TCP figures the netlink service reports for monitored connections.
class EndpointMonitorTcpStatisticsTest : public ::testing::Test {
 protected:
  template <typename T>
  static T& Metric(const std::string& name) {
    MetricRegistry::ReadScope scope;
    auto metrics = MetricRegistry::Get()->Snapshot();
    return dynamic_cast<T&>(*metrics.at(name));
  }
  static std::string StringSet(const std::string& name) {
    std::string all;
    for (const auto& [key, value] :
         Metric<StringSetMetric>(name).ToKeyValue()) {
      all += key + "=" + value + ";";
    }
    return all;
  }
  static int64_t HistogramCount(const std::string& name) {
    auto& histogram = Metric<HistogramMetric>(name);
    int64_t count = 0;
    for (size_t i = 0; i < histogram.bounds().size(); ++i) {
      count += histogram.BucketCount(i);
    }
    return count;
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> io_ = NewIoService();
  EndpointMonitor monitor_{io_, kHourMs,
                           EndpointMonitor::kDefaultPingTimeoutMs};
};

TEST_F(EndpointMonitorTcpStatisticsTest,
       RecordsReachTheirConnectionAndTheMetrics) {
  auto subscriber = std::make_shared<RecordingSubscriber>(uint16_t{40001});
  auto endpoint =
      monitor_.GetAndSubscribe("192.0.2.7", 7861, subscriber.get(), subscriber);
  endpoint->RegisterConnection(40001, "volume-target",
                               ChannelSecurityInformation());

  NetlinkTargetData record;
  record.local_address = "192.0.2.1";
  record.local_port = 40001;
  record.retransmits = 12;
  record.total_retrans = 3;
  record.retrans = 2;
  record.rto = 204000;
  record.rtt = 600000;
  record.rttvar = 1000;
  record.delivery_rate = 3 << 20;
  record.bytes_acked = 2048;
  const int64_t high_rtt_before =
      Metric<CounterMetric>("/rpc_client/targets_with_high_rtt_count").Get();
  const int64_t rtts_before = HistogramCount("/rpc_client/connection_rtts");
  monitor_.NetlinkCallback({"192.0.2.7", 7861}, record);

  const NetlinkTargetData stored = endpoint->connections().at(40001).tcp_stats;
  EXPECT_EQ(stored.local_address, "192.0.2.1");
  EXPECT_EQ(stored.rtt, 600000u);
  EXPECT_EQ(stored.total_retrans, 3u);
  const std::string text = endpoint->ToString(40001);
  for (const char* part : {"Local port: 40001 ", "Retrans: 12 ",
                           "Tot retrans: 3 ", "Retrans out: 2 ", "RTO: ",
                           "RTT: ", "+-", "Delivery Rate: ", "Acked: "}) {
    EXPECT_THAT(text, ::testing::HasSubstr(part));
  }
  // Figures that are 0 are left out.
  for (const char* part :
       {"Reorders", "Busy Sending", "Recv: ", "App limited"}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(part)));
  }
  EXPECT_THAT(endpoint->GenerateHtmlRows(),
              ::testing::HasSubstr("192.0.2.1:40001"));

  EXPECT_THAT(StringSet("/rpc_client/targets_with_high_rtt"),
              ::testing::HasSubstr("192.0.2.7:7861"));
  EXPECT_THAT(StringSet("/rpc_client/targets_with_retransmit_timeouts"),
              ::testing::HasSubstr("192.0.2.7:7861"));
  EXPECT_EQ(
      Metric<CounterMetric>("/rpc_client/targets_with_high_rtt_count").Get(),
      high_rtt_before + 1);
  EXPECT_EQ(HistogramCount("/rpc_client/connection_rtts"), rtts_before + 1);

  // Another local port of the same endpoint: counted, not kept.
  NetlinkTargetData other = record;
  other.local_port = 40002;
  other.rtt = 100;
  monitor_.NetlinkCallback({"192.0.2.7", 7861}, other);
  EXPECT_EQ(endpoint->connections().count(40002), 0u);
  EXPECT_EQ(endpoint->connections().at(40001).tcp_stats.rtt, 600000u);
  EXPECT_EQ(HistogramCount("/rpc_client/connection_rtts"), rtts_before + 2);

  // A connection to no monitored endpoint is none of the monitor's business.
  NetlinkTargetData stranger = record;
  stranger.rtt = 900000;
  monitor_.NetlinkCallback({"192.0.2.8", 7861}, stranger);
  monitor_.NetlinkCallback({"192.0.2.7", 7862}, stranger);
  EXPECT_EQ(HistogramCount("/rpc_client/connection_rtts"), rtts_before + 2);
  EXPECT_THAT(StringSet("/rpc_client/targets_with_high_rtt"),
              ::testing::Not(::testing::HasSubstr("192.0.2.8")));
  EXPECT_EQ(
      Metric<CounterMetric>("/rpc_client/targets_with_high_rtt_count").Get(),
      high_rtt_before + 1);
}

// The kernel's own figures of a real connection to the test peer.
TEST_F(EndpointMonitorTcpStatisticsTest, KernelFiguresOfALoopbackConnection) {
  const int probe =
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (probe < 0)
    GTEST_SKIP() << "The kernel refuses socket-diagnostics netlink sockets";
  ::close(probe);
  cluster::RpcPeer peer(cluster::PeerOptions{});
  peer.Start();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), peer.tcp_port()});
  // Some traffic, so that the kernel has acknowledged bytes to report.
  const std::string keep_alive(12, '\0');
  asio::write(socket, asio::buffer(keep_alive));
  const uint16_t local_port = socket.local_endpoint().port();

  auto subscriber = std::make_shared<RecordingSubscriber>(local_port);
  auto endpoint = monitor_.GetAndSubscribe("127.0.0.1", peer.tcp_port(),
                                           subscriber.get(), subscriber);
  endpoint->RegisterConnection(local_port, "peer",
                               ChannelSecurityInformation());
  ASSERT_TRUE(Eventually([&] {
    monitor_.RefreshTcpStatistics();
    return endpoint->connections().at(local_port).tcp_stats.bytes_acked >= 12;
  }));
  const NetlinkTargetData stored =
      endpoint->connections().at(local_port).tcp_stats;
  EXPECT_EQ(stored.local_address, "127.0.0.1");
  EXPECT_EQ(stored.local_port, local_port);
  EXPECT_GT(stored.rtt, 0u);
  // The histograms show the latest collection: this connection, and the
  // peer's side of it is no monitored endpoint.
  EXPECT_EQ(HistogramCount("/rpc_client/connection_rtts"), 1);
  EXPECT_EQ(HistogramCount("/rpc_client/connection_total_retransmits"), 1);
}

}  // namespace
}  // namespace endpoint_monitor_test
}  // namespace varnelo::rpc
