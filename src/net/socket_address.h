// Copyright the libvarnelo authors.
//
// Socket addresses of the system's socket interface: their numeric text,
// and whether one lies in a network given in CIDR notation (the options
// name preferred and excluded networks that way).
//
// Thread-safety: pure functions.

#ifndef VARNELO_NET_SOCKET_ADDRESS_H_
#define VARNELO_NET_SOCKET_ADDRESS_H_

#include <sys/socket.h>

#include <string>

namespace varnelo {

// Whether `address` (not null: internal check) lies in `network`: an IPv4
// or IPv6 address, optionally followed by "/" and a prefix length. An IPv4
// network also contains IPv6 addresses that carry an IPv4 address of it
// (mapped ::ffff:a.b.c.d, or compatible ::a.b.c.d other than :: and ::1);
// an IPv6 network contains only IPv6 addresses. An IPv4 prefix outside 0 to
// 32 and a negative IPv6 prefix contain nothing (logged); an IPv6 prefix
// above 128 compares all bits. A prefix that is no number throws
// std::invalid_argument or std::out_of_range.
bool NetworkContainsIp(const std::string& network,
                       const struct sockaddr* address);

// The numeric text of an IPv4 or IPv6 socket address; empty (and an Error
// line) for another family or a failed conversion.
std::string SocketAddressToString(const struct sockaddr* address);

}  // namespace varnelo

#endif  // VARNELO_NET_SOCKET_ADDRESS_H_
