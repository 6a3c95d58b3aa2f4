// Copyright the libvarnelo authors.
//
// IpSubnet: one address or network, held as IPv6 (IPv4 as IPv4-mapped
// addresses with the prefix length plus 96), for the endpoint preference
// by subnet. A plain address is a network of prefix length 128 and covers
// exactly itself. The address of a network is kept as written, not masked
// to its prefix.
//
// Thread-safety: plain values and pure functions.

#ifndef VARNELO_RPC_IP_SUBNET_H_
#define VARNELO_RPC_IP_SUBNET_H_

#include <array>
#include <cstdint>
#include <string>

#include "base/expected.h"
#include "rpc/service_endpoint.h"

namespace varnelo {

struct IpSubnet {
  std::array<uint8_t, 16> address{};  // network byte order
  uint64_t scope_id = 0;
  uint16_t prefix_length = 0;
  std::string text;   // what it was parsed from
  uint16_t port = 0;  // of the endpoint it was made from; 0 for preferences

  // The address (no network form) of an endpoint, with its port.
  static Expected<IpSubnet> FromEndpoint(const ServiceEndpoint& endpoint);
};

// "10.0.0.0/8", "10.1.2.3", "fd00::/8", "fe80::1%eth0": more than one ":"
// selects IPv6. A text whose network form does not parse (prefix longer
// than the family allows, anything but digits after "/", nothing after
// it) is tried as a plain address; the error tells why neither worked.
Expected<IpSubnet> ParseIpSubnet(const std::string& text, uint16_t port);

// True when `address` lies in `preference`: equal addresses, scopes and
// prefix lengths, or a shorter preference prefix whose bits agree, within
// the same scope.
bool IsInSubnet(const IpSubnet& address, const IpSubnet& preference);

}  // namespace varnelo

#endif  // VARNELO_RPC_IP_SUBNET_H_
