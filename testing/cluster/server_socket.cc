// Copyright the libvarnelo authors.

#include "server_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

namespace varnelo::cluster {

void SetUpAcceptedSocket(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // A peer that reset the connection before this has no address left.
  asio::error_code error;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  if (error || !peer.address().is_loopback()) {
    return;
  }
  // Best effort: a refusal leaves the default, which is only slower.
  const auto length =
      static_cast<socklen_t>(std::strlen(kLoopbackCongestionControl));
  (void)setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION,
                   kLoopbackCongestionControl, length);
}

std::string CongestionControl(asio::ip::tcp::socket& socket) {
  // The kernel's TCP_CA_NAME_MAX, which the C library's headers leave out.
  char name[16] = {};
  socklen_t length = sizeof(name);
  if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, name,
                 &length) != 0) {
    return {};
  }
  return std::string(name, strnlen(name, length));
}

}  // namespace varnelo::cluster
