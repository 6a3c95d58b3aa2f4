// Copyright the libvarnelo authors.

#include "cluster_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "registry/TIMESOURCE.pb.h"
#include "test_registry.h"
#include "scoped_temp_dir.h"
#include "test_certificates.h"

namespace varnelo::cluster {
namespace {

bool Echoes(uint16_t port, uint32_t call_id) {
  auto client = RawClient::Connect(port);
  if (!client || !client->Send(RequestHeader(call_id, 7, 1), "hi")) {
    return false;
  }
  const std::optional<Frame> response = client->ReadFrame();
  return response && response->header.call_id() == call_id &&
         response->message == "hi";
}

TEST(ClusterProcessTest, ServesControlsAndRestarts) {
  ClusterProcess peer({"--echo=7:1", "--io-threads=1"});
  ASSERT_TRUE(peer.running());
  EXPECT_TRUE(Echoes(peer.tcp_port(), 1));

  peer.Control("fault unknown_call_id=1 count=1");
  EXPECT_FALSE(Echoes(peer.tcp_port(), 2));
  EXPECT_TRUE(Echoes(peer.tcp_port(), 3));
  EXPECT_THROW(peer.Control("fault nosuch=1"), std::runtime_error);
  EXPECT_THROW(peer.Control("dance"), std::runtime_error);

  const uint16_t port = peer.tcp_port();
  const int64_t started = peer.service_start_ms();
  peer.Restart();
  EXPECT_EQ(peer.tcp_port(), port);
  EXPECT_GE(peer.service_start_ms(), started);
  EXPECT_TRUE(Echoes(peer.tcp_port(), 4));

  const int status = peer.Kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(RawClient::Connect(port), nullptr);
}

resolver::ResolveTargetResponse ResolveAt(uint16_t port,
                                          const std::string& target) {
  resolver::ResolveTargetResponse response;
  auto client = RawClient::Connect(port);
  resolver::ResolveTargetRequest request;
  request.set_target(target);
  if (!client || !client->Send(RequestHeader(1, kResolverInterfaceId,
                                             kResolveTargetProcId),
                               request.SerializeAsString())) {
    ADD_FAILURE() << "cannot send";
    return response;
  }
  const std::optional<Frame> frame = client->ReadFrame();
  if (!frame.has_value() ||
      frame->header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS ||
      !response.ParseFromString(frame->message)) {
    ADD_FAILURE() << "no resolution answer";
  }
  return response;
}

TEST(ClusterProcessTest, RegistryFromTheCommandLineAndControl) {
  ClusterProcess peer({"--registry", "--target=volume:v1=127.0.0.1:7001",
                       "--time-offset-ms=-60000"});
  resolver::ResolveTargetResponse v1 = ResolveAt(peer.tcp_port(), "volume:v1");
  ASSERT_EQ(v1.address_size(), 1);
  EXPECT_EQ(v1.address(0).ip(), "127.0.0.1");
  EXPECT_EQ(v1.address(0).port(), 7001);

  peer.Control("target volume:v2 ::1:7002");
  peer.Control("untarget volume:v1");
  EXPECT_EQ(ResolveAt(peer.tcp_port(), "volume:v1").result(),
            resolver::NO_ENTITY);
  const resolver::ResolveTargetResponse v2 =
      ResolveAt(peer.tcp_port(), "volume:v2");
  ASSERT_EQ(v2.address_size(), 1);
  EXPECT_EQ(v2.address(0).ip(), "::1");

  auto client = RawClient::Connect(peer.tcp_port());
  ASSERT_NE(client, nullptr);
  const int64_t before =
      std::chrono::duration_cast<milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(client->Send(
      RequestHeader(1, kTimeSourceInterfaceId, kGetGlobalTimeProcId), ""));
  std::optional<Frame> frame = client->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  dir::GetGlobalTimeResponse time;
  ASSERT_TRUE(time.ParseFromString(frame->message));
  EXPECT_NEAR(static_cast<double>(time.time_in_milliseconds()),
              static_cast<double>(before - 60000), 5000.0);

  peer.Control("script 11001:1 redirect direct:127.0.0.1:9");
  peer.Control("script 11001:1 error 19");
  ASSERT_TRUE(client->Send(
      RequestHeader(2, kTimeSourceInterfaceId, kGetGlobalTimeProcId), ""));
  frame = client->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.error_response().redirect_target(),
            "direct:127.0.0.1:9");
  ASSERT_TRUE(client->Send(
      RequestHeader(3, kTimeSourceInterfaceId, kGetGlobalTimeProcId), ""));
  frame = client->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->header.error_response().error_type(), pbrpc::TIMEOUT);

  EXPECT_THROW(peer.Control("script 11001 error 19"), std::runtime_error);
  EXPECT_THROW(peer.Control("script 11001:1 error 9999"), std::runtime_error);
  EXPECT_THROW(peer.Control("target volume:v3 nowhere"), std::runtime_error);
}

TEST(ClusterProcessTest, RegistryCommandsNeedTheRegistry) {
  ClusterProcess peer({"--echo=7:1"});
  EXPECT_THROW(peer.Control("target volume:v1 127.0.0.1:1"),
               std::runtime_error);
  // Scripts work on any method.
  peer.Control("script 7:1 silent");
  auto client = RawClient::Connect(peer.tcp_port());
  ASSERT_TRUE(client->Send(RequestHeader(1, 7, 1), "x"));
  EXPECT_FALSE(client->ReadFrame(milliseconds(300)).has_value());
  EXPECT_TRUE(Echoes(peer.tcp_port(), 2));
}

TEST(ClusterProcessTest, FaultsFromTheCommandLine) {
  ClusterProcess peer({"--echo=7:1", "--fault=silent=1"});
  auto client = RawClient::Connect(peer.tcp_port());
  ASSERT_TRUE(client->Send(RequestHeader(1, 7, 1), "x"));
  EXPECT_FALSE(client->ReadFrame(milliseconds(300)).has_value());
  peer.Control("clear");
  ASSERT_TRUE(client->Send(RequestHeader(2, 7, 1), "x"));
  EXPECT_TRUE(client->ReadFrame().has_value());
}

TEST(ClusterProcessTest, TlsFromTheCommandLine) {
  ScopedTempDir dir;
  const TestCertificates certificates = MakeTestCertificates(dir.path());
  ClusterProcess peer({"--echo=7:1",
                       "--certificate=" + certificates.server.certificate,
                       "--key=" + certificates.server.key});
  ASSERT_NE(peer.tls_port(), 0);
  auto client = RawClient::ConnectTls(peer.tls_port(), certificates.ca);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(RequestHeader(1, 7, 1), "x"));
  EXPECT_TRUE(client->ReadFrame().has_value());
}

TEST(ClusterProcessTest, BadFlagsFailToStart) {
  for (const char* flag :
       {"--nosuch", "--echo=7", "--fault=silent=3", "--tcp-port=99999",
        "--access-key=id:abc", "--target=volume:v1", "--target=v=host:99999",
        "--time-offset-ms=soon"}) {
    EXPECT_THROW(ClusterProcess({flag}), std::runtime_error) << flag;
  }
}

}  // namespace
}  // namespace varnelo::cluster
