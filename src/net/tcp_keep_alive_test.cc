// Copyright the libvarnelo authors.

#include "net/tcp_keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using tcp_keep_alive_internal::ApplyTcpKeepAlive;
using tcp_keep_alive_internal::KeepAliveSettings;

int Option(asio::ip::tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(socket.native_handle(), level, name, &value, &length),
            0);
  return value;
}

class TcpKeepAliveTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket socket_{io_};

  void SetUp() override { socket_.connect(acceptor_.local_endpoint()); }
};

TEST_F(TcpKeepAliveTest, OffTouchesNoOption) {
  const int count = Option(socket_, IPPROTO_TCP, TCP_KEEPCNT);
  ApplyTcpKeepAlive(&socket_, {false, 1, 2, 3});
  EXPECT_EQ(Option(socket_, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(Option(socket_, IPPROTO_TCP, TCP_KEEPCNT), count);
  // The tunables are off by default, so the process-wide form does nothing.
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepalive"), "0");
  SetTcpKeepAlive(&socket_);
  EXPECT_EQ(Option(socket_, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(TcpKeepAliveTest, OnSetsTheFourOptions) {
  ApplyTcpKeepAlive(&socket_, {true, 7, 60, 30});
  EXPECT_EQ(Option(socket_, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Option(socket_, IPPROTO_TCP, TCP_KEEPCNT), 7);
  EXPECT_EQ(Option(socket_, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(Option(socket_, IPPROTO_TCP, TCP_KEEPINTVL), 30);
}

TEST_F(TcpKeepAliveTest, FailureStopsAtThatOptionAndKeepsTheSocket) {
  std::string logged = test_support::LoggedBy([&] {
    ApplyTcpKeepAlive(&socket_, {true, 0, 60, 30});
  });  // count 0: EINVAL
  EXPECT_THAT(logged, ::testing::HasSubstr(
                          "Setting up TCP Keep Alive Socket options failed: "));
  EXPECT_EQ(Option(socket_, SOL_SOCKET, SO_KEEPALIVE), 1);    // set before
  EXPECT_NE(Option(socket_, IPPROTO_TCP, TCP_KEEPIDLE), 60);  // never reached
  EXPECT_TRUE(socket_.is_open());

  asio::ip::tcp::socket closed(io_);
  logged = test_support::LoggedBy([&] {
    ApplyTcpKeepAlive(&closed, {true, 7, 60, 30});
  });
  EXPECT_THAT(logged, ::testing::HasSubstr(
                          "Setting up TCP Keep Alive Socket options failed: "));
}

TEST(TcpKeepAliveTunablesTest, RegisteredWithTheirDefaults) {
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepalive"), "0");
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepcnt"), "7");
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepidle"), "60");
  EXPECT_EQ(GetGlobalConstantDefaultValue("net-tcp-keepintvl"), "30");
}

}  // namespace
}  // namespace varnelo
