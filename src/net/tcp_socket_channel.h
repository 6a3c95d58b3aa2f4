// Copyright the libvarnelo authors.
//
// rpc::TCPSocketChannel: a socket channel over a bare TCP socket. After a
// successful connect it counts itself in "/rpc_client/connections_plaintext"
// and applies the keep-alive settings; close takes the count back. A closed
// channel may connect again on a new socket.
//
// Thread-safety: see rpc::AbstractSocketChannel.

#ifndef VARNELO_NET_TCP_SOCKET_CHANNEL_H_
#define VARNELO_NET_TCP_SOCKET_CHANNEL_H_

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "net/abstract_socket_channel.h"
#include "threads/mutex.h"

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
    explicit Shared(asio::io_context& io_context) : socket(io_context) {}
    asio::ip::tcp::socket socket;
    // Held while an asynchronous operation is started and while the socket
    // closes: an asio socket is not safe for concurrent use, and a transport
    // may close from its caller's thread while an I/O thread starts the
    // next read. Handlers run without it.
    Mutex start_mu;
    // From a successful connect until close: counted as plaintext.
    std::atomic<bool> connected{false};
  };

  asio::ip::tcp::socket& socket() { return shared_->socket; }

  const std::shared_ptr<Shared> shared_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TCP_SOCKET_CHANNEL_H_
