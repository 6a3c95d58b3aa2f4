// Copyright the libvarnelo authors.

#include "net/unknown_responses.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "metrics/metric_registry.h"
#include "net/buffer_pool.h"
#include "net/client_test_support.h"
#include "net/recording_callback_for_testing.h"
#include "net/rpc_client_metrics.h"
#include "time/fake_clock.h"

namespace varnelo::rpc {
namespace {

class UnknownResponsesTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void TearDown() override { FakeClock::Shutdown(); }

  std::shared_ptr<ClientRequest> Request(uint32_t call_id) {
    return client_testing::EchoRequest(client_testing::LoopbackTarget(1),
                                       call_id, "t", &callback_);
  }

  ScopedGlobalBufferPool pool_;
  RecordingCallback callback_;
  UnknownResponses records_;
};

TEST_F(UnknownResponsesTest, NoRecordsGiveNoCallIds) {
  EXPECT_TRUE(records_.GetCallIds().empty());
}

TEST_F(UnknownResponsesTest, FoundClaimsEveryRecordOfItsCallIdOnce) {
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  const int64_t found = metrics.unknown_request_different_connection.Get();
  records_.Register(17, "receiver-a", "tcp-a", "call_id: 17");
  records_.Register(18, "receiver-b", "tcp-b", "call_id: 18");
  records_.Register(17, "receiver-c", "tcp-c", "call_id: 17");
  EXPECT_EQ(records_.GetCallIds(), (std::vector<uint32_t>{17, 18, 17}));

  const std::string logged = ::varnelo::test_support::LoggedBy(
      [&] { records_.Found(*Request(17), "sender", "tcp-s"); });
  EXPECT_EQ(records_.GetCallIds(), (std::vector<uint32_t>{18}));
  EXPECT_EQ(metrics.unknown_request_different_connection.Get(), found + 2);
  EXPECT_NE(logged.find("Network Problems! Found request 17 in connection "
                        "sender(tcp-s) for unknown response on "
                        "receiver-a(tcp-a) Response: call_id: 17"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("receiver-c(tcp-c)"), std::string::npos);
  EXPECT_NE(logged.find("Request: call_id: 17"), std::string::npos) << logged;

  // A second claim finds nothing left.
  records_.Found(*Request(17), "sender", "tcp-s");
  EXPECT_EQ(metrics.unknown_request_different_connection.Get(), found + 2);
}

TEST_F(UnknownResponsesTest, UnclaimedRecordIsCountedOnceAfterAMinute) {
  auto unknown = [] {
    MetricRegistry::ReadScope scope;
    std::map<std::string, Metric*> metrics = MetricRegistry::Get()->Snapshot();
    return metrics.at("/rpc_client/unknown_request")
        ->ToKeyValue()
        .front()
        .second;
  };
  const std::string before = unknown();
  FakeClock::SetNowSeconds(100);
  records_.Register(5, "receiver", "tcp", "call_id: 5");
  FakeClock::SetNowSeconds(160);
  records_.DropExpired();
  EXPECT_EQ(records_.size(), 1u);  // exactly a minute old: still waiting
  EXPECT_EQ(unknown(), before);
  FakeClock::SetNowMillis(160001);
  records_.DropExpired();
  records_.DropExpired();
  EXPECT_EQ(records_.size(), 0u);
  EXPECT_EQ(std::stoll(unknown()), std::stoll(before) + 1);
}

}  // namespace
}  // namespace varnelo::rpc
