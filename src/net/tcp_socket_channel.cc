// Copyright the libvarnelo authors.

#include "net/tcp_socket_channel.h"

#include <string>
#include <utility>

#include <asio/dispatch.hpp>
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
  asio::dispatch(shared_->strand, [shared = shared_, endpoint,
                                   handler = std::move(handler)]() mutable {
    StartConnect(shared, endpoint, std::move(handler));
  });
}

void TCPSocketChannel::StartConnect(const std::shared_ptr<Shared>& shared,
                                    const asio::ip::tcp::endpoint& endpoint,
                                    ConnectHandler handler) {
  std::string error_text;
  std::error_code open_error;
  if (!shared->blocking.Reopen()) {
    // The last socket is still in a blocking call's hands.
    open_error = asio::error::already_started;
    error_text = "Could not open socket: the previous one is still closing";
  } else {
    open_error = OpenTcpSocket(&shared->socket, endpoint, &error_text);
  }
  if (open_error) {
    // Out of descriptors or buffers is a failed connect, not the end of
    // the process.
    VN_LOG(kLogWarning) << error_text;
    asio::post(shared->strand, [handler = std::move(handler), open_error] {
      handler(open_error);
    });
    return;
  }
  shared->facts.Opened(shared->socket);
  shared->socket.async_connect(endpoint, [shared, handler = std::move(handler)](
                                             const std::error_code& ec) {
    // A close that reached the strand after the connect had completed
    // finds the socket closed: the connect is then aborted, not counted.
    if (!ec && !shared->socket.is_open()) {
      handler(asio::error::operation_aborted);
      return;
    }
    if (!ec) {
      shared->facts.Connected(shared->socket);
      shared->connected = true;
      GetConnectionMetrics().connections_plaintext.IncrementBy(1);
      SetTcpKeepAlive(&shared->socket);
    }
    handler(ec);
  });
}

// Starts `call` on the strand; the lambda keeps the socket alive until it
// has started.
#define VN_ON_STRAND(call)                   \
  asio::dispatch(shared_->strand,            \
                 [shared = shared_, buffers, \
                  handler = std::move(handler)]() mutable { call; })

void TCPSocketChannel::async_read(const ReadBufferList& buffers,
                                  ReadHandler handler) {
  VN_ON_STRAND(asio::async_read(shared->socket, buffers, TransferInLargeSteps(),
                                std::move(handler)));
}

void TCPSocketChannel::async_read(const asio::mutable_buffer& buffer,
                                  ReadHandler handler) {
  const asio::mutable_buffer buffers = buffer;
  VN_ON_STRAND(asio::async_read(shared->socket, buffers, TransferInLargeSteps(),
                                std::move(handler)));
}

std::size_t TCPSocketChannel::read(const ReadBufferList& buffers,
                                   std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred =
      asio::read(socket(), buffers, TransferInLargeSteps(), ec);
  LeaveBlocking();
  return transferred;
}

std::size_t TCPSocketChannel::read(const asio::mutable_buffer& buffer,
                                   std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred =
      asio::read(socket(), buffer, TransferInLargeSteps(), ec);
  LeaveBlocking();
  return transferred;
}

std::size_t TCPSocketChannel::read_some(const ReadBufferList& buffers,
                                        std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred = socket().read_some(buffers, ec);
  LeaveBlocking();
  return transferred;
}

std::size_t TCPSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& ec) {
  if (!EnterBlocking(ec)) return 0;
  const std::size_t transferred = socket().read_some(buffer, ec);
  LeaveBlocking();
  return transferred;
}

void TCPSocketChannel::async_read_some(const ReadBufferList& buffers,
                                       ReadHandler handler) {
  VN_ON_STRAND(shared->socket.async_read_some(buffers, std::move(handler)));
}

void TCPSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       ReadHandler handler) {
  const asio::mutable_buffer buffers = buffer;
  VN_ON_STRAND(shared->socket.async_read_some(buffers, std::move(handler)));
}

void TCPSocketChannel::async_write(const WriteBufferList& buffers,
                                   WriteHandler handler) {
  VN_ON_STRAND(asio::async_write(shared->socket, buffers,
                                 TransferInLargeSteps(), std::move(handler)));
}

#undef VN_ON_STRAND

void TCPSocketChannel::write(const WriteBufferList& buffers,
                             std::error_code& ec) {
  if (!EnterBlocking(ec)) return;
  asio::write(socket(), buffers, TransferInLargeSteps(), ec);
  LeaveBlocking();
}

bool TCPSocketChannel::EnterBlocking(std::error_code& ec) {
  if (shared_->blocking.Enter()) return true;
  ec = asio::error::bad_descriptor;
  return false;
}

void TCPSocketChannel::LeaveBlocking() {
  if (!shared_->blocking.Leave()) return;
  asio::post(shared_->strand,
             [shared = shared_] { ShutdownAndClose(&shared->socket); });
}

std::size_t TCPSocketChannel::available(std::error_code& ec) {
  return shared_->facts.Available(ec);
}

Expected<uint16_t> TCPSocketChannel::local_port() {
  return shared_->facts.LocalPort();
}

Expected<std::string> TCPSocketChannel::local_address() {
  return shared_->facts.LocalAddress();
}

Expected<uint16_t> TCPSocketChannel::remote_port() {
  return shared_->facts.RemotePort();
}

Expected<std::string> TCPSocketChannel::remote_address() {
  return shared_->facts.RemoteAddress();
}

Expected<std::string> TCPSocketChannel::file_handle() {
  return shared_->facts.FileHandle();
}

Expected<ChannelSecurityInformation> TCPSocketChannel::security_information() {
  ChannelSecurityInformation information;
  information.mode = ChannelSecurityInformation::PLAINTEXT;
  information.data_encryption = false;
  return information;
}

void TCPSocketChannel::close() {
  // Counted out at once, and again on the strand for a connect that
  // completed in between; the exchange makes it once.
  shared_->facts.Closed();
  TakeCountBack(*shared_);
  asio::dispatch(shared_->strand, [shared = shared_] {
    shared->facts.Closed();
    if (shared->blocking.BeginClose()) {
      ShutdownAndClose(&shared->socket);
    } else {
      ShutdownAndCancel(&shared->socket);
    }
    TakeCountBack(*shared);
  });
}

void TCPSocketChannel::TakeCountBack(Shared& shared) {
  if (shared.connected.exchange(false)) {
    GetConnectionMetrics().connections_plaintext.DecrementBy(1);
  }
}

}  // namespace varnelo::rpc
