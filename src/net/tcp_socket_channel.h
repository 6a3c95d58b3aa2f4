// Copyright the libvarnelo authors.
//
// rpc::TCPSocketChannel: a socket channel over a bare TCP socket. After a
// successful connect it counts itself in "/rpc_client/connections_plaintext"
// and applies the keep-alive settings; close takes the count back. A closed
// channel may connect again on a new socket.
//
// Thread-safety: see rpc::AbstractSocketChannel. An asio socket is not safe
// for concurrent use, and a composed read or write continues from its own
// completions, not from our initiating calls; so the socket's executor is a
// strand. Every asynchronous operation starts on it (inline when the caller
// is on it already), its continuations run on it, and the socket opens and
// closes on it: a close from another thread cannot free the descriptor
// under a running step, whose next write could otherwise reach a socket
// that reused the number. Close takes the connection count back and makes
// the queries answer "closed" at once; the socket itself closes on the
// strand soon after. The queries answer from what was cached when the
// socket opened and connected (rpc::SocketFacts), never from the socket.
// Blocking reads and writes run on the caller's thread, beside the
// asynchronous ones; a close that finds them running shuts the socket down
// to end them and closes it when the last has returned (rpc::BlockingCalls),
// and those that start after it fail with asio::error::bad_descriptor.

#ifndef VARNELO_NET_TCP_SOCKET_CHANNEL_H_
#define VARNELO_NET_TCP_SOCKET_CHANNEL_H_

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "net/abstract_socket_channel.h"
#include "net/socket_channel_common.h"

namespace varnelo::rpc {

class TCPSocketChannel : public AbstractSocketChannel {
 public:
  // The socket is created on `io_context` and opened by async_connect.
  explicit TCPSocketChannel(asio::io_context& io_context);
  // Closes an open socket without shutting it down; a connected channel
  // destroyed without close stays counted.
  ~TCPSocketChannel() override;

  TCPSocketChannel(const TCPSocketChannel&) = delete;
  TCPSocketChannel& operator=(const TCPSocketChannel&) = delete;

  void async_connect(const asio::ip::tcp::endpoint& endpoint,
                     ConnectHandler handler) override;
  void async_read(const ReadBufferList& buffers, ReadHandler handler) override;
  void async_read(const asio::mutable_buffer& buffer,
                  ReadHandler handler) override;
  std::size_t read(const ReadBufferList& buffers, std::error_code& ec) override;
  std::size_t read(const asio::mutable_buffer& buffer,
                   std::error_code& ec) override;
  std::size_t read_some(const ReadBufferList& buffers,
                        std::error_code& ec) override;
  std::size_t read_some(const asio::mutable_buffer& buffer,
                        std::error_code& ec) override;
  void async_read_some(const ReadBufferList& buffers,
                       ReadHandler handler) override;
  void async_read_some(const asio::mutable_buffer& buffer,
                       ReadHandler handler) override;
  void async_write(const WriteBufferList& buffers,
                   WriteHandler handler) override;
  void write(const WriteBufferList& buffers, std::error_code& ec) override;
  std::size_t available(std::error_code& ec) override;
  Expected<uint16_t> local_port() override;
  Expected<std::string> local_address() override;
  Expected<uint16_t> remote_port() override;
  Expected<std::string> remote_address() override;
  Expected<std::string> file_handle() override;
  Expected<ChannelSecurityInformation> security_information() override;
  void close() override;

 private:
  // Completions hold it too: a channel destroyed with an operation pending
  // leaves the late completion a live socket to look at.
  struct Shared {
    explicit Shared(asio::io_context& io_context)
        : strand(asio::make_strand(io_context)), socket(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::socket
        socket;  // used on `strand` only, but for blocking I/O
    SocketFacts facts;
    BlockingCalls blocking;
    // From a successful connect until close: counted as plaintext.
    std::atomic<bool> connected{false};
  };

  static void StartConnect(const std::shared_ptr<Shared>& shared,
                           const asio::ip::tcp::endpoint& endpoint,
                           ConnectHandler handler);
  static void TakeCountBack(Shared& shared);
  // Around a blocking call: false (with `ec` set) once the close has begun.
  bool EnterBlocking(std::error_code& ec);
  void LeaveBlocking();
  asio::ip::tcp::socket& socket() { return shared_->socket; }

  // Held by every operation started on the strand, so that a channel
  // destroyed with work pending leaves that work a live socket.
  const std::shared_ptr<Shared> shared_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TCP_SOCKET_CHANNEL_H_
