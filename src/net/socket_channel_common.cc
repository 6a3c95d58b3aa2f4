// Copyright the libvarnelo authors.

#include "net/socket_channel_common.h"

#include <utility>

#include <asio/ip/address.hpp>


namespace varnelo::rpc {

namespace {

std::string DescribeStepError(const char* step, const std::error_code& ec) {
  return std::string(step) + std::to_string(ec.value()) + "/" + ec.message();
}

// The socket queries' errors are the texts of asio's throwing calls: the
// call's name, ": " and the system's message.
template <typename T, typename Query>
Expected<T> Ask(Query query) {
  try {
    return query();
  } catch (const std::system_error& e) {
    return Unexpected(e.what());
  }
}

}  // namespace

std::error_code OpenTcpSocket(asio::ip::tcp::socket* socket,
                              const asio::ip::tcp::endpoint& endpoint,
                              std::string* error_text) {
  if (socket->is_open()) return {};
  std::error_code ec;
  socket->open(endpoint.address().is_v4() ? asio::ip::tcp::v4()
                                          : asio::ip::tcp::v6(),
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

Expected<uint16_t> LocalPortOf(const asio::ip::tcp::socket& socket) {
  return Ask<uint16_t>([&] { return socket.local_endpoint().port(); });
}

Expected<std::string> LocalAddressOf(const asio::ip::tcp::socket& socket) {
  return Ask<std::string>(
      [&] { return socket.local_endpoint().address().to_string(); });
}

Expected<uint16_t> RemotePortOf(const asio::ip::tcp::socket& socket) {
  return Ask<uint16_t>([&] { return socket.remote_endpoint().port(); });
}

Expected<std::string> RemoteAddressOf(const asio::ip::tcp::socket& socket) {
  return Ask<std::string>(
      [&] { return socket.remote_endpoint().address().to_string(); });
}

std::string FileHandleOf(asio::ip::tcp::socket& socket) {
  return std::to_string(socket.is_open() ? socket.native_handle() : -1);
}

void ShutdownAndClose(asio::ip::tcp::socket* socket) {
  std::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

}  // namespace varnelo::rpc
