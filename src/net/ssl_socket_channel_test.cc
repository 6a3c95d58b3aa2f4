// Copyright the libvarnelo authors.
//
// The TLS channel against the test cluster's RPC peer (certificates from
// the cluster's script) and against `openssl s_server` (certificates from
// the network tests' script): a good chain and name connect, a wrong
// name, an unknown authority and an expired certificate fail with a text
// that says which.

#include "net/ssl_socket_channel.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/peer_test_support.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/connection_metrics.h"
#include "net/tls_test_material.h"
#include "rpc_peer.h"
#include "scoped_temp_dir.h"
#include "test_certificates.h"

namespace varnelo::rpc {
namespace {

using testing_peer::RequestFrame;
using testing_peer::TokenOf;
using testing_peer::Waiter;

constexpr uint32_t kEchoInterface = 7;
constexpr uint32_t kEchoProc = 1;

asio::ip::tcp::endpoint Loopback(uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

std::error_code Connect(AbstractSocketChannel* channel,
                        const asio::ip::tcp::endpoint& endpoint) {
  Waiter<std::error_code> done;
  channel->async_connect(endpoint,
                         [&](const std::error_code& ec) { done.Set(ec); });
  const std::optional<std::error_code> ec = done.Wait();
  EXPECT_TRUE(ec.has_value()) << "connect never completed";
  return ec.value_or(asio::error::timed_out);
}

struct Gauges {
  int64_t plaintext = GetConnectionMetrics().connections_plaintext.Get();
  int64_t encrypted = GetConnectionMetrics().connections_encrypted.Get();
};

class SslSocketChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = cluster::MakeTestCertificates(dir_.path());
  }

  std::unique_ptr<cluster::RpcPeer> StartPeer(const cluster::KeyPair& pair) {
    cluster::PeerOptions options;
    options.udp = false;
    options.certificate_chain_file = pair.certificate;
    options.private_key_file = pair.key;
    auto peer = std::make_unique<cluster::RpcPeer>(options);
    peer->RegisterEcho(kEchoInterface, kEchoProc);
    peer->Start();
    return peer;
  }

  std::shared_ptr<AsioService> Service(bool negotiate) {
    return std::make_shared<AsioService>(
        std::make_shared<SSLOptions>(true, certificates_.ca, "", "", "", "", "",
                                     "", "", "", "", negotiate),
        2);
  }

  static void RoundTrip(AbstractSocketChannel* channel, uint32_t call_id) {
    const std::string token = "secret-" + std::to_string(call_id);
    const BufferView frame =
        RequestFrame(call_id, kEchoInterface, kEchoProc, token);
    std::error_code ec;
    channel->write({asio::const_buffer(frame.memory(), frame.size())}, ec);
    ASSERT_FALSE(ec) << ec.message();
    char marker_bytes[RecordMarker::kSize];
    channel->read(asio::buffer(marker_bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
    const RecordMarker marker(marker_bytes);
    BufferView header = GetBufferPool()->AllocateView(marker.header_len());
    BufferView message = GetBufferPool()->AllocateView(marker.message_length());
    channel->read({asio::buffer(header.memory(), header.size()),
                   asio::buffer(message.memory(), message.size())},
                  ec);
    ASSERT_FALSE(ec) << ec.message();
    pbrpc::RPCHeader parsed;
    std::string error;
    ASSERT_EQ(0, ParseRpcResponse(header, message, "peer", &parsed, &error))
        << error;
    EXPECT_EQ(call_id, parsed.call_id());
    EXPECT_EQ(token, TokenOf(message));
  }

  ScopedGlobalBufferPool pool_;
  cluster::ScopedTempDir dir_;
  cluster::TestCertificates certificates_;
};

TEST_F(SslSocketChannelTest, PeerCertificateChecksAgainstTheTestPeer) {
  const struct {
    const char* name;
    cluster::KeyPair cluster::TestCertificates::*pair;
    const char* peer_name;
    const char* refusal;  // null: the handshake succeeds
  } cases[] = {
      {"good name", &cluster::TestCertificates::server, "localhost", nullptr},
      {"good address", &cluster::TestCertificates::server, "127.0.0.1",
       nullptr},
      {"other address", &cluster::TestCertificates::server, "127.0.0.2",
       "IP address mismatch"},
      {"wrong host", &cluster::TestCertificates::wrong_host, "localhost",
       "hostname mismatch"},
      {"expired", &cluster::TestCertificates::expired, "localhost",
       "certificate has expired"},
      {"unknown authority", &cluster::TestCertificates::untrusted, "localhost",
       "unable to get local issuer certificate"},
  };
  auto service = Service(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer(certificates_.*c.pair);
    const Gauges before;
    auto channel = service->CreateChannel(true, c.peer_name);
    const std::error_code ec =
        Connect(channel.get(), Loopback(peer->tls_port()));
    if (c.refusal == nullptr) {
      ASSERT_FALSE(ec) << DescribeTlsError(ec);
      EXPECT_EQ(before.encrypted + 1,
                GetConnectionMetrics().connections_encrypted.Get());
      RoundTrip(channel.get(), 1);
      RoundTrip(channel.get(), 2);
    } else {
      ASSERT_TRUE(ec);
      EXPECT_TRUE(IsTlsError(ec)) << ec.category().name();
      EXPECT_EQ("certificate verify failed: " + std::string(c.refusal),
                DescribeTlsError(ec));
      EXPECT_EQ(before.encrypted,
                GetConnectionMetrics().connections_encrypted.Get());
      EXPECT_FALSE(channel->security_information().has_value());
    }
    channel->close();
    EXPECT_EQ(before.encrypted,
              GetConnectionMetrics().connections_encrypted.Get());
    EXPECT_EQ(before.plaintext,
              GetConnectionMetrics().connections_plaintext.Get());
  }
}

TEST_F(SslSocketChannelTest, DataStaysInTlsRecordsInBothModes) {
  auto peer = StartPeer(certificates_.server);
  const struct {
    bool negotiate;
    bool target_requires_encryption;
    ChannelSecurityInformation::Mode mode;
  } cases[] = {
      {false, false, ChannelSecurityInformation::AUTHENTICATE},
      {false, true, ChannelSecurityInformation::AUTHENTICATE},
      {true, true, ChannelSecurityInformation::NEGOTIATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "negotiate " << c.negotiate << " require "
                 << c.target_requires_encryption);
    auto service = Service(c.negotiate);
    const Gauges before;
    auto channel =
        service->CreateChannel(c.target_requires_encryption, "localhost");
    ASSERT_FALSE(Connect(channel.get(), Loopback(peer->tls_port())));
    // The peer reads TLS records only: a round trip proves the bytes were
    // never sent bare.
    RoundTrip(channel.get(), 7);
    const Expected<ChannelSecurityInformation> security =
        channel->security_information();
    ASSERT_TRUE(security.has_value()) << security.error();
    EXPECT_EQ(c.mode, security->mode);
    EXPECT_TRUE(security->data_encryption);
    EXPECT_NE(std::string::npos,
              security->transport_security.cipher.find("(TLSv1."))
        << security->transport_security.cipher;
    EXPECT_NE(std::string::npos,
              security->transport_security.peer_cert.find("CN = server"))
        << security->transport_security.peer_cert;
    EXPECT_EQ(before.encrypted + 1,
              GetConnectionMetrics().connections_encrypted.Get());
    EXPECT_EQ(before.plaintext,
              GetConnectionMetrics().connections_plaintext.Get());
    channel->close();
    channel->close();
    EXPECT_EQ(before.encrypted,
              GetConnectionMetrics().connections_encrypted.Get());
  }
}

// The status pages and the endpoint monitor ask a channel how it is
// secured from their own threads while the connection's traffic uses the
// TLS object; the answer must come from what the handshake found, never
// from that object, and stay the same throughout.
TEST_F(SslSocketChannelTest, ConcurrentSecurityQueriesDuringTraffic) {
  auto peer = StartPeer(certificates_.server);
  auto service = Service(false);
  auto channel = service->CreateChannel(true, "localhost");
  ASSERT_FALSE(Connect(channel.get(), Loopback(peer->tls_port())));
  const Expected<ChannelSecurityInformation> first =
      channel->security_information();
  ASSERT_TRUE(first.has_value()) << first.error();
  std::atomic<bool> asking{true};
  std::atomic<int> differing{0};
  std::thread asker([&] {
    while (asking.load()) {
      const Expected<ChannelSecurityInformation> now =
          channel->security_information();
      if (!now ||
          now->transport_security.cipher != first->transport_security.cipher ||
          now->transport_security.peer_cert !=
              first->transport_security.peer_cert) {
        ++differing;
      }
    }
  });
  for (uint32_t call_id = 1; call_id <= 50; ++call_id)
    RoundTrip(channel.get(), call_id);
  asking = false;
  asker.join();
  EXPECT_EQ(0, differing.load());
  channel->close();
  EXPECT_FALSE(channel->security_information().has_value());
}

TEST_F(SslSocketChannelTest, CloseDuringTheHandshakeAborts) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, Loopback(0));
  auto service = Service(false);
  const Gauges before;
  auto channel = service->CreateChannel(true, "localhost");
  Waiter<std::error_code> done;
  channel->async_connect(silent.local_endpoint(),
                         [&](const std::error_code& ec) { done.Set(ec); });
  // Accepted, then never answered: the client hello waits for a reply.
  asio::ip::tcp::socket accepted = silent.accept();
  channel->close();
  const std::optional<std::error_code> ec = done.Wait();
  ASSERT_TRUE(ec.has_value());
  EXPECT_EQ(asio::error::operation_aborted, *ec) << ec->message();
  EXPECT_EQ(before.encrypted,
            GetConnectionMetrics().connections_encrypted.Get());
  EXPECT_EQ(before.plaintext,
            GetConnectionMetrics().connections_plaintext.Get());
  // A closed TLS channel stays closed.
  Waiter<std::error_code> again;
  channel->async_connect(silent.local_endpoint(),
                         [&](const std::error_code& e) { again.Set(e); });
  EXPECT_EQ(asio::error::operation_aborted,
            again.Wait().value_or(std::error_code()));
}

TEST_F(SslSocketChannelTest, PlainPeerOnTheOtherEndFailsTheHandshake) {
  // A plaintext RPC port answers the client hello with nothing TLS can use.
  cluster::RpcPeer plain{cluster::PeerOptions{}};
  plain.Start();
  auto service = Service(false);
  auto channel = service->CreateChannel(true, "localhost");
  const std::error_code ec = Connect(channel.get(), Loopback(plain.tcp_port()));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(channel->security_information().has_value());
  channel->close();
}

// `openssl s_server -www` as the far end, with the network tests' own
// certificates.
TEST(SslSocketChannelOpensslTest, ChecksChainNameAndDatesAgainstOpensslServer) {
  using testing_tls::OpensslServer;
  using testing_tls::PathOf;
  ScopedGlobalBufferPool pool;
  auto service = std::make_shared<AsioService>(
      std::make_shared<SSLOptions>(true, PathOf("ca.pem"), "", "", "", "", "",
                                   "", "", "", "", false),
      1);
  const struct {
    const char* cert;
    const char* key;
    const char* refusal;
  } cases[] = {
      {"server.pem", "server.key", nullptr},
      {"wrong_host.pem", "wrong_host.key", "hostname mismatch"},
      {"expired.pem", "expired.key", "certificate has expired"},
      {"unknown_ca_server.pem", "unknown_ca_server.key",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    OpensslServer server(c.cert, c.key);
    auto channel = service->CreateChannel(true, "localhost");
    const std::error_code ec = Connect(channel.get(), Loopback(server.port()));
    if (c.refusal != nullptr) {
      EXPECT_EQ(std::string("certificate verify failed: ") + c.refusal,
                DescribeTlsError(ec));
      channel->close();
      continue;
    }
    ASSERT_FALSE(ec) << DescribeTlsError(ec);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    std::error_code write_error;
    channel->write({asio::buffer(request)}, write_error);
    ASSERT_FALSE(write_error) << write_error.message();
    std::string answer;
    std::vector<char> chunk(4096);
    std::error_code read_error;
    while (!read_error) {
      const size_t n = channel->read_some(asio::buffer(chunk), read_error);
      answer.append(chunk.data(), n);
    }
    EXPECT_EQ(0u, answer.find("HTTP/1.0 200 ok")) << answer.substr(0, 200);
    channel->close();
  }
}

}  // namespace
}  // namespace varnelo::rpc
