// Copyright the libvarnelo authors.
//
// TCP keep-alive for RPC sockets, configured by the tunables
// "net-tcp-keepalive" (off by default), "net-tcp-keepcnt",
// "net-tcp-keepidle" and "net-tcp-keepintvl". The values are read once, at
// the first call in the process.
//
// Thread-safety: may be called from any thread.

#ifndef VARNELO_NET_TCP_KEEP_ALIVE_H_
#define VARNELO_NET_TCP_KEEP_ALIVE_H_

#include <asio/ip/tcp.hpp>

namespace varnelo {

// When keep-alive is on, sets SO_KEEPALIVE, TCP_KEEPCNT, TCP_KEEPIDLE and
// TCP_KEEPINTVL in this order on a connected socket. A failure stops at
// that option and is logged at the Info level; the socket stays usable.
void SetTcpKeepAlive(asio::ip::tcp::socket* socket);

namespace tcp_keep_alive_internal {

struct KeepAliveSettings {
  bool enabled;
  int count;
  int idle_s;
  int interval_s;
};

// SetTcpKeepAlive with the given settings instead of the tunables'.
void ApplyTcpKeepAlive(asio::ip::tcp::socket* socket,
                       const KeepAliveSettings& settings);

}  // namespace tcp_keep_alive_internal

}  // namespace varnelo

#endif  // VARNELO_NET_TCP_KEEP_ALIVE_H_
