// Copyright the libvarnelo authors.

#include "server_socket.h"

#include <asio.hpp>

#include "gtest/gtest.h"

namespace varnelo::cluster {
namespace {

// The accepted end of a loopback connection, with the client end kept open.
struct LoopbackPair {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{
      io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket accepted{io};

  LoopbackPair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
};

// The algorithm has to be one the kernel lets any process choose: a name it
// refuses leaves the pacing default in place without a word.
TEST(ServerSocketTest, LoopbackConnectionSendsUnpacedWithoutDelay) {
  LoopbackPair pair;
  SetUpAcceptedSocket(pair.accepted);

  EXPECT_EQ(CongestionControl(pair.accepted), kLoopbackCongestionControl);
  asio::ip::tcp::no_delay no_delay;
  pair.accepted.get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
}

// The accept path sets the socket up whatever became of the peer meanwhile.
TEST(ServerSocketTest, PeerThatResetTheConnectionIsNoError) {
  LoopbackPair pair;
  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();  // a reset, not a close
  char byte = 0;
  asio::error_code error;
  pair.accepted.read_some(asio::buffer(&byte, 1), error);
  ASSERT_EQ(error, asio::error::connection_reset);
  pair.accepted.remote_endpoint(error);
  ASSERT_EQ(error, asio::error::not_connected);

  SetUpAcceptedSocket(pair.accepted);
  EXPECT_TRUE(pair.accepted.is_open());
}

}  // namespace
}  // namespace varnelo::cluster
