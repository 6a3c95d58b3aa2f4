// Copyright the libvarnelo authors.
//
// The clock synchronisation against the test cluster's registry, over the
// library's real channel and network client.

#include "rpc/time_sync_updater.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "gtest/gtest.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/multi_client.h"
#include "net/ssl_options.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc_peer.h"
#include "test_registry.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace varnelo {
namespace {

using cluster::Reply;
using std::chrono::milliseconds;

int64_t WallClockMs() { return Clock::Get()->NowRealtimeMillis(); }

int64_t LastRoundTripMs() {
  const auto metrics = MetricRegistry::Get()->Snapshot();
  const auto it = metrics.find("/timesync/last_sync_rtt");
  auto* gauge =
      it == metrics.end() ? nullptr : dynamic_cast<GaugeMetric*>(it->second);
  return gauge == nullptr ? -1 : gauge->Get();
}

// Waits on a condition with a generous deadline.
template <typename Condition>
bool Eventually(Condition condition,
                milliseconds deadline = milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class TimeSyncUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.Start();
    client_ = std::make_shared<rpc::MultiClient>(
        5, 1, 5, std::make_shared<rpc::SSLOptions>());
    client_->Start();
  }
  void TearDown() override {
    updater_.reset();
    client_->Stop();
    peer_.Stop();
  }

  RpcChannel* ChannelTo(uint16_t port) {
    RPCOptions options;
    options.max_attempts = 2;
    options.retry_delay_s = 1;
    options.request_timeout_s = 5;
    return new rpc::RpcChannel(client_,
                               {"direct:127.0.0.1:" + std::to_string(port)},
                               &resolver_, options);
  }
  RpcChannel* ChannelToRegistry() { return ChannelTo(peer_.tcp_port()); }

  // How far an accepted answer may be off: the answer's time was read at
  // an unknown point of the round trip beyond the registry's own delay,
  // and each coarse clock reading may be 4 ms old.
  static double Tolerance(int64_t registry_delay_ms) {
    return static_cast<double>(LastRoundTripMs() - registry_delay_ms) / 2 + 8.0;
  }

  // The global time lies within `tolerance` of our clock plus `offset_ms`.
  // Our clock is read before and after it, so that a thread descheduled
  // between the readings on a loaded machine widens the window instead of
  // failing the check.
  void ExpectGlobalTimeNear(int64_t offset_ms, double tolerance) {
    const int64_t before = WallClockMs();
    const int64_t global = time_sync_.GetGlobalTimeMs();
    const int64_t after = WallClockMs();
    EXPECT_GE(static_cast<double>(global),
              static_cast<double>(before + offset_ms) - tolerance);
    EXPECT_LE(static_cast<double>(global),
              static_cast<double>(after + offset_ms) + tolerance);
  }

  // Until an answer comes quickly enough to count; the round trip of a
  // loaded machine may pass the limit now and then.
  void SynchroniseUntilAccepted() {
    for (int i = 0; i < 10; ++i) {
      updater_->PerformPeriodicUpdate();
      ASSERT_TRUE(
          Eventually([&] { return updater_->pending_requests() == 0; }));
      if (LastRoundTripMs() < 51) return;
    }
    FAIL() << "no answer within 51 ms in ten tries";
  }

  ScopedGlobalBufferPool pool_;
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
  cluster::TestRegistry registry_{&peer_};
  DirectOnlyTargetResolver resolver_;
  std::shared_ptr<rpc::MultiClient> client_;
  TimeSync time_sync_;
  std::unique_ptr<TimeSyncUpdater> updater_ =
      std::make_unique<TimeSyncUpdater>(&time_sync_);
};

// The registry's clock runs at various offsets from ours; each quick
// answer moves the global time onto it.
TEST_F(TimeSyncUpdaterTest, QuickAnswersCarryTheRegistrysOffset) {
  updater_->InitializeWithChannel(ChannelToRegistry());
  EXPECT_EQ(registry_.time_requests(), 1);
  for (const int64_t offset : {-3600000L, 0L, 86400000L, -250L}) {
    SCOPED_TRACE(offset);
    registry_.SetTimeOffset(milliseconds(offset));
    SynchroniseUntilAccepted();
    ExpectGlobalTimeNear(offset, Tolerance(0));
  }
}

// Through a factory whose resolver finds the registry from its address:
// "registry-client:" reaches the same time source.
TEST_F(TimeSyncUpdaterTest, FactoryChannelReachesTheRegistry) {
  RPCOptions options;
  options.max_attempts = 2;
  options.retry_delay_s = 1;
  options.request_timeout_s = 5;
  std::unique_ptr<RpcChannelFactory> factory =
      RpcChannelFactory::CreateWithTargetResolver(
          "client", {"127.0.0.1:" + std::to_string(peer_.tcp_port())},
          NetworkClientTimeouts{5, 600}, options,
          std::make_shared<rpc::SSLOptions>(), true);
  factory->Start();
  registry_.SetTimeOffset(milliseconds(86400000));
  updater_->Initialize(factory.get());
  EXPECT_EQ(registry_.time_requests(), 1);
  SynchroniseUntilAccepted();
  ExpectGlobalTimeNear(86400000, Tolerance(0));
  updater_->Stop();
  factory->Stop();
}

// With a round trip of some 30 ms, the registry's time in the answer is
// 15 ms old when it arrives; taking it as it stands would be 15 ms behind,
// subtracting the half another 15 ms: either is out of the tolerance.
TEST_F(TimeSyncUpdaterTest, AddsHalfTheRoundTrip) {
  registry_.SetTimeOffset(milliseconds(10000));
  registry_.SetTimeDelay(milliseconds(30));
  updater_->InitializeWithChannel(ChannelToRegistry());
  SynchroniseUntilAccepted();
  EXPECT_GE(LastRoundTripMs(), 30);
  ExpectGlobalTimeNear(10000, Tolerance(30));
}

TEST_F(TimeSyncUpdaterTest, AnswersOver51MillisecondsAreIgnored) {
  const int64_t before = time_sync_.offset_ms();
  registry_.SetTimeOffset(milliseconds(3600000));
  registry_.SetTimeDelay(milliseconds(80));
  const std::string logged = test_support::LoggedBy(
      [&] { updater_->InitializeWithChannel(ChannelToRegistry()); });
  EXPECT_NE(logged.find("Ignored time synchronization message because time "
                        "source took too long to respond ("),
            std::string::npos)
      << logged;
  EXPECT_GE(LastRoundTripMs(), 80);
  EXPECT_EQ(time_sync_.offset_ms(), before);
  ExpectGlobalTimeNear(0, 15.0);
}

// Start-up against a registry nobody answers ends with the call's
// exception once the retry mode gives up; it does not hang.
TEST_F(TimeSyncUpdaterTest, UnreachableRegistryFailsTheStartWithinItsRetries) {
  uint16_t closed_port;
  {
    cluster::RpcPeer gone{cluster::PeerOptions{}};
    gone.Start();
    closed_port = gone.tcp_port();
    gone.Stop();
  }
  const int64_t before = time_sync_.offset_ms();
  const auto start = std::chrono::steady_clock::now();
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    EXPECT_THROW(updater_->InitializeWithChannel(ChannelTo(closed_port)),
                 VarneloException);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(60000));
  EXPECT_EQ(time_sync_.offset_ms(), before);

  // A failed start is still a start: only Stop clears it.
  const std::string logged = test_support::LoggedBy(
      [&] { updater_->InitializeWithChannel(ChannelToRegistry()); });
  EXPECT_NE(logged.find("TimeSync is already initialized"), std::string::npos)
      << logged;
  EXPECT_EQ(registry_.time_requests(), 0);
  updater_->Stop();
  registry_.SetTimeOffset(milliseconds(-7000));
  updater_->InitializeWithChannel(ChannelToRegistry());
  EXPECT_EQ(registry_.time_requests(), 1);
}

// A registry that answers with an error: the start throws the mapped
// exception; a periodic call's error is logged and the offset stays.
TEST_F(TimeSyncUpdaterTest, ErrorAnswers) {
  peer_.Script(
      cluster::kTimeSourceInterfaceId, cluster::kGetGlobalTimeProcId,
      {Reply::Error(pbrpc::ERRNO, "no clock", pbrpc::POSIX_ERROR_EIO)});
  EXPECT_THROW(updater_->InitializeWithChannel(ChannelToRegistry()),
               PosixErrorException);
  updater_->Stop();

  updater_->InitializeWithChannel(ChannelToRegistry());
  const int64_t offset = time_sync_.offset_ms();
  registry_.SetTimeOffset(milliseconds(3600000));
  peer_.Script(cluster::kTimeSourceInterfaceId, cluster::kGetGlobalTimeProcId,
               {Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "clock broken")});
  const std::string logged = test_support::LoggedBy([&] {
    updater_->PerformPeriodicUpdate();
    ASSERT_TRUE(Eventually([&] { return updater_->pending_requests() == 0; }));
  });
  EXPECT_NE(logged.find("Could not retrieve current time from registry: "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("clock broken"), std::string::npos) << logged;
  EXPECT_EQ(time_sync_.offset_ms(), offset);
}

// At most one request in flight: firings while one is outstanding send
// nothing, and Stop waits for its handler.
TEST_F(TimeSyncUpdaterTest, ConcurrentFiringsKeepOneRequestInFlight) {
  updater_->InitializeWithChannel(ChannelToRegistry());
  peer_.Script(cluster::kTimeSourceInterfaceId, cluster::kGetGlobalTimeProcId,
               {Reply::Pass().WithDelay(milliseconds(500))});
  updater_->PerformPeriodicUpdate();
  EXPECT_EQ(updater_->pending_requests(), 1);
  ASSERT_TRUE(Eventually([&] { return registry_.time_requests() == 2; }));
  updater_->PerformPeriodicUpdate();
  updater_->PerformPeriodicUpdate();
  EXPECT_EQ(updater_->pending_requests(), 1);

  updater_->Stop();
  EXPECT_EQ(updater_->pending_requests(), 0);
  EXPECT_EQ(registry_.time_requests(), 2);
  // Stopped: firings send nothing.
  updater_->PerformPeriodicUpdate();
  EXPECT_EQ(updater_->pending_requests(), 0);
}

TEST_F(TimeSyncUpdaterTest, StopBeforeStartAndTwiceChangesNothing) {
  const int64_t offset = time_sync_.offset_ms();
  updater_->Stop();
  updater_->Stop();
  updater_->InitializeDisabled();
  EXPECT_EQ(time_sync_.offset_ms(), offset);
  EXPECT_EQ(registry_.time_requests(), 0);
}

}  // namespace
}  // namespace varnelo
