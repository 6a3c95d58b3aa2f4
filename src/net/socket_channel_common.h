// Copyright the libvarnelo authors.
//
// What the TCP and the TLS channel do alike on their TCP socket: opening
// and configuring it, the address queries and shutting it down.
//
// Thread-safety: the functions touch only the socket they are given.

#ifndef VARNELO_NET_SOCKET_CHANNEL_COMMON_H_
#define VARNELO_NET_SOCKET_CHANNEL_COMMON_H_

#include <cstdint>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "base/expected.h"

namespace varnelo::rpc {

// Unless the socket is open already (left from an earlier attempt), opens
// it for the endpoint's address family and sets TCP_NODELAY. The error
// names the step: "Could not open socket: 24/Too many open files".
std::error_code OpenTcpSocket(asio::ip::tcp::socket* socket,
                              const asio::ip::tcp::endpoint& endpoint,
                              std::string* error_text);

Expected<uint16_t> LocalPortOf(const asio::ip::tcp::socket& socket);
Expected<std::string> LocalAddressOf(const asio::ip::tcp::socket& socket);
Expected<uint16_t> RemotePortOf(const asio::ip::tcp::socket& socket);
Expected<std::string> RemoteAddressOf(const asio::ip::tcp::socket& socket);
// The descriptor as decimal text, "-1" when closed.
std::string FileHandleOf(asio::ip::tcp::socket& socket);

// Shuts both directions down and closes; errors are ignored. Pending
// operations complete with asio::error::operation_aborted.
void ShutdownAndClose(asio::ip::tcp::socket* socket);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_SOCKET_CHANNEL_COMMON_H_
