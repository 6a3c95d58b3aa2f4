// Copyright the libvarnelo authors.

#include "net/netlink_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {

namespace {

constexpr size_t kHeaderBytes = sizeof(struct nlmsghdr);
// A kernel never sends empty datagrams; a stream of them is a closed peer.
constexpr int kMaxEmptyDatagrams = 16;

uint32_t AlignedLength(uint32_t length) {
  return (length + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1);
}

void SetReceiveTimeout(int fd) {
  struct timeval timeout = {};
  timeout.tv_sec = NetlinkSocket::kReceiveTimeoutSeconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) !=
      0) {
    VN_LOG(kLogWarning)
        << "Could not set a receive time-out on netlink socket: "
        << ErrnoToString(errno);
  }
}

}  // namespace

NetlinkSocket::NetlinkSocket()
    : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
  if (!fd_.valid()) {
    VN_LOG(kLogError) << "Unable to open netlink socket: "
                      << ErrnoToString(errno);
    return;
  }
  SetReceiveTimeout(fd_.get());
}

NetlinkSocket::NetlinkSocket(int fd) : fd_(fd) {
  if (fd_.valid()) SetReceiveTimeout(fd_.get());
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool NetlinkSocket::Send(const void* message, size_t length) {
  ssize_t sent;
  do {
    sent = ::send(fd_.get(), message, length, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    VN_LOG(kLogError) << "Failed to send message to Netlink: "
                      << ErrnoToString(errno);
    return false;
  }
  if (static_cast<size_t>(sent) != length) {
    VN_LOG(kLogError) << "Failed to send message to Netlink: sent " << sent
                      << " of " << length << " bytes";
    return false;
  }
  return true;
}

bool NetlinkSocket::ReceiveDatagram(std::vector<uint8_t>* datagram) {
  ssize_t size;
  do {
    size = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  if (size < 0) {
    VN_LOG(kLogError) << "Failed to receive message size from Netlink: "
                      << ErrnoToString(errno);
    return false;
  }
  const bool too_large = static_cast<size_t>(size) > kMaxDatagramBytes;
  datagram->resize(too_large ? 0 : static_cast<size_t>(size));
  ssize_t received;
  do {
    // A refused datagram is still taken off the socket, into no buffer.
    received = ::recv(fd_.get(), datagram->data(), datagram->size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    VN_LOG(kLogError) << "Failed to receive message from Netlink: "
                      << ErrnoToString(errno);
    return false;
  }
  if (too_large) {
    VN_LOG(kLogError) << "Netlink datagram of " << size << " bytes exceeds "
                      << kMaxDatagramBytes << " bytes";
    return false;
  }
  datagram->resize(static_cast<size_t>(received));
  return true;
}

bool NetlinkSocket::Receive(uint16_t expected_type,
                            const MessageCallback& callback) {
  std::vector<uint8_t> datagram;
  int empty_datagrams = 0;
  while (true) {
    if (!ReceiveDatagram(&datagram)) return false;
    if (datagram.empty()) {
      if (++empty_datagrams > kMaxEmptyDatagrams) {
        VN_LOG(kLogError) << "Netlink peer sends only empty datagrams";
        return false;
      }
      continue;
    }
    empty_datagrams = 0;
    size_t offset = 0;
    while (true) {
      const size_t remaining = datagram.size() - offset;
      struct nlmsghdr header;
      if (remaining >= kHeaderBytes) {
        std::memcpy(&header, datagram.data() + offset, kHeaderBytes);
      }
      if (remaining < kHeaderBytes || header.nlmsg_len < kHeaderBytes ||
          header.nlmsg_len > remaining) {
        VN_LOG(kLogError) << "Netlink response too small for message: "
                          << datagram.size() << ", " << offset;
        return false;
      }
      if (header.nlmsg_type == NLMSG_DONE) return true;
      if (header.nlmsg_type != expected_type) {
        VN_LOG(kLogError) << "Unexpected Netlink response type. Excpected "
                          << expected_type << " but got " << header.nlmsg_type;
        return false;
      }
      // The datagram's storage comes from operator new and messages start
      // at 4-byte boundaries, so the header is properly aligned in place.
      callback(
          reinterpret_cast<const struct nlmsghdr*>(datagram.data() + offset),
          header.nlmsg_len);
      if ((header.nlmsg_flags & NLM_F_MULTI) == 0) return true;
      offset += AlignedLength(header.nlmsg_len);
      if (offset >= datagram.size()) break;  // the dump goes on in the next one
    }
  }
}

}  // namespace varnelo
