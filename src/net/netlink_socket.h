// Copyright the libvarnelo authors.
//
// NetlinkSocket sends one request over a routing netlink socket and reads
// its reply: link and address dumps and route lookups, with which the RDMA
// device mapping finds the interface behind an IP address.
//
// What the kernel sends is checked before use: every message's length must
// lie inside its datagram, a datagram is at most kMaxDatagramBytes, and a
// reply that stops coming ends the call after kReceiveTimeoutSeconds.
//
// Thread-safety: one thread at a time uses a socket; it lives for one
// request and its reply.

#ifndef VARNELO_NET_NETLINK_SOCKET_H_
#define VARNELO_NET_NETLINK_SOCKET_H_

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/scoped_fd.h"

namespace varnelo {

class NetlinkSocket {
 public:
  // Receives one reply message of the expected type: its header (the
  // message's bytes follow it) and its length, header included.
  using MessageCallback =
      std::function<void(const struct nlmsghdr* message, uint32_t length)>;

  // Larger datagrams are refused (read and dropped) rather than allocated.
  static constexpr size_t kMaxDatagramBytes = 1 << 20;
  static constexpr int kReceiveTimeoutSeconds = 10;

  // Opens socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE). When the kernel
  // refuses (descriptor limit, no netlink), the failure is logged and every
  // Send and Receive fails; the process goes on.
  NetlinkSocket();
  // Takes over a datagram socket that the caller opened.
  explicit NetlinkSocket(int fd);
  ~NetlinkSocket();

  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool is_open() const { return fd_.valid(); }

  // True when the whole request of `length` bytes went to the kernel.
  bool Send(const void* message, size_t length);

  // Reads the reply: every message of `expected_type` goes to `callback`.
  // A dump (messages flagged NLM_F_MULTI) is read until NLMSG_DONE; a
  // single reply ends after its first message. False for a receive error,
  // a malformed datagram or a message of another type (an error reply
  // included), each logged.
  bool Receive(uint16_t expected_type, const MessageCallback& callback);

 private:
  // Reads the next datagram into `datagram`; false (logged) on an error or
  // a datagram above kMaxDatagramBytes.
  bool ReceiveDatagram(std::vector<uint8_t>* datagram);

  ScopedFd fd_;
};

}  // namespace varnelo

#endif  // VARNELO_NET_NETLINK_SOCKET_H_
