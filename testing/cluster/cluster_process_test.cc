// Copyright the libvarnelo authors.

#include "cluster_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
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
  for (const char* flag : {"--nosuch", "--echo=7", "--fault=silent=3",
                           "--tcp-port=99999", "--access-key=id:abc"}) {
    EXPECT_THROW(ClusterProcess({flag}), std::runtime_error) << flag;
  }
}

}  // namespace
}  // namespace varnelo::cluster
