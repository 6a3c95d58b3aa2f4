// Copyright the libvarnelo authors.

#include "raw_client_for_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace varnelo::cluster {
namespace {

int ConnectSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WaitReadable(int fd, milliseconds timeout) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

pbrpc::RPCHeader RequestHeader(uint32_t call_id, uint32_t interface_id,
                               uint32_t proc_id) {
  pbrpc::RPCHeader header;
  header.set_call_id(call_id);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(interface_id);
  header.mutable_request_header()->set_proc_id(proc_id);
  return header;
}

std::unique_ptr<RawClient> RawClient::Connect(uint16_t port) {
  const int fd = ConnectSocket(port);
  if (fd < 0) {
    return nullptr;
  }
  return std::unique_ptr<RawClient>(new RawClient(fd));
}

std::unique_ptr<RawClient> RawClient::ConnectTls(uint16_t port,
                                                 const std::string& ca_file) {
  std::unique_ptr<RawClient> client = Connect(port);
  if (!client) {
    return nullptr;
  }
  client->ssl_context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client->ssl_context_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(client->ssl_context_, ca_file.c_str(),
                                    nullptr) != 1) {
    return nullptr;
  }
  client->ssl_ = SSL_new(client->ssl_context_);
  SSL_set_fd(client->ssl_, client->fd_);
  SSL_set_tlsext_host_name(client->ssl_, "localhost");
  SSL_set1_host(client->ssl_, "localhost");
  if (SSL_connect(client->ssl_) != 1) {
    return nullptr;
  }
  return client;
}

RawClient::~RawClient() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  if (ssl_context_ != nullptr) {
    SSL_CTX_free(ssl_context_);
  }
  close(fd_);
}

bool RawClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        ssl_ != nullptr
            ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
            : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (ssl_ == nullptr && errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Send(const pbrpc::RPCHeader& header, std::string_view message,
                     std::string_view data) {
  return Write(EncodeFrame(header, message, data));
}

std::string RawClient::ReadSome(milliseconds timeout) {
  if (end_ != End::kOpen) {
    return "";
  }
  if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) &&
      !WaitReadable(fd_, timeout)) {
    return "";
  }
  char buffer[65536];
  const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof(buffer))
                                    : recv(fd_, buffer, sizeof(buffer), 0);
  if (n > 0) {
    ++reads_;
    return std::string(buffer, static_cast<size_t>(n));
  }
  end_ = (n < 0 && errno == ECONNRESET) ? End::kReset : End::kClosed;
  return "";
}

std::optional<Frame> RawClient::ReadFrame(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (frames_.empty() && status_ == FrameStatus::kOk && end_ == End::kOpen) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    const std::string bytes = ReadSome(left);
    status_ = reader_.Feed(bytes, &frames_);
  }
  if (frames_.empty()) {
    return std::nullopt;
  }
  Frame frame = std::move(frames_.front());
  frames_.erase(frames_.begin());
  return frame;
}

std::string RawClient::ReadFor(milliseconds timeout, size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  while (all.size() < limit && end_ == End::kOpen) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    all += ReadSome(left);
  }
  return all;
}

RawClient::End RawClient::WaitForEnd(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (end_ == End::kOpen && std::chrono::steady_clock::now() < deadline) {
    ReadSome(std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now()));
  }
  return end_;
}

std::optional<std::string> ExchangeDatagram(uint16_t port,
                                            std::string_view datagram,
                                            milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> answer;
  if (sendto(fd, datagram.data(), datagram.size(), 0,
             reinterpret_cast<sockaddr*>(&address),
             sizeof(address)) == static_cast<ssize_t>(datagram.size()) &&
      WaitReadable(fd, timeout)) {
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n >= 0) {
      answer.emplace(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace varnelo::cluster
