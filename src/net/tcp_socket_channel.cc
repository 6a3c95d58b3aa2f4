// Copyright the libvarnelo authors.

#include "net/tcp_socket_channel.h"

#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/log.h"
#include "net/connection_metrics.h"
#include "net/socket_channel_common.h"
#include "net/tcp_keep_alive.h"

namespace varnelo::rpc {

TCPSocketChannel::TCPSocketChannel(asio::io_context& io_context)
    : shared_(std::make_shared<Shared>(io_context)) {}

TCPSocketChannel::~TCPSocketChannel() = default;

void TCPSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     ConnectHandler handler) {
  MutexLock lock(&shared_->start_mu);
  std::string error_text;
  const std::error_code open_error = OpenTcpSocket(&socket(), endpoint, &error_text);
  if (open_error) {
    // Out of descriptors or buffers is a failed connect, not the end of
    // the process.
    VN_LOG(kLogWarning) << error_text;
    asio::post(socket().get_executor(),
               [handler = std::move(handler), open_error] { handler(open_error); });
    return;
  }
  socket().async_connect(endpoint, [shared = shared_, handler = std::move(handler)](
                                        const std::error_code& ec) {
    if (!ec) {
      shared->connected = true;
      GetConnectionMetrics().connections_plaintext.IncrementBy(1);
      SetTcpKeepAlive(&shared->socket);
    }
    handler(ec);
  });
}

void TCPSocketChannel::async_read(const ReadBufferList& buffers,
                                  ReadHandler handler) {
  MutexLock lock(&shared_->start_mu);
  asio::async_read(socket(), buffers, std::move(handler));
}

void TCPSocketChannel::async_read(const asio::mutable_buffer& buffer,
                                  ReadHandler handler) {
  MutexLock lock(&shared_->start_mu);
  asio::async_read(socket(), buffer, std::move(handler));
}

std::size_t TCPSocketChannel::read(const ReadBufferList& buffers,
                                   std::error_code& ec) {
  return asio::read(socket(), buffers, ec);
}

std::size_t TCPSocketChannel::read(const asio::mutable_buffer& buffer,
                                   std::error_code& ec) {
  return asio::read(socket(), buffer, ec);
}

std::size_t TCPSocketChannel::read_some(const ReadBufferList& buffers,
                                        std::error_code& ec) {
  return socket().read_some(buffers, ec);
}

std::size_t TCPSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& ec) {
  return socket().read_some(buffer, ec);
}

void TCPSocketChannel::async_read_some(const ReadBufferList& buffers,
                                       ReadHandler handler) {
  MutexLock lock(&shared_->start_mu);
  socket().async_read_some(buffers, std::move(handler));
}

void TCPSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       ReadHandler handler) {
  MutexLock lock(&shared_->start_mu);
  socket().async_read_some(buffer, std::move(handler));
}

void TCPSocketChannel::async_write(const WriteBufferList& buffers,
                                   WriteHandler handler) {
  MutexLock lock(&shared_->start_mu);
  asio::async_write(socket(), buffers, std::move(handler));
}

void TCPSocketChannel::write(const WriteBufferList& buffers,
                             std::error_code& ec) {
  asio::write(socket(), buffers, ec);
}

std::size_t TCPSocketChannel::available(std::error_code& ec) {
  return socket().available(ec);
}

Expected<uint16_t> TCPSocketChannel::local_port() { return LocalPortOf(socket()); }

Expected<std::string> TCPSocketChannel::local_address() {
  return LocalAddressOf(socket());
}

Expected<uint16_t> TCPSocketChannel::remote_port() {
  return RemotePortOf(socket());
}

Expected<std::string> TCPSocketChannel::remote_address() {
  return RemoteAddressOf(socket());
}

Expected<std::string> TCPSocketChannel::file_handle() {
  return FileHandleOf(socket());
}

Expected<ChannelSecurityInformation> TCPSocketChannel::security_information() {
  ChannelSecurityInformation information;
  information.mode = ChannelSecurityInformation::PLAINTEXT;
  information.data_encryption = false;
  return information;
}

void TCPSocketChannel::close() {
  {
    MutexLock lock(&shared_->start_mu);
    ShutdownAndClose(&socket());
  }
  if (shared_->connected.exchange(false)) GetConnectionMetrics().connections_plaintext.DecrementBy(1);
}

}  // namespace varnelo::rpc
