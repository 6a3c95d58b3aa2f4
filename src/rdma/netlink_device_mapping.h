// Copyright the libvarnelo authors.
//
// The host's network interfaces with their hardware and IP addresses, and
// the local address that the kernel would use towards a remote host, read
// over routing netlink. The verbs contexts use them to map each RDMA
// device to the addresses it serves.
//
// Replies are checked before use: a message too short for its headers or
// with an attribute that reaches past its end is dropped with an Error
// line and the rest of the reply is still read. When the socket cannot be
// used the functions log and return nothing (no interfaces, no route).
//
// Thread-safety: no shared state; every call opens its own socket. The
// overloads taking a socket are for tests that play the kernel's part.

#ifndef VARNELO_RDMA_NETLINK_DEVICE_MAPPING_H_
#define VARNELO_RDMA_NETLINK_DEVICE_MAPPING_H_

#include <string>
#include <utility>
#include <vector>

#include "net/ip_address.h"
#include "net/link_layer_address.h"
#include "net/netlink_socket.h"

namespace varnelo {

struct NetworkInterface {
  std::string name;
  int index = 0;
  std::vector<IpAddress> addresses;
  LinkLayerAddress link_layer_address;
};

std::vector<NetworkInterface> GetInterfaces();
std::vector<NetworkInterface> GetInterfaces(NetlinkSocket* socket);
std::vector<std::pair<int, IpAddress>> GetIpAddresses();
std::vector<std::pair<int, IpAddress>> GetIpAddresses(NetlinkSocket* socket);
// The interfaces with their addresses attached, in the kernel's order.
std::vector<NetworkInterface> GetNetworkInterfaces();

// The preferred source address of the route to `remote` (version 4 or 6);
// false, with `local` invalid, when the kernel names none.
bool GetRouteToHost(const IpAddress& remote, IpAddress* local);
bool GetRouteToHost(NetlinkSocket* socket, const IpAddress& remote,
                    IpAddress* local);

// The request bytes, exposed for tests.
std::vector<uint8_t> LinkDumpRequest();
std::vector<uint8_t> AddressDumpRequest();
std::vector<uint8_t> RouteRequest(const IpAddress& remote);

}  // namespace varnelo

#endif  // VARNELO_RDMA_NETLINK_DEVICE_MAPPING_H_
