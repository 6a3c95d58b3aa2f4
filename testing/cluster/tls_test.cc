// Copyright the libvarnelo authors.
//
// The peer's TLS side against `openssl s_client` and an OpenSSL client of
// the test's own, with certificates made by the cluster's script.

#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "raw_client_for_testing.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_certificates.h"

namespace varnelo::cluster {
namespace {

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    result.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { certificates_ = MakeTestCertificates(dir_.path()); }

  std::unique_ptr<RpcPeer> StartPeer(const KeyPair& pair) {
    PeerOptions options;
    options.certificate_chain_file = pair.certificate;
    options.private_key_file = pair.key;
    auto peer = std::make_unique<RpcPeer>(options);
    peer->RegisterEcho(7, 1);
    peer->Start();
    return peer;
  }

  ScopedTempDir dir_;
  TestCertificates certificates_;
};

TEST_F(TlsTest, OpensslClientChecksChainHostAndDates) {
  struct Case {
    const char* name;
    KeyPair TestCertificates::*pair;
    std::string verify;
    bool succeeds;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"good host name", &TestCertificates::server,
       "-verify_hostname localhost", true, "Verification: OK"},
      {"good address", &TestCertificates::server, "-verify_ip 127.0.0.1", true,
       "Verification: OK"},
      {"wrong host", &TestCertificates::wrong_host,
       "-verify_hostname localhost", false, "hostname mismatch"},
      {"expired", &TestCertificates::expired, "-verify_hostname localhost",
       false, "certificate has expired"},
      {"unknown CA", &TestCertificates::untrusted, "-verify_hostname localhost",
       false, "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(certificates_.*(c.pair));
    const CommandResult result = RunCommand(
        "openssl s_client -brief -connect 127.0.0.1:" +
        std::to_string(peer->tls_port()) + " -CAfile " + certificates_.ca +
        " -verify_return_error " + c.verify + " < /dev/null");
    EXPECT_EQ(result.exit_code == 0, c.succeeds) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    // The peer may see the client's alert only after s_client has exited.
    const int64_t expected = c.succeeds ? 0 : 1;
    for (int i = 0; i < 500 && peer->stats().tls_handshakes_failed != expected;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peer->stats().tls_handshakes_failed, expected);
  }
}

TEST_F(TlsTest, RoundTripOverTls) {
  auto peer = StartPeer(certificates_.server);
  auto client = RawClient::ConnectTls(peer->tls_port(), certificates_.ca);
  ASSERT_NE(client, nullptr);
  const std::string data(1 << 20, 'd');
  ASSERT_TRUE(client->Send(RequestHeader(9, 7, 1), "over tls", data));
  const std::optional<Frame> response = client->ReadFrame();
  ASSERT_TRUE(response.has_value()) << FrameStatusName(client->status());
  EXPECT_EQ(response->message, "over tls");
  EXPECT_EQ(response->data, data);

  // Misbehaviours apply on TLS too.
  Faults faults;
  faults.reset_mid_frame = true;
  peer->SetFaults(faults);
  ASSERT_TRUE(client->Send(RequestHeader(10, 7, 1), std::string(5000, 'm')));
  EXPECT_FALSE(client->ReadFrame().has_value());
  EXPECT_NE(client->end(), RawClient::End::kOpen);
}

TEST_F(TlsTest, PlaintextOnTheTlsPortEndsThatConnection) {
  auto peer = StartPeer(certificates_.server);
  auto client = RawClient::Connect(peer->tls_port());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(RequestHeader(1, 7, 1), "plain"));
  EXPECT_NE(client->WaitForEnd(milliseconds(5000)), RawClient::End::kOpen);
  EXPECT_EQ(peer->stats().tls_handshakes_failed, 1);
  // The plain port of the same peer is unaffected.
  auto plain = RawClient::Connect(peer->tcp_port());
  ASSERT_TRUE(plain->Send(RequestHeader(2, 7, 1), "plain"));
  EXPECT_TRUE(plain->ReadFrame().has_value());
}

TEST_F(TlsTest, UnusableKeyFailsAtStart) {
  PeerOptions options;
  options.certificate_chain_file = certificates_.server.certificate;
  options.private_key_file = certificates_.wrong_host.key;  // not its key
  RpcPeer peer(options);
  EXPECT_ANY_THROW(peer.Start());
  EXPECT_FALSE(peer.running());
}

}  // namespace
}  // namespace varnelo::cluster
