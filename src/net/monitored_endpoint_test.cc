// Copyright the libvarnelo authors.

#include "net/monitored_endpoint.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "net/endpoint_monitor.h"
#include "net/recording_subscriber_for_testing.h"
#include "time/sync/time_sync.h"

namespace varnelo::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using test_support::Notification;
using test_support::RecordingSubscriber;

// An endpoint without a ping client: RefreshState's pings become log lines.
class MonitoredEndpointTest : public ::testing::Test {
 protected:
  MonitoredEndpointTest()
      : endpoint_(
            std::make_shared<MonitoredEndpoint>(nullptr, "192.0.2.7", 7861)),
        subscriber_(std::make_shared<RecordingSubscriber>(uint16_t{40001})) {
    endpoint_->Subscribe(subscriber_.get(), subscriber_);
    subscriber_->Watch(endpoint_.get());
  }

  std::shared_ptr<MonitoredEndpoint> endpoint_;
  std::shared_ptr<RecordingSubscriber> subscriber_;
};

TEST_F(MonitoredEndpointTest,
       SilenceWithRequestsInFlightPingsThenDeclaresDeadOnce) {
  endpoint_->AddRequestsInFlight(2);
  EXPECT_THAT(
      test_support::LoggedBy([&] { EXPECT_FALSE(endpoint_->RefreshState()); }),
      HasSubstr("No ping service registered"));
  EXPECT_TRUE(endpoint_->IsAlive());
  EXPECT_EQ(1, endpoint_->unanswered_pings());
  EXPECT_THAT(subscriber_->TakeNotifications(), IsEmpty());

  std::string log =
      test_support::LoggedBy([&] { EXPECT_FALSE(endpoint_->RefreshState()); });
  EXPECT_THAT(log, HasSubstr("Server 192.0.2.7:7861 did not respond to "
                             "requests or pings, considering dead. Notifying "
                             "1 connections with 2 requests in flight."));
  EXPECT_FALSE(endpoint_->IsAlive());
  EXPECT_EQ(2, endpoint_->unanswered_pings());
  EXPECT_EQ(std::vector<Notification>({{false, false}}),
            subscriber_->TakeNotifications());
  // The subscriber could read the endpoint while being told.
  EXPECT_EQ(std::vector<std::string>({"192.0.2.7:7861 dead "}),
            subscriber_->texts());

  log =
      test_support::LoggedBy([&] { EXPECT_FALSE(endpoint_->RefreshState()); });
  EXPECT_THAT(log, Not(HasSubstr("considering dead")));
  EXPECT_EQ(3, endpoint_->unanswered_pings());
  EXPECT_THAT(subscriber_->TakeNotifications(), IsEmpty());
}

TEST_F(MonitoredEndpointTest, IdleEndpointIsNeverPinged) {
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(endpoint_->RefreshState());
  EXPECT_EQ(0, endpoint_->unanswered_pings());
  EXPECT_TRUE(endpoint_->IsAlive());
}

TEST_F(MonitoredEndpointTest,
       OneResponseBetweenRefreshesRevivesAtTheNextRefresh) {
  endpoint_->AddRequestsInFlight(1);
  endpoint_->RefreshState();
  endpoint_->RefreshState();
  ASSERT_FALSE(endpoint_->IsAlive());
  subscriber_->TakeNotifications();

  endpoint_->OnResponseReceived(/*interim=*/true);  // a keep-alive
  EXPECT_FALSE(endpoint_->IsAlive()) << "a response alone decides nothing";
  EXPECT_EQ(1, endpoint_->requests_in_flight());
  EXPECT_FALSE(endpoint_->RefreshState());
  EXPECT_TRUE(endpoint_->IsAlive());
  EXPECT_EQ(0, endpoint_->unanswered_pings());
  EXPECT_EQ(std::vector<Notification>({{true, false}}),
            subscriber_->TakeNotifications());
}

TEST_F(MonitoredEndpointTest, RequestAccountingIsOneCounter) {
  endpoint_->AddRequestsInFlight(3);
  endpoint_->OnResponseReceived(false);
  endpoint_->OnResponseReceived(true);
  endpoint_->OnRequestFinished();
  EXPECT_EQ(1, endpoint_->requests_in_flight());
}

TEST_F(MonitoredEndpointTest, PingAnswersReportRestartsByStartTime) {
  const int64_t created = endpoint_->service_start_time_ms();
  EXPECT_NEAR(static_cast<double>(TimeSync::Get()->GetGlobalTimeMs()),
              static_cast<double>(created), 60000.0);

  // An earlier start time is stored silently.
  std::string log = test_support::LoggedBy(
      [&] { endpoint_->OnPingResponse(0, created - 5000); });
  EXPECT_THAT(log, Not(HasSubstr("restarted")));
  EXPECT_EQ(created - 5000, endpoint_->service_start_time_ms());
  EXPECT_THAT(subscriber_->TakeNotifications(), IsEmpty());

  // A later one while alive is a restart.
  log = test_support::LoggedBy(
      [&] { endpoint_->OnPingResponse(0, created - 1000); });
  EXPECT_THAT(
      log, HasSubstr("Server 192.0.2.7:7861 has been restarted. "
                     "Previous start time " +
                     std::to_string(created - 5000) + ", current start time " +
                     std::to_string(created - 1000)));
  EXPECT_EQ(std::vector<Notification>({{true, true}}),
            subscriber_->TakeNotifications());

  // While dead, a later start time revives without a restart flag.
  endpoint_->MarkDead();
  EXPECT_EQ(std::vector<Notification>({{false, false}}),
            subscriber_->TakeNotifications());
  log = test_support::LoggedBy([&] { endpoint_->OnPingResponse(0, created); });
  EXPECT_THAT(log, HasSubstr("has been restarted"));
  EXPECT_TRUE(endpoint_->IsAlive());
  EXPECT_EQ(created, endpoint_->service_start_time_ms());
  EXPECT_EQ(std::vector<Notification>({{true, false}}),
            subscriber_->TakeNotifications());

  // The same start time again: nothing.
  endpoint_->OnPingResponse(0, created);
  EXPECT_THAT(subscriber_->TakeNotifications(), IsEmpty());
}

TEST_F(MonitoredEndpointTest, PingAnswerClearsOwedPings) {
  endpoint_->AddRequestsInFlight(1);
  endpoint_->RefreshState();
  ASSERT_EQ(1, endpoint_->unanswered_pings());
  endpoint_->OnPingResponse(0, 0);
  EXPECT_EQ(0, endpoint_->unanswered_pings());
  endpoint_->RefreshState();
  EXPECT_TRUE(endpoint_->IsAlive());
}

TEST_F(MonitoredEndpointTest, MarkDeadStaysUntilSomethingSaysOtherwise) {
  struct Case {
    const char* name;
    void (*revive)(MonitoredEndpoint*);
  };
  const Case cases[] = {
      {"response then refresh",
       [](MonitoredEndpoint* e) {
         e->OnResponseReceived(/*interim=*/true);
         e->RefreshState();
       }},
      {"ping answer", [](MonitoredEndpoint* e) { e->OnPingResponse(0, 0); }},
      {"new connection",
       [](MonitoredEndpoint* e) {
         e->RegisterConnection(40002, "svc", ChannelSecurityInformation());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_->MarkDead();
    // Nothing in flight: refreshes neither ping nor revive.
    EXPECT_FALSE(endpoint_->RefreshState());
    EXPECT_FALSE(endpoint_->RefreshState());
    EXPECT_EQ(0, endpoint_->unanswered_pings());
    EXPECT_FALSE(endpoint_->IsAlive());
    c.revive(endpoint_.get());
    EXPECT_TRUE(endpoint_->IsAlive());
    EXPECT_EQ(std::vector<Notification>({{false, false}, {true, false}}),
              subscriber_->TakeNotifications());
  }
}

TEST_F(MonitoredEndpointTest,
       LeavesTheMonitorWhenUnsubscribedAndAliveOrLongDead) {
  subscriber_.reset();  // gone without unsubscribing
  EXPECT_TRUE(endpoint_->RefreshState());

  auto dead = std::make_shared<MonitoredEndpoint>(nullptr, "192.0.2.8", 7861);
  dead->AddRequestsInFlight(1);
  dead->MarkDead();
  // Without subscribers a dead endpoint is pinged on until it owes more
  // than 100 answers.
  int refreshes = 0;
  while (!dead->RefreshState()) {
    ASSERT_LT(++refreshes, 1000);
  }
  EXPECT_EQ(MonitoredEndpoint::kMaxUnansweredPingsWithoutSubscribers + 1,
            dead->unanswered_pings());
}

TEST_F(MonitoredEndpointTest, SubscriptionsAndConnectionsKeepTheirFirstEntry) {
  auto other = std::make_shared<RecordingSubscriber>(uint16_t{40009});
  endpoint_->Subscribe(subscriber_.get(), other);  // same key
  EXPECT_EQ(1u, endpoint_->subscriber_count());

  ChannelSecurityInformation tls;
  tls.mode = ChannelSecurityInformation::NEGOTIATE;
  endpoint_->RegisterConnection(40001, "first", tls);
  endpoint_->RegisterConnection(40001, "second", ChannelSecurityInformation());
  auto connections = endpoint_->connections();
  ASSERT_EQ(1u, connections.size());
  EXPECT_EQ("first", connections[40001].target);
  EXPECT_EQ(ChannelSecurityInformation::NEGOTIATE,
            connections[40001].security.mode);
  EXPECT_THAT(
      endpoint_->ToString(40001),
      HasSubstr("192.0.2.7:7861 alive #connections: 1 Local port: 40001"));
  EXPECT_EQ(
      "192.0.2.7:7861 alive #connections: 1 No detailed information "
      "for local port 40002",
      endpoint_->ToString(40002));
  EXPECT_EQ("192.0.2.7:7861 alive ", endpoint_->ToString(-1));

  // The connection entry leaves with its subscriber.
  endpoint_->Unsubscribe(subscriber_.get());
  EXPECT_EQ(0u, endpoint_->subscriber_count());
  EXPECT_THAT(endpoint_->connections(), IsEmpty());
  endpoint_->Unsubscribe(subscriber_.get());  // unknown key: nothing
}

TEST_F(MonitoredEndpointTest,
       SubscriberWithoutLocalPortLeavesItsConnectionEntry) {
  auto portless =
      std::make_shared<RecordingSubscriber>(Unexpected("not connected"));
  endpoint_->Subscribe(portless.get(), portless);
  endpoint_->RegisterConnection(40005, "svc", ChannelSecurityInformation());
  endpoint_->Unsubscribe(portless.get());
  EXPECT_EQ(1u, endpoint_->connections().size());
}

TEST(EndpointMonitorTest,
     SubscribingSharesOneEndpointPerKeyAndChangesNoVerdict) {
  EndpointMonitor monitor;
  auto a = std::make_shared<RecordingSubscriber>(uint16_t{1});
  auto b = std::make_shared<RecordingSubscriber>(uint16_t{2});
  EXPECT_FALSE(monitor.IsDead("192.0.2.7", 7861)) << "not monitored";
  auto first = monitor.GetAndSubscribe("192.0.2.7", 7861, a.get(), a);
  auto second = monitor.GetAndSubscribe("192.0.2.7", 7861, b.get(), b);
  auto other_port = monitor.GetAndSubscribe("192.0.2.7", 7862, a.get(), a);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other_port);
  EXPECT_EQ(2u, first->subscriber_count());
  EXPECT_EQ(2, monitor.endpoint_count());
  EXPECT_TRUE(first->IsAlive());
  EXPECT_FALSE(monitor.IsDead("192.0.2.7", 7861));
  first->MarkDead();
  EXPECT_TRUE(monitor.IsDead("192.0.2.7", 7861));
  EXPECT_FALSE(monitor.IsDead("192.0.2.7", 7862));
  EXPECT_EQ(std::vector<Notification>({{false, false}}),
            b->TakeNotifications());
}

}  // namespace
}  // namespace varnelo::rpc
