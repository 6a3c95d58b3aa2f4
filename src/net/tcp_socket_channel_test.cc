// Copyright the libvarnelo authors.
//
// The TCP channel against the test cluster's RPC peer and against plain
// loopback sockets.

#include "net/tcp_socket_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/peer_test_support.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/connection_metrics.h"
#include "net/ssl_options.h"
#include "rpc_peer.h"

// Its own namespace: the tests of a folder compile in batches.
namespace varnelo::rpc::tcp_socket_channel_test {
namespace {

using testing_peer::RequestFrame;
using testing_peer::TokenOf;
using testing_peer::Waiter;

constexpr uint32_t kEchoInterface = 7;
constexpr uint32_t kEchoProc = 1;

int SocketOption(const std::string& fd_text, int level, int name) {
  int value = -1;
  socklen_t size = sizeof(value);
  EXPECT_EQ(0, getsockopt(std::stoi(fd_text), level, name, &value, &size));
  return value;
}

// A listening socket on loopback for plain channels to connect to, with
// the buffer pool and the I/O service those channels need.
class LoopbackAcceptor {
 public:
  // A plain channel connected to the acceptor, whose end of the connection
  // lands in `peer` (made on io()); null, with a failure, when the connect
  // fails.
  std::unique_ptr<AbstractSocketChannel> Connect(asio::ip::tcp::socket* peer) {
    std::unique_ptr<AbstractSocketChannel> channel =
        service_.CreateChannel(false, "127.0.0.1");
    // Shared with the handler, which may still run after a wait that gave
    // up.
    auto connected = std::make_shared<Waiter<std::error_code>>();
    channel->async_connect(
        acceptor_.local_endpoint(),
        [connected](const std::error_code& ec) { connected->Set(ec); });
    acceptor_.accept(*peer);
    const std::error_code ec =
        connected->Wait().value_or(asio::error::timed_out);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return nullptr;
    return channel;
  }

  asio::io_context& io() { return io_; }

 private:
  ScopedGlobalBufferPool pool_;
  AsioService service_{std::make_shared<SSLOptions>(), 2};
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_,
                                    {asio::ip::make_address("127.0.0.1"), 0}};
};

class TcpSocketChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.RegisterEcho(kEchoInterface, kEchoProc);
    peer_.Start();
  }

  asio::ip::tcp::endpoint PeerEndpoint() const {
    return {asio::ip::make_address("127.0.0.1"), peer_.tcp_port()};
  }

  static std::error_code Connect(AbstractSocketChannel* channel,
                                 const asio::ip::tcp::endpoint& endpoint) {
    Waiter<std::error_code> done;
    channel->async_connect(endpoint,
                           [&](const std::error_code& ec) { done.Set(ec); });
    const std::optional<std::error_code> ec = done.Wait();
    EXPECT_TRUE(ec.has_value()) << "connect never completed";
    return ec.value_or(asio::error::timed_out);
  }

  // Sends one echo request and reads its response synchronously.
  static void RoundTrip(AbstractSocketChannel* channel, uint32_t call_id,
                        const std::string& token) {
    const BufferView frame =
        RequestFrame(call_id, kEchoInterface, kEchoProc, token);
    std::error_code ec;
    channel->write({asio::const_buffer(frame.memory(), frame.size())}, ec);
    ASSERT_FALSE(ec) << ec.message();
    char marker_bytes[RecordMarker::kSize];
    ASSERT_EQ(sizeof(marker_bytes),
              channel->read(asio::buffer(marker_bytes), ec));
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
  std::shared_ptr<AsioService> service_ =
      std::make_shared<AsioService>(nullptr, 2);
  cluster::RpcPeer peer_{cluster::PeerOptions{}};
};

TEST_F(TcpSocketChannelTest, RoundTripWithSocketOptionsQueriesAndGauge) {
  const int64_t plaintext = GetConnectionMetrics().connections_plaintext.Get();
  std::unique_ptr<AbstractSocketChannel> channel =
      service_->CreateChannel(false, "127.0.0.1");
  ASSERT_NE(nullptr, dynamic_cast<TCPSocketChannel*>(channel.get()));
  ASSERT_FALSE(Connect(channel.get(), PeerEndpoint()));
  EXPECT_EQ(plaintext + 1, GetConnectionMetrics().connections_plaintext.Get());

  const Expected<std::string> fd = channel->file_handle();
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(1, SocketOption(*fd, IPPROTO_TCP, TCP_NODELAY));
  EXPECT_EQ(peer_.tcp_port(), channel->remote_port().value_or(0));
  EXPECT_EQ("127.0.0.1", channel->remote_address().value_or(""));
  EXPECT_EQ("127.0.0.1", channel->local_address().value_or(""));
  EXPECT_NE(0, channel->local_port().value_or(0));
  const Expected<ChannelSecurityInformation> security =
      channel->security_information();
  ASSERT_TRUE(security.has_value());
  EXPECT_EQ(ChannelSecurityInformation::PLAINTEXT, security->mode);
  EXPECT_EQ("", security->transport_security.cipher);
  EXPECT_EQ("", security->transport_security.peer_cert);
  EXPECT_FALSE(security->data_encryption);

  for (uint32_t call_id = 1; call_id <= 3; ++call_id) {
    RoundTrip(channel.get(), call_id, "token-" + std::to_string(call_id));
  }

  channel->close();
  EXPECT_EQ(plaintext, GetConnectionMetrics().connections_plaintext.Get());
  // The socket closes on its strand; a read started after the close is
  // queued behind it and finds the socket gone.
  char byte = 0;
  Waiter<std::error_code> read_done;
  channel->async_read_some(
      asio::buffer(&byte, 1),
      [&](const std::error_code& ec, std::size_t) { read_done.Set(ec); });
  EXPECT_EQ(asio::error::bad_descriptor,
            read_done.Wait().value_or(std::error_code()));
  EXPECT_EQ("-1", channel->file_handle().value_or(""));
  const Expected<uint16_t> port = channel->remote_port();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(0u, port.error().find("remote_endpoint: ")) << port.error();
  EXPECT_NE(std::string::npos, port.error().find("Bad file descriptor"))
      << port.error();
  std::error_code ec;
  EXPECT_EQ(0u, channel->available(ec));
  EXPECT_EQ(asio::error::bad_descriptor, ec);
  channel->close();
  EXPECT_EQ(plaintext, GetConnectionMetrics().connections_plaintext.Get());
}

TEST_F(TcpSocketChannelTest, RefusedConnectCountsNothing) {
  asio::ip::tcp::endpoint unused;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unused = acceptor.local_endpoint();
  }
  const int64_t plaintext = GetConnectionMetrics().connections_plaintext.Get();
  std::unique_ptr<AbstractSocketChannel> channel =
      service_->CreateChannel(false, "127.0.0.1");
  EXPECT_EQ(asio::error::connection_refused, Connect(channel.get(), unused));
  EXPECT_EQ(plaintext, GetConnectionMetrics().connections_plaintext.Get());
  channel->close();
  EXPECT_EQ(plaintext, GetConnectionMetrics().connections_plaintext.Get());
}

TEST_F(TcpSocketChannelTest, ClosedChannelConnectsAgainOnANewSocket) {
  const int64_t plaintext = GetConnectionMetrics().connections_plaintext.Get();
  std::unique_ptr<AbstractSocketChannel> channel =
      service_->CreateChannel(false, "127.0.0.1");
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(Connect(channel.get(), PeerEndpoint()));
    EXPECT_EQ(plaintext + 1,
              GetConnectionMetrics().connections_plaintext.Get());
    EXPECT_EQ(1, SocketOption(channel->file_handle().value(), IPPROTO_TCP,
                              TCP_NODELAY));
    RoundTrip(channel.get(), 10 + round, "again");
    channel->close();
    EXPECT_EQ(plaintext, GetConnectionMetrics().connections_plaintext.Get());
  }
}

TEST_F(TcpSocketChannelTest, Ipv6EndpointOpensAnIpv6Socket) {
  asio::io_context io;
  std::error_code ec;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint any6(asio::ip::make_address("::1"), 0);
  acceptor.open(any6.protocol(), ec);
  if (!ec) acceptor.bind(any6, ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();

  std::unique_ptr<AbstractSocketChannel> channel =
      service_->CreateChannel(false, "::1");
  ASSERT_FALSE(Connect(channel.get(), acceptor.local_endpoint()));
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  ASSERT_EQ(0, getsockname(std::stoi(channel->file_handle().value()),
                           reinterpret_cast<sockaddr*>(&address), &size));
  EXPECT_EQ(AF_INET6, address.ss_family);
  EXPECT_EQ("::1", channel->remote_address().value_or(""));
  channel->close();
}

TEST_F(TcpSocketChannelTest, PeerResettingMidFrameEndsTheReadWithWhatArrived) {
  std::unique_ptr<AbstractSocketChannel> channel =
      service_->CreateChannel(false, "127.0.0.1");
  ASSERT_FALSE(Connect(channel.get(), PeerEndpoint()));
  cluster::Faults faults;
  faults.reset_mid_frame = true;
  peer_.SetFaults(faults);
  const BufferView frame = RequestFrame(1, kEchoInterface, kEchoProc, "half");
  std::error_code ec;
  channel->write({asio::const_buffer(frame.memory(), frame.size())}, ec);
  ASSERT_FALSE(ec);
  std::vector<char> everything(1 << 16);
  const size_t got = channel->read(asio::buffer(everything), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset)
      << ec.message();
  EXPECT_LT(got, everything.size());
  channel->close();
}

}  // namespace
}  // namespace varnelo::rpc::tcp_socket_channel_test

namespace varnelo::rpc::tcp_socket_channel_test {
namespace {

// A large write proceeds in many steps, each started from the previous
// step's completion on an I/O thread; a close from the test's thread lands
// among them while a third thread keeps asking the channel for its
// addresses, as the multi-core transport and the status pages do. Every
// write must end once, with an error, and neither the closes nor the
// queries may race the steps (ThreadSanitizer watches the socket).
TEST(TcpSocketChannelConcurrentTest, CloseFromAnotherThreadDuringALargeWrite) {
  constexpr int kRounds = 20;
  constexpr size_t kWriteBytes = 16 << 20;
  LoopbackAcceptor loopback;
  const std::vector<char> payload(kWriteBytes, 'x');
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Accepted but never read: the write stalls once the buffers fill.
    asio::ip::tcp::socket peer(loopback.io());
    std::unique_ptr<AbstractSocketChannel> channel = loopback.Connect(&peer);
    ASSERT_NE(nullptr, channel);

    std::atomic<bool> asking{true};
    std::thread asker([&] {
      while (asking.load()) {
        std::error_code ec;
        channel->available(ec);
        (void)channel->local_port();
        (void)channel->remote_address();
        (void)channel->file_handle();
      }
    });
    Waiter<std::error_code> written;
    channel->async_write(
        {asio::buffer(payload)},
        [&](const std::error_code& ec, std::size_t) { written.Set(ec); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    channel->close();
    const std::optional<std::error_code> ec = written.Wait();
    asking = false;
    asker.join();
    ASSERT_TRUE(ec.has_value()) << "the write never ended";
    EXPECT_TRUE(*ec) << "a write cut by close reported success";
    EXPECT_EQ("-1", channel->file_handle().value_or(""));
  }
}

}  // namespace
}  // namespace varnelo::rpc::tcp_socket_channel_test

namespace varnelo::rpc::tcp_socket_channel_test {
namespace {

// Blocking calls run on the caller's thread (the multi-core transport's
// synchronous send, the default client's direct writes) while the owner
// closes the channel from another. The close must end the stalled call
// with an error, and must not free or change the socket under it: under
// ThreadSanitizer a close that reached the socket during the call shows
// as a race, and a descriptor freed under it could be reused by the next
// socket before the call's next step.
TEST(TcpSocketChannelConcurrentTest, CloseEndsABlockingCallOnAnotherThread) {
  constexpr size_t kWriteBytes = 16 << 20;
  LoopbackAcceptor loopback;
  const struct {
    const char* name;
    // Stalls: the peer never reads, or never writes.
    std::function<std::error_code(AbstractSocketChannel*)> call;
    // The call is under way once the peer holds this many bytes; with 0
    // it cannot be seen, and the close may also come first.
    size_t bytes_at_peer;
  } cases[] = {
      {"write to a peer that never reads",
       [](AbstractSocketChannel* channel) {
         const std::vector<char> payload(kWriteBytes, 'x');
         std::error_code ec;
         channel->write({asio::buffer(payload)}, ec);
         return ec;
       },
       1},
      {"read from a peer that never writes",
       [](AbstractSocketChannel* channel) {
         char bytes[16];
         std::error_code ec;
         channel->read(asio::buffer(bytes), ec);
         return ec;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::socket peer(loopback.io());
    std::unique_ptr<AbstractSocketChannel> channel = loopback.Connect(&peer);
    ASSERT_NE(nullptr, channel);
    // An asynchronous read stays pending beside the blocking call, as the
    // response reader does; the close must abort it.
    char byte = 0;
    Waiter<std::error_code> async_read;
    channel->async_read(
        asio::buffer(&byte, 1),
        [&](const std::error_code& ec, std::size_t) { async_read.Set(ec); });

    Waiter<std::error_code> call_done;
    std::thread caller([&] { call_done.Set(c.call(channel.get())); });
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peer.available() < c.bytes_at_peer &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (c.bytes_at_peer == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel->close();
    const std::optional<std::error_code> ec = call_done.Wait();
    caller.join();
    ASSERT_TRUE(ec.has_value()) << "the blocking call never ended";
    EXPECT_TRUE(*ec) << "a call cut by close reported success";
    const std::error_code read_error =
        async_read.Wait().value_or(std::error_code());
    EXPECT_TRUE(read_error == asio::error::operation_aborted ||
                read_error == asio::error::eof)
        << read_error.message();

    // The socket closes once the call has left: the peer reads what
    // arrived, then the end of the stream.
    std::vector<char> sink(1 << 16);
    std::error_code peer_error;
    while (!peer_error) peer.read_some(asio::buffer(sink), peer_error);
    EXPECT_TRUE(peer_error == asio::error::eof ||
                peer_error == asio::error::connection_reset)
        << peer_error.message();

    // A call after the close never reaches a socket.
    std::error_code late;
    channel->write({asio::buffer("late", 4)}, late);
    EXPECT_EQ(asio::error::bad_descriptor, late);
    EXPECT_EQ("-1", channel->file_handle().value_or(""));
  }
}

}  // namespace
}  // namespace varnelo::rpc::tcp_socket_channel_test

namespace varnelo::rpc::tcp_socket_channel_test {
namespace {

// A frame far larger than the socket's buffers, in parts of uneven sizes,
// leaves and arrives whole through the blocking and the asynchronous calls
// alike: each call goes on until every part is full, however many bytes
// the kernel takes or gives at a time, and reports the whole count.
TEST(TcpSocketChannelLargeFrameTest, UnevenPartsCrossWholeBothWays) {
  const std::vector<size_t> kSendParts = {1, 65535, 65537, (5 << 20) + 3,
                                          7, 200000};
  LoopbackAcceptor loopback;
  const struct {
    const char* name;
    bool async_write;
    bool async_read;
  } cases[] = {
      {"blocking write, asynchronous read", false, true},
      {"asynchronous write, blocking read", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::socket peer(loopback.io());
    std::unique_ptr<AbstractSocketChannel> channel = loopback.Connect(&peer);
    ASSERT_NE(nullptr, channel);

    size_t total = 0;
    std::vector<std::vector<char>> sent;
    for (size_t size : kSendParts) {
      std::vector<char> part(size);
      for (char& byte : part) {
        byte = static_cast<char>((total * 131 + total / 251) & 0xff);
        ++total;
      }
      sent.push_back(std::move(part));
    }
    // The peer takes the whole frame before it answers with it.
    std::thread echo([&peer, total] {
      std::vector<char> frame(total);
      std::error_code ec;
      asio::read(peer, asio::buffer(frame), ec);
      if (!ec) asio::write(peer, asio::buffer(frame), ec);
    });

    AbstractSocketChannel::WriteBufferList out;
    for (const std::vector<char>& part : sent) {
      out.push_back(asio::buffer(part));
    }
    Waiter<std::pair<std::error_code, size_t>> written;
    if (c.async_write) {
      channel->async_write(out, [&](const std::error_code& ec, size_t bytes) {
        written.Set({ec, bytes});
      });
    } else {
      std::error_code ec;
      channel->write(out, ec);
      written.Set({ec, total});
    }

    // Read back in the sizes reversed, so that no part boundary matches.
    std::vector<std::vector<char>> received;
    for (auto size = kSendParts.rbegin(); size != kSendParts.rend(); ++size) {
      received.emplace_back(*size, '\0');
    }
    AbstractSocketChannel::ReadBufferList in;
    for (std::vector<char>& part : received) in.push_back(asio::buffer(part));
    std::optional<std::pair<std::error_code, size_t>> read;
    if (c.async_read) {
      Waiter<std::pair<std::error_code, size_t>> read_done;
      channel->async_read(in, [&](const std::error_code& ec, size_t bytes) {
        read_done.Set({ec, bytes});
      });
      read = read_done.Wait();
    } else {
      std::error_code ec;
      const size_t bytes = channel->read(in, ec);
      read = std::make_pair(ec, bytes);
    }
    const std::optional<std::pair<std::error_code, size_t>> write =
        written.Wait();
    echo.join();
    ASSERT_TRUE(write.has_value()) << "the write never ended";
    EXPECT_FALSE(write->first) << write->first.message();
    EXPECT_EQ(total, write->second);
    ASSERT_TRUE(read.has_value()) << "the read never ended";
    EXPECT_FALSE(read->first) << read->first.message();
    EXPECT_EQ(total, read->second);
    std::string sent_bytes;
    for (const std::vector<char>& part : sent) {
      sent_bytes.append(part.begin(), part.end());
    }
    std::string received_bytes;
    for (const std::vector<char>& part : received) {
      received_bytes.append(part.begin(), part.end());
    }
    EXPECT_TRUE(sent_bytes == received_bytes) << "the frame arrived changed";
    channel->close();
  }
}

}  // namespace
}  // namespace varnelo::rpc::tcp_socket_channel_test
