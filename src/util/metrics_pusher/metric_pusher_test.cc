// Copyright the libvarnelo authors.
//
// The metrics pusher against the test cluster's registry on loopback,
// through the library's own stub, channel and network client.

#include "util/metrics_pusher/metric_pusher.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_capture_for_testing.h"
#include "crash/metric_pusher_metrics.h"
#include "metrics/scalar_metrics.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "net/buffer_pool.h"
#include "net/host_names.h"
#include "net/multi_client.h"
#include "net/ssl_options.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "rpc_peer.h"
#include "test_registry.h"
#include "time/clock.h"
#include "time/fake_clock.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

using cluster::kMetricsSinkInterfaceId;
using cluster::kPushProcId;
using cluster::PeerOptions;
using cluster::Reply;
using cluster::RpcPeer;
using cluster::TestRegistry;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr char kClientUuid[] = "pusher-test-client";

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = Steady::now() + kDeadline;
  while (!condition()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::vector<std::string> StreamNames(const metrics::PushRequest& push) {
  std::vector<std::string> names;
  for (const auto& stream : push.stream()) names.push_back(stream.name());
  return names;
}

// The pushes' timer runs on a fake clock that the test moves on to each
// push's due time: the pushes follow one another without the seconds of
// their delays. The clock starts where the steady clock stands, so that
// the timers of the process keep their order.
class MetricPusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimeSync::Get();  // registers "/metrics/global_now_millis"
    const int64_t now_ms = Clock::Get()->NowSteadyMillis();
    FakeClock::Install();
    FakeClock::SetNowMillis(now_ms);
    peer_.Start();
    client_ = std::make_shared<rpc::MultiClient>(
        2, 1, 600, std::make_shared<rpc::SSLOptions>());
    client_->Start();
    options_.max_attempts = 0;
    options_.retry_delay_s = 1;
    options_.request_timeout_s = 30;
  }

  void TearDown() override {
    client_->Stop();
    peer_.Stop();
    FakeClock::Shutdown();
  }

  std::unique_ptr<MetricPusher> MakePusher(
      uint16_t port, const std::string& client_uuid = kClientUuid) {
    auto channel = std::make_unique<rpc::RpcChannel>(
        client_,
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(port)},
        &resolver_, options_);
    auto stub =
        std::make_unique<metrics::MetricsDataSinkService>(channel.release());
    return std::make_unique<MetricPusher>(client_uuid, std::move(stub));
  }
  std::unique_ptr<MetricPusher> MakePusher() {
    return MakePusher(peer_.tcp_port());
  }

  // Waits until the completion of a push has armed the next one (the
  // timer is disarmed while its push runs) and returns the delay.
  static int64_t NextDelayMs(const MetricPusher& pusher) {
    int64_t due = 0;
    EXPECT_TRUE(WaitFor([&] { return (due = pusher.NextPushDueMs()) != 0; }));
    return due - Clock::Get()->NowSteadyMillis();
  }

  // Moves the clock on to the next push's due time once it is armed: the
  // push then runs. No request is in flight meanwhile, so that no time-out
  // of the call layer sees the time jump.
  static void MoveOnToNextPush(const MetricPusher& pusher) {
    const int64_t delay = NextDelayMs(pusher);
    FakeClock::SetNowMillis(Clock::Get()->NowSteadyMillis() +
                            std::max<int64_t>(delay, 0));
  }

  // Moves the clock on from push to push until `condition` holds.
  template <typename Condition>
  static bool PushUntil(const MetricPusher& pusher, Condition condition) {
    return WaitFor([&] {
      if (condition()) return true;
      if (pusher.NextPushDueMs() != 0) MoveOnToNextPush(pusher);
      return false;
    });
  }

  ScopedGlobalBufferPool pool_;
  RpcPeer peer_{PeerOptions{}};
  TestRegistry registry_{&peer_};
  DirectOnlyTargetResolver resolver_;
  std::shared_ptr<rpc::MultiClient> client_;
  RPCOptions options_;
};

TEST_F(MetricPusherTest, FirstPushCarriesTheLabelsAndTheGlobalTime) {
  const int64_t pushes_before = metric_pusher_metrics::metric_pushes.Get();
  registry_.SetNextPushInterval(3600);
  auto pusher = MakePusher();
  MetricPusher::SetServiceUuid("pusher-test-service");
  pusher->Start();
  MoveOnToNextPush(*pusher);
  ASSERT_TRUE(registry_.WaitForPushes(1, kDeadline));
  NextDelayMs(*pusher);
  pusher->Stop();

  const metrics::PushRequest push = registry_.pushes()[0];
  const std::vector<std::string> qualifiers(push.qualifier().begin(),
                                            push.qualifier().end());
  for (const std::string& label :
       {std::string("client-uuid=") + kClientUuid,
        "hostname=" + GetLocalHostname(),
        std::string("service-uuid=pusher-test-service")}) {
    EXPECT_NE(qualifiers.end(),
              std::find(qualifiers.begin(), qualifiers.end(), label))
        << label;
  }
  EXPECT_TRUE(std::is_sorted(qualifiers.begin(), qualifiers.end()));
  EXPECT_EQ(std::vector<std::string>{MetricPusher::kGlobalTimeMetric},
            StreamNames(push));
  ASSERT_EQ(1, push.description_size());
  EXPECT_EQ(MetricPusher::kGlobalTimeMetric, push.description(0).name());
  EXPECT_FALSE(push.stream(0).is_fully_qualified());
  EXPECT_EQ(1, push.stream(0).sample_size());
  EXPECT_EQ(1, registry_.pushes().size());
  EXPECT_EQ(pushes_before + 1, metric_pusher_metrics::metric_pushes.Get());
}

TEST_F(MetricPusherTest, RequestedMetricsArePushedAtOnce) {
  CounterMetric a("/test/pusher/a", "a", NoteFilters{});
  CounterMetric b("/test/pusher/b", "b", NoteFilters{});
  CounterMetric c("/test/pusher/c", "not asked for", NoteFilters{});
  a.IncrementBy(5);
  // An hour apart: a second push within the test is the immediate one.
  registry_.SetNextPushInterval(3600);
  registry_.SetRequestedMetrics({"/test/pusher/b", "/test/pusher/a",
                                 "/test/pusher/a", "/no/such/metric", "",
                                 std::string(100000, 'x')});
  auto pusher = MakePusher();
  pusher->Start();
  MoveOnToNextPush(*pusher);
  ASSERT_TRUE(registry_.WaitForPushes(2, kDeadline));
  NextDelayMs(*pusher);
  pusher->Stop();

  const auto pushes = registry_.pushes();
  ASSERT_EQ(2u, pushes.size());
  EXPECT_EQ(std::vector<std::string>{MetricPusher::kGlobalTimeMetric},
            StreamNames(pushes[0]));
  EXPECT_EQ((std::vector<std::string>{MetricPusher::kGlobalTimeMetric,
                                      "/test/pusher/a", "/test/pusher/b"}),
            StreamNames(pushes[1]));
  ASSERT_EQ(3, pushes[1].description_size());
  EXPECT_EQ("/test/pusher/a", pushes[1].description(1).name());
  ASSERT_EQ(1, pushes[1].stream(1).sample_size());
}

// A sink that names only metrics the process lacks gets one push at once,
// then pushes at its interval, not in a loop.
TEST_F(MetricPusherTest, RequestingUnknownMetricsDoesNotLoop) {
  registry_.SetNextPushInterval(3600);
  registry_.SetRequestedMetrics({"/no/such/metric"});
  auto pusher = MakePusher();
  pusher->Start();
  MoveOnToNextPush(*pusher);
  ASSERT_TRUE(registry_.WaitForPushes(2, kDeadline));
  const int64_t delay = NextDelayMs(*pusher);
  pusher->Stop();
  EXPECT_GT(delay, 1800 * 1000);
  const auto pushes = registry_.pushes();
  ASSERT_EQ(2u, pushes.size());
  EXPECT_EQ(std::vector<std::string>{MetricPusher::kGlobalTimeMetric},
            StreamNames(pushes[1]));
}

// The sink's interval steers the next push, within bounds: zero or less
// would push in a loop, a huge one would end pushing (and overflow the
// timer wheel's range).
TEST_F(MetricPusherTest, PushIntervalFromTheRegistryIsClamped) {
  struct Case {
    std::optional<int64_t> asked;
    int64_t used_s;
  };
  const Case cases[] = {
      {60, 60},
      {std::nullopt, 30},
      {0, MetricPusher::kMinPushIntervalSeconds},
      {-5, MetricPusher::kMinPushIntervalSeconds},
      {INT64_MIN, MetricPusher::kMinPushIntervalSeconds},
      {57600, MetricPusher::kMaxPushIntervalSeconds},
      {INT64_MAX, MetricPusher::kMaxPushIntervalSeconds},
  };
  size_t pushes = registry_.pushes().size();
  for (const Case& c : cases) {
    const std::string where =
        c.asked ? std::to_string(*c.asked) : std::string("none");
    registry_.SetNextPushInterval(c.asked);
    auto pusher = MakePusher();
    pusher->Start();
    MoveOnToNextPush(*pusher);
    ASSERT_TRUE(registry_.WaitForPushes(++pushes, kDeadline)) << where;
    const int64_t delay = NextDelayMs(*pusher);
    pusher->Stop();
    EXPECT_EQ(c.used_s * 1000, pusher->push_interval_ms()) << where;
    // Drawn from half to one and a half times the interval; the clock
    // moved on a little since.
    EXPECT_LE(delay, c.used_s * 1500) << where;
    EXPECT_GE(delay, c.used_s * 500 - 5000) << where;
    if (c.asked) {
      EXPECT_EQ(c.used_s, metric_pusher_metrics::current_push_delay_secs.Get())
          << where;
    }
  }
}

// Failed pushes are counted, logged once for the run of failures, and the
// chain goes on; a success ends the run.
TEST_F(MetricPusherTest, FailedPushesAreLoggedOnceAndPushingGoesOn) {
  const int saved_level = log_internal::g_log_level.load();
  SetLogLevelThreshold(kLogInfo);
  const int64_t failed_before =
      metric_pusher_metrics::metric_pushes_failed.Get();
  registry_.SetNextPushInterval(1);
  peer_.Script(kMetricsSinkInterfaceId, kPushProcId,
               {Reply::Pass(),
                Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "sink on fire"),
                Reply::Error(pbrpc::ERRNO, "sink still on fire"), Reply::Pass(),
                Reply::Error(pbrpc::IO_ERROR, "sink on fire again")});
  auto pusher = MakePusher();
  const std::string log = test_support::LoggedBy([&] {
    pusher->Start();
    ASSERT_TRUE(PushUntil(*pusher, [&] {
      return registry_.pushes().size() >= 4 &&
             metric_pusher_metrics::metric_pushes_failed.Get() ==
                 failed_before + 3;
    }));
    pusher->Stop();
  });
  SetLogLevelThreshold(saved_level);

  size_t lines = 0;
  for (size_t at = log.find("Could not upload metrics: ");
       at != std::string::npos;
       at = log.find("Could not upload metrics: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(2u, lines) << log;
  EXPECT_NE(std::string::npos, log.find("sink on fire")) << log;
  EXPECT_EQ(std::string::npos, log.find("sink still on fire")) << log;
  EXPECT_NE(std::string::npos, log.find("sink on fire again")) << log;
}

// No registry at all: every push fails, the process goes on, and Stop
// returns.
TEST_F(MetricPusherTest, UnreachableRegistry) {
  RpcPeer gone{PeerOptions{}};
  gone.Start();
  const uint16_t port = gone.tcp_port();
  gone.Stop();
  const int64_t failed_before =
      metric_pusher_metrics::metric_pushes_failed.Get();
  auto pusher = MakePusher(port);
  pusher->Start();
  ASSERT_TRUE(PushUntil(*pusher, [&] {
    return metric_pusher_metrics::metric_pushes_failed.Get() > failed_before;
  }));
  EXPECT_EQ(MetricPusher::kInitialPushIntervalMs, pusher->push_interval_ms());
  pusher->Stop();
  EXPECT_EQ(0, pusher->NextPushDueMs());
}

TEST_F(MetricPusherTest, StopWaitsForThePushInFlight) {
  auto never_started = MakePusher();
  never_started->Stop();
  never_started.reset();

  registry_.SetNextPushInterval(7);
  peer_.Script(kMetricsSinkInterfaceId, kPushProcId,
               {Reply::Pass().WithDelay(milliseconds(1500))});
  auto pusher = MakePusher();
  metric_pusher_metrics::current_push_delay_secs.Set(0);
  pusher->Start();
  MoveOnToNextPush(*pusher);
  ASSERT_TRUE(registry_.WaitForPushes(1, kDeadline));
  pusher->Stop();
  // The answer was taken before Stop returned, and nothing is armed.
  EXPECT_EQ(7, metric_pusher_metrics::current_push_delay_secs.Get());
  EXPECT_EQ(0, pusher->NextPushDueMs());
}

}  // namespace
}  // namespace varnelo
