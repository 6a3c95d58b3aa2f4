// Copyright the libvarnelo authors.

#include "net/socket_channel_common.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <utility>

#include <asio/ip/address.hpp>

namespace varnelo::rpc {

namespace {

std::string DescribeStepError(const char* step, const std::error_code& ec) {
  return std::string(step) + std::to_string(ec.value()) + "/" + ec.message();
}

}  // namespace

std::error_code OpenTcpSocket(asio::ip::tcp::socket* socket,
                              const asio::ip::tcp::endpoint& endpoint,
                              std::string* error_text) {
  if (socket->is_open()) return {};
  std::error_code ec;
  socket->open(
      endpoint.address().is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
      ec);
  if (ec) {
    *error_text = DescribeStepError("Could not open socket: ", ec);
    return ec;
  }
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    *error_text = DescribeStepError("Could not set TCP_NODELAY: ", ec);
    std::error_code ignored;
    socket->close(ignored);
  }
  return ec;
}

void SocketFacts::Opened(asio::ip::tcp::socket& socket) {
  MutexLock lock(&mu_);
  state_ = socket.is_open() ? kOpen : kNotOpen;
  descriptor_ = socket.is_open() ? socket.native_handle() : -1;
}

void SocketFacts::Connected(const asio::ip::tcp::socket& socket) {
  MutexLock lock(&mu_);
  if (state_ != kOpen) return;  // closed meanwhile
  std::error_code local_error;
  std::error_code remote_error;
  local_ = socket.local_endpoint(local_error);
  remote_ = socket.remote_endpoint(remote_error);
  local_error_ = local_error;
  remote_error_ = remote_error;
  state_ = kConnected;
}

void SocketFacts::Closed() {
  MutexLock lock(&mu_);
  state_ = kClosed;
  descriptor_ = -1;
}

Expected<asio::ip::tcp::endpoint> SocketFacts::Endpoint(
    const char* query, const asio::ip::tcp::endpoint& endpoint,
    const std::error_code& error) const {
  std::error_code ec = error;
  if (state_ == kOpen) {
    ec = asio::error::not_connected;
  } else if (state_ != kConnected) {
    ec = asio::error::bad_descriptor;
  }
  if (ec) return Unexpected(std::system_error(ec, query).what());
  return endpoint;
}

Expected<uint16_t> SocketFacts::LocalPort() const {
  MutexLock lock(&mu_);
  const Expected<asio::ip::tcp::endpoint> endpoint =
      Endpoint("local_endpoint", local_, local_error_);
  if (!endpoint) return Unexpected(endpoint.error());
  return endpoint->port();
}

Expected<std::string> SocketFacts::LocalAddress() const {
  MutexLock lock(&mu_);
  const Expected<asio::ip::tcp::endpoint> endpoint =
      Endpoint("local_endpoint", local_, local_error_);
  if (!endpoint) return Unexpected(endpoint.error());
  return endpoint->address().to_string();
}

Expected<uint16_t> SocketFacts::RemotePort() const {
  MutexLock lock(&mu_);
  const Expected<asio::ip::tcp::endpoint> endpoint =
      Endpoint("remote_endpoint", remote_, remote_error_);
  if (!endpoint) return Unexpected(endpoint.error());
  return endpoint->port();
}

Expected<std::string> SocketFacts::RemoteAddress() const {
  MutexLock lock(&mu_);
  const Expected<asio::ip::tcp::endpoint> endpoint =
      Endpoint("remote_endpoint", remote_, remote_error_);
  if (!endpoint) return Unexpected(endpoint.error());
  return endpoint->address().to_string();
}

std::string SocketFacts::FileHandle() const {
  MutexLock lock(&mu_);
  return std::to_string(descriptor_);
}

std::size_t SocketFacts::Available(std::error_code& ec) const {
  MutexLock lock(&mu_);
  if (descriptor_ < 0) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  // Under mu_: Closed() waits for it, so the descriptor is still ours.
  int count = 0;
  if (::ioctl(descriptor_, FIONREAD, &count) != 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  ec.clear();
  return static_cast<std::size_t>(count);
}

void ShutdownAndClose(asio::ip::tcp::socket* socket) {
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

void ShutdownAndCancel(asio::ip::tcp::socket* socket) {
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->cancel(ignored);
}

bool BlockingCalls::Enter() {
  MutexLock lock(&mu_);
  if (closing_) return false;
  ++running_;
  return true;
}

bool BlockingCalls::Leave() {
  MutexLock lock(&mu_);
  --running_;
  if (running_ != 0 || !close_waiting_) return false;
  close_waiting_ = false;
  return true;
}

bool BlockingCalls::BeginClose() {
  MutexLock lock(&mu_);
  closing_ = true;
  if (running_ == 0) return true;
  close_waiting_ = true;
  return false;
}

bool BlockingCalls::Reopen() {
  MutexLock lock(&mu_);
  if (close_waiting_) return false;
  closing_ = false;
  return true;
}

}  // namespace varnelo::rpc
