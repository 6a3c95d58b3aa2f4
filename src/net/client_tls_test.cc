// Copyright the libvarnelo authors.
//
// Both network clients over TLS against the test cluster's RPC peer: a
// request to an encrypting target travels in TLS and is answered when the
// peer's chain and address check out; a wrong host, an unknown authority
// or an expired certificate fail that request once, with a text that says
// which, and the client goes on serving a good peer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/SERVICEPING.pb.h"
#include "net/buffer_pool.h"
#include "net/client.h"
#include "net/client_test_support.h"
#include "net/endpoint_monitor.h"
#include "net/multi_core_client.h"
#include "net/recording_callback_for_testing.h"
#include "net/ssl_options.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_certificates.h"

namespace varnelo::rpc {
namespace {

using client_testing::EchoRequest;
using client_testing::kDeadline;
using client_testing::LoopbackTarget;
using client_testing::NextCallId;

struct ClientKind {
  const char* name;
  std::function<std::unique_ptr<RpcClient>(std::shared_ptr<SSLOptions>)> make;
};

const ClientKind kClientKinds[] = {
    {"default",
     [](std::shared_ptr<SSLOptions> ssl) -> std::unique_ptr<RpcClient> {
       return std::make_unique<Client>(
           /*connect_timeout_s=*/5, /*check_interval_s=*/1,
           /*linger_timeout_s=*/600, std::move(ssl), "V-rpc-wrk9",
           std::make_shared<EndpointMonitor>(), nullptr);
     }},
    {"multi-core",
     [](std::shared_ptr<SSLOptions> ssl) -> std::unique_ptr<RpcClient> {
       return std::make_unique<MultiCoreClient>(
           /*connect_timeout_s=*/5, /*check_interval_s=*/1,
           /*linger_timeout_s=*/600, std::move(ssl), "asio");
     }},
};

class ClientTlsTest : public ::testing::TestWithParam<ClientKind> {
 protected:
  void SetUp() override {
    certificates_ = cluster::MakeTestCertificates(dir_.path());
    client_ = GetParam().make(std::make_shared<SSLOptions>(
        true, certificates_.ca, "", "", "", "", "", "", "", "", "",
        /*negotiate_mode=*/false));
    client_->Start();
  }

  void TearDown() override { client_->Stop(); }

  std::unique_ptr<cluster::RpcPeer> StartPeer(const cluster::KeyPair& pair) {
    cluster::PeerOptions options;
    options.udp = false;
    options.certificate_chain_file = pair.certificate;
    options.private_key_file = pair.key;
    auto peer = std::make_unique<cluster::RpcPeer>(options);
    peer->RegisterEcho(client_testing::kEchoInterface,
                       client_testing::kEchoProc);
    peer->Start();
    return peer;
  }

  // One echo request to the peer's TLS port; waits for its end.
  void Send(const cluster::RpcPeer& peer, RecordingCallback* callback,
            const std::string& token) {
    client_->SendRequest(
        EchoRequest(LoopbackTarget(peer.tls_port(), /*encrypt=*/true),
                    NextCallId(), token, callback, /*timeout_ms=*/60000));
    ASSERT_TRUE(
        client_testing::WaitUntil([&] { return callback->completions() > 0; }));
  }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::TestCertificates certificates_;
  std::unique_ptr<RpcClient> client_;
};

TEST_P(ClientTlsTest, GoodChainCarriesTheCall) {
  auto peer = StartPeer(certificates_.server);
  for (const char* token : {"first over tls", "second on the same link"}) {
    RecordingCallback callback;
    Send(*peer, &callback, token);
    ASSERT_EQ(RecordingCallback::kFinished, callback.outcome())
        << callback.error().ShortDebugString();
    EXPECT_EQ(0, callback.breaches());
    pbrpc::ServicePingRequest echoed;
    ASSERT_TRUE(echoed.ParseFromString(callback.message()));
    EXPECT_EQ(token, echoed.token());
  }
}

TEST_P(ClientTlsTest, BadCertificateFailsTheRequestWithItsReason) {
  const struct {
    const char* name;
    cluster::KeyPair cluster::TestCertificates::*pair;
    const char* reason;
  } cases[] = {
      // The target is an address, so the name check is the address check.
      {"wrong host", &cluster::TestCertificates::wrong_host,
       "IP address mismatch"},
      {"expired", &cluster::TestCertificates::expired,
       "certificate has expired"},
      {"unknown authority", &cluster::TestCertificates::untrusted,
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(certificates_.*c.pair);
    RecordingCallback callback;
    Send(*peer, &callback, "must not arrive");
    ASSERT_EQ(RecordingCallback::kFailed, callback.outcome());
    EXPECT_EQ(1, callback.completions());
    EXPECT_EQ(0, callback.breaches());
    EXPECT_FALSE(callback.from_server());
    const std::string text = callback.error().error_message();
    EXPECT_NE(std::string::npos, text.find("certificate verify failed"))
        << text;
    EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
  }
  // The refusals left the client able to talk to a peer it trusts.
  auto good = StartPeer(certificates_.server);
  RecordingCallback callback;
  Send(*good, &callback, "after the refusals");
  EXPECT_EQ(RecordingCallback::kFinished, callback.outcome())
      << callback.error().ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(BothClients, ClientTlsTest,
                         ::testing::ValuesIn(kClientKinds),
                         [](const ::testing::TestParamInfo<ClientKind>& info) {
                           return info.param.name[0] == 'd' ? "Default"
                                                            : "MultiCore";
                         });

}  // namespace
}  // namespace varnelo::rpc
