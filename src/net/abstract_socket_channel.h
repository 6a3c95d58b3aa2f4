// Copyright the libvarnelo authors.
//
// rpc::AbstractSocketChannel: the byte stream of one RPC connection over
// TCP (rpc::TCPSocketChannel) or TLS (rpc::SSLSocketChannel). The owner
// connects it, then reads and writes bytes through it; socket options,
// keep-alive, the TLS handshake and the connection gauges are the
// channel's business.
//
//   std::unique_ptr<rpc::AbstractSocketChannel> channel =
//       service->CreateChannel(target.encrypt_traffic(), target.host());
//   channel->async_connect(endpoint, [&](const std::error_code& ec) {...});
//   channel->async_write(buffers, [&](const std::error_code& ec, size_t n)
//   {...});
//   ...
//   channel->close();  // always before the channel is destroyed
//
// The operations are named in asio's style. Calling order: async_connect
// first; data operations and queries after it reported success; close at
// any time, also with operations pending (they complete with
// asio::error::operation_aborted). Handlers are called exactly once, on a
// thread running the channel's I/O context, never inside the call that
// started the operation.
//
// Thread-safety: a channel has no mutex. The owner keeps at most one read
// and one write in flight at a time; close may run on another thread than
// a completion, its flags are atomic.

#ifndef VARNELO_NET_ABSTRACT_SOCKET_CHANNEL_H_
#define VARNELO_NET_ABSTRACT_SOCKET_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "base/expected.h"
#include "net/channel_security_information.h"

namespace varnelo::rpc {

class AbstractSocketChannel {
 public:
  using ReadBufferList = std::vector<asio::mutable_buffer>;
  using WriteBufferList = std::vector<asio::const_buffer>;
  using ConnectHandler = std::function<void(const std::error_code&)>;
  // Error and the bytes transferred before it.
  using ReadHandler = std::function<void(const std::error_code&, std::size_t)>;
  using WriteHandler = std::function<void(const std::error_code&, std::size_t)>;

  virtual ~AbstractSocketChannel() = default;

  // Opens the socket for the endpoint's family (TCP_NODELAY on), connects,
  // and for TLS runs the client handshake. A socket the system refuses
  // (descriptor limit, missing address family) reaches the handler as its
  // error.
  virtual void async_connect(const asio::ip::tcp::endpoint& endpoint,
                             ConnectHandler handler) = 0;

  // Fill every buffer, or stop at the first error.
  virtual void async_read(const ReadBufferList& buffers,
                          ReadHandler handler) = 0;
  virtual void async_read(const asio::mutable_buffer& buffer,
                          ReadHandler handler) = 0;
  virtual std::size_t read(const ReadBufferList& buffers,
                           std::error_code& ec) = 0;
  virtual std::size_t read(const asio::mutable_buffer& buffer,
                           std::error_code& ec) = 0;
  // One read of what has arrived: at least one byte unless an error.
  virtual std::size_t read_some(const ReadBufferList& buffers,
                                std::error_code& ec) = 0;
  virtual std::size_t read_some(const asio::mutable_buffer& buffer,
                                std::error_code& ec) = 0;
  virtual void async_read_some(const ReadBufferList& buffers,
                               ReadHandler handler) = 0;
  virtual void async_read_some(const asio::mutable_buffer& buffer,
                               ReadHandler handler) = 0;
  // Every byte of the list, in order.
  virtual void async_write(const WriteBufferList& buffers,
                           WriteHandler handler) = 0;
  // The error code alone tells the outcome.
  virtual void write(const WriteBufferList& buffers, std::error_code& ec) = 0;

  // The bytes in the socket's receive queue (FIONREAD); on a TLS channel
  // that includes record bytes not yet decrypted.
  virtual std::size_t available(std::error_code& ec) = 0;

  // Never throw: a failure is the error text ("remote_endpoint: Bad file
  // descriptor").
  virtual Expected<uint16_t> local_port() = 0;
  virtual Expected<std::string> local_address() = 0;
  virtual Expected<uint16_t> remote_port() = 0;
  virtual Expected<std::string> remote_address() = 0;
  // The descriptor number as text; "-1" when closed.
  virtual Expected<std::string> file_handle() = 0;
  virtual Expected<ChannelSecurityInformation> security_information() = 0;

  // Shuts both directions down and closes the socket; may be called again.
  virtual void close() = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_ABSTRACT_SOCKET_CHANNEL_H_
