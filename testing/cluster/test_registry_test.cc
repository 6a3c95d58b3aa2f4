// Copyright the libvarnelo authors.

#include "test_registry.h"

#include <chrono>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "registry/TIMESOURCE.pb.h"

namespace varnelo::cluster {
namespace {

using std::chrono::milliseconds;

int64_t WallClockMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TestRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.Start();
    client_ = RawClient::Connect(peer_.tcp_port());
    ASSERT_NE(client_, nullptr);
  }

  // One request and its final response.
  Frame Exchange(uint32_t interface_id, uint32_t proc_id,
                 const google::protobuf::MessageLite& request) {
    const uint32_t call_id = next_call_id_++;
    EXPECT_TRUE(client_->Send(RequestHeader(call_id, interface_id, proc_id),
                              request.SerializeAsString()));
    std::optional<Frame> frame = client_->ReadFrame();
    EXPECT_TRUE(frame.has_value());
    if (!frame.has_value()) {
      return Frame();
    }
    EXPECT_EQ(frame->header.call_id(), call_id);
    return *std::move(frame);
  }

  resolver::ResolveTargetResponse Resolve(const std::string& target) {
    resolver::ResolveTargetRequest request;
    request.set_target(target);
    const Frame frame =
        Exchange(kResolverInterfaceId, kResolveTargetProcId, request);
    EXPECT_EQ(frame.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);
    resolver::ResolveTargetResponse response;
    EXPECT_TRUE(response.ParseFromString(frame.message));
    return response;
  }

  RpcPeer peer_{PeerOptions{}};
  TestRegistry registry_{&peer_};
  std::unique_ptr<RawClient> client_;
  uint32_t next_call_id_ = 1;
};

TEST_F(TestRegistryTest, ResolvesFromTheTableAndUnknownTargetsAreNoEntity) {
  registry_.AddEndpoint("volume:v1", "127.0.0.1", 7001);
  registry_.AddEndpoint("volume:v1", "127.0.0.2", 7002, /*encrypt=*/true);
  registry_.SetTarget("volume:gone", {}, resolver::NO_ENTITY);
  registry_.SetTarget("volume:empty", {});

  const resolver::ResolveTargetResponse v1 = Resolve("volume:v1");
  EXPECT_EQ(v1.result(), resolver::RESOLVED);
  ASSERT_EQ(v1.address_size(), 2);
  EXPECT_EQ(v1.address(0).ip(), "127.0.0.1");
  EXPECT_EQ(v1.address(0).port(), 7001);
  EXPECT_FALSE(v1.address(0).encrypt_traffic());
  EXPECT_EQ(v1.address(1).ip(), "127.0.0.2");
  EXPECT_TRUE(v1.address(1).encrypt_traffic());

  EXPECT_EQ(Resolve("volume:gone").result(), resolver::NO_ENTITY);
  const resolver::ResolveTargetResponse empty = Resolve("volume:empty");
  EXPECT_EQ(empty.result(), resolver::RESOLVED);
  EXPECT_EQ(empty.address_size(), 0);
  EXPECT_EQ(Resolve("never-heard-of").result(), resolver::NO_ENTITY);

  registry_.RemoveTarget("volume:v1");
  EXPECT_EQ(Resolve("volume:v1").result(), resolver::NO_ENTITY);
}

TEST_F(TestRegistryTest, BatchAnswersEveryTargetInRequestOrder) {
  registry_.AddEndpoint("b", "10.0.0.2", 2);
  registry_.AddEndpoint("a", "10.0.0.1", 1);
  resolver::ResolveTargetBatchRequest request;
  request.add_target("b");
  request.add_target("unknown");
  request.add_target("a");
  const Frame frame =
      Exchange(kResolverInterfaceId, kResolveTargetBatchProcId, request);
  resolver::ResolveTargetBatchResponse response;
  ASSERT_TRUE(response.ParseFromString(frame.message));
  ASSERT_EQ(response.resolved_target_size(), 3);
  EXPECT_EQ(response.resolved_target(0).target(), "b");
  EXPECT_EQ(response.resolved_target(0).endpoints(0).ip(), "10.0.0.2");
  EXPECT_EQ(response.resolved_target(1).target(), "unknown");
  EXPECT_EQ(response.resolved_target(1).result(), resolver::NO_ENTITY);
  EXPECT_EQ(response.resolved_target(2).target(), "a");
  EXPECT_EQ(registry_.resolved_targets(),
            (std::vector<std::string>{"b", "unknown", "a"}));
}

TEST_F(TestRegistryTest, TimeCarriesTheOffsetAndTheDelayHoldsTheAnswer) {
  registry_.SetTimeOffset(milliseconds(-3600000));
  registry_.SetTimeDelay(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const int64_t before = WallClockMs();
  const Frame frame = Exchange(kTimeSourceInterfaceId, kGetGlobalTimeProcId,
                               dir::GetGlobalTimeRequest());
  const int64_t after = WallClockMs();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  dir::GetGlobalTimeResponse response;
  ASSERT_TRUE(response.ParseFromString(frame.message));
  // The registry's clock at the middle of the delay.
  EXPECT_GE(response.time_in_milliseconds(), before - 3600000 + 100);
  EXPECT_LE(response.time_in_milliseconds(), after - 3600000 - 100);
  EXPECT_EQ(registry_.time_requests(), 1);
}

TEST_F(TestRegistryTest, PushesAreRecordedAndAnsweredWithTheSetInterval) {
  metrics::PushRequest request;
  request.add_qualifier("host=a");
  metrics::PushResponse response;

  ASSERT_TRUE(response.ParseFromString(
      Exchange(kMetricsSinkInterfaceId, kPushProcId, request).message));
  EXPECT_FALSE(response.has_next_push_in_seconds());
  EXPECT_EQ(response.request_metric_size(), 0);

  registry_.SetNextPushInterval(17);
  registry_.SetRequestedMetrics({"/a", "/b"});
  ASSERT_TRUE(response.ParseFromString(
      Exchange(kMetricsSinkInterfaceId, kPushProcId, request).message));
  EXPECT_EQ(response.next_push_in_seconds(), 17);
  EXPECT_EQ(response.request_metric_size(), 2);

  ASSERT_TRUE(registry_.WaitForPushes(2, milliseconds(1000)));
  EXPECT_FALSE(registry_.WaitForPushes(3, milliseconds(1)));
  ASSERT_EQ(registry_.pushes().size(), 2u);
  EXPECT_EQ(registry_.pushes()[1].qualifier(0), "host=a");
}

// The scripted answers come one per request, in order, then the standing
// answer, then the handler again once that is unset.
TEST_F(TestRegistryTest, ScriptedErrorsRedirectsAndDelaysPerMethod) {
  registry_.AddEndpoint("t", "127.0.0.1", 1);
  peer_.Script(kResolverInterfaceId, kResolveTargetProcId,
               {Reply::Error(pbrpc::ERRNO, "busy", pbrpc::POSIX_ERROR_EAGAIN),
                Reply::Redirect("direct:127.0.0.1:9"),
                Reply::Pass().WithDelay(milliseconds(150))});
  peer_.SetStandingReply(kResolverInterfaceId, kResolveTargetProcId,
                         Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "down"));
  EXPECT_EQ(peer_.scripted_left(kResolverInterfaceId, kResolveTargetProcId),
            3u);

  resolver::ResolveTargetRequest request;
  request.set_target("t");
  Frame frame = Exchange(kResolverInterfaceId, kResolveTargetProcId, request);
  EXPECT_EQ(frame.header.message_type(), pbrpc::RPC_RESPONSE_ERROR);
  EXPECT_EQ(frame.header.error_response().error_type(), pbrpc::ERRNO);
  EXPECT_EQ(frame.header.error_response().posix_errno(),
            pbrpc::POSIX_ERROR_EAGAIN);

  frame = Exchange(kResolverInterfaceId, kResolveTargetProcId, request);
  EXPECT_EQ(frame.header.error_response().error_type(), pbrpc::REDIRECT);
  EXPECT_EQ(frame.header.error_response().redirect_target(),
            "direct:127.0.0.1:9");

  const auto start = std::chrono::steady_clock::now();
  frame = Exchange(kResolverInterfaceId, kResolveTargetProcId, request);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
  EXPECT_EQ(frame.header.message_type(), pbrpc::RPC_RESPONSE_SUCCESS);

  for (int i = 0; i < 2; ++i) {
    frame = Exchange(kResolverInterfaceId, kResolveTargetProcId, request);
    EXPECT_EQ(frame.header.error_response().error_type(),
              pbrpc::INTERNAL_SERVER_ERROR);
  }
  // Other methods of the interface are not touched.
  EXPECT_EQ(Exchange(kTimeSourceInterfaceId, kGetGlobalTimeProcId,
                     dir::GetGlobalTimeRequest())
                .header.message_type(),
            pbrpc::RPC_RESPONSE_SUCCESS);

  peer_.SetStandingReply(kResolverInterfaceId, kResolveTargetProcId,
                         std::nullopt);
  EXPECT_EQ(Resolve("t").address_size(), 1);
  EXPECT_EQ(peer_.requests_for(kResolverInterfaceId, kResolveTargetProcId), 6);
}

TEST_F(TestRegistryTest, ScriptedSilenceLeavesTheRequestUnanswered) {
  peer_.Script(kTimeSourceInterfaceId, kGetGlobalTimeProcId, {Reply::None()});
  ASSERT_TRUE(client_->Send(
      RequestHeader(1, kTimeSourceInterfaceId, kGetGlobalTimeProcId), ""));
  EXPECT_FALSE(client_->ReadFrame(milliseconds(200)).has_value());
  EXPECT_EQ(peer_.requests_for(kTimeSourceInterfaceId, kGetGlobalTimeProcId),
            1);
}

TEST_F(TestRegistryTest, MalformedRequestsAreAnsweredInvalidArguments) {
  for (const uint32_t proc :
       {kResolveTargetProcId, kResolveTargetBatchProcId}) {
    // A length-delimited field whose length runs past the end.
    ASSERT_TRUE(client_->Send(
        RequestHeader(next_call_id_++, kResolverInterfaceId, proc),
        std::string("\x0a\x7f"
                    "abc",
                    5)));
    const std::optional<Frame> frame = client_->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.error_response().error_type(),
              pbrpc::INVALID_ARGUMENTS);
  }
  EXPECT_TRUE(registry_.resolved_targets().empty());
}

}  // namespace
}  // namespace varnelo::cluster
