// Copyright the libvarnelo authors.

#include "net/client_request.h"

#include <sstream>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "time/fake_clock.h"

namespace varnelo::rpc {
namespace {

TargetDescriptor Target(bool encrypt = false) {
  return TargetDescriptor("host-1", 32636, "uuid-1", encrypt, false);
}

class ClientRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(ClientRequestTest, DeadlineFollowsTheSendTimeUntilAnInterimResponse) {
  FakeClock::SetNowMillis(5000);
  ClientRequest request(Target(), 17, -1, false, {}, 1000, nullptr);
  EXPECT_EQ(0, request.send_time_ns());
  EXPECT_EQ(0, request.deadline_ms());
  EXPECT_EQ(-1, request.priority());
  EXPECT_EQ(17u, request.call_id());

  request.RequestSent();
  EXPECT_EQ(5000 * 1000000LL, request.send_time_ns());
  EXPECT_EQ(6000, request.deadline_ms());
  FakeClock::SetNowMillis(6000);
  EXPECT_FALSE(request.HasTimedOut());
  FakeClock::SetNowMillis(6001);
  EXPECT_TRUE(request.HasTimedOut());

  request.SetInterimResponseReceived();
  FakeClock::SetNowMillis(1000000);
  EXPECT_FALSE(request.HasTimedOut());
}

TEST_F(ClientRequestTest, CancelIsSeenByTheClientThread) {
  ClientRequest request(Target(), 1, 0, false, {}, 2000, nullptr);
  EXPECT_FALSE(request.IsCancelled());
  request.Cancel();
  EXPECT_TRUE(request.IsCancelled());
}

TEST(ClientRequestDeathTest, TimeoutBelowOneSecondIsRefused) {
  // A child forked from a process whose other threads (loggers, timers,
  // pollers) may hold the allocator's lock can hang for ever: start anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ClientRequest(Target(), 1, 0, false, {}, 999, nullptr),
               "request_timeout_ms_ >= kMinimumRequestTimeoutMs");
}

TEST(TargetDescriptorTest, ValidityTextAndHostAndPort) {
  EXPECT_FALSE(TargetDescriptor().IsValid());
  EXPECT_FALSE(TargetDescriptor("h", 0, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("", 1, "t", false, false).IsValid());
  EXPECT_FALSE(TargetDescriptor("h", 1, "", false, false).IsValid());
  EXPECT_TRUE(TargetDescriptor("h", 1, "t", false, false).IsValid());

  EXPECT_EQ("h:80", TargetDescriptor("h", 80, "t", false, false).HostAndPort());
  EXPECT_EQ("t@h:65535(P)",
            TargetDescriptor("h", 65535, "t", false, false).ToString());
  EXPECT_EQ("t@h:1(E, RDMA)",
            TargetDescriptor("h", 1, "t", true, true).ToString());
  EXPECT_EQ(
      "QosSettings(ib_traffic_class: 3, ib_service_level: 5, roce_dscp: -1)",
      QosSettings(3, 5, -1).ToString());
}

TEST(TargetDescriptorTest, FromAddressParsesOrNamesTheFault) {
  Expected<TargetDescriptor> ipv6 =
      TargetDescriptor::FromAddress("[::1]:80", "t", true);
  ASSERT_TRUE(ipv6.has_value()) << ipv6.error();
  EXPECT_EQ("t@::1:80(E)", ipv6->ToString());
  EXPECT_FALSE(ipv6->use_rdma());
  EXPECT_EQ(QosSettings(), ipv6->qos_settings());

  Expected<TargetDescriptor> missing =
      TargetDescriptor::FromAddress("h", "t", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("h doesn't contain a ':'", missing.error());
}

TEST(TargetDescriptorTest, EncryptedAndPlainTargetsNeverShareAConnection) {
  const ConnectionKey plain{Target(false), 0, false};
  const ConnectionKey encrypted{Target(true), 0, false};
  EXPECT_FALSE(plain == encrypted);
  std::unordered_set<ConnectionKey> keys = {plain, encrypted};
  EXPECT_EQ(2u, keys.size());

  // Equal keys hash equal; the FIFO flag and the QoS settings do not take
  // part in the hash, the priority does.
  const ConnectionKey fifo{Target(false), 0, true};
  EXPECT_FALSE(plain == fifo);
  EXPECT_EQ(HashConnectionKey(plain), HashConnectionKey(fifo));
  const ConnectionKey urgent{Target(false), 5, false};
  EXPECT_FALSE(plain == urgent);
  const TargetDescriptor with_qos("host-1", 32636, "uuid-1", false, false,
                                  QosSettings(1, 2, 3));
  EXPECT_TRUE(with_qos == Target(false));
  EXPECT_EQ(HashTargetDescriptor(with_qos),
            HashTargetDescriptor(Target(false)));
}

}  // namespace
}  // namespace varnelo::rpc
