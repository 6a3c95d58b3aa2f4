// Copyright the libvarnelo authors.
//
// IpAddress holds an IPv4 or IPv6 address in one fixed layout: a version
// byte (0 for no address, 4 or 6) and 16 bytes in network byte order, of
// which an IPv4 address uses the first 4 (the rest zero). The RDMA
// transport maps interfaces to devices and derives RoCE GIDs with it.
//
// Thread-safety: a value type.

#ifndef VARNELO_NET_IP_ADDRESS_H_
#define VARNELO_NET_IP_ADDRESS_H_

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace varnelo {

class IpAddress {
 public:
  static constexpr size_t IPV4_NUM_BYTES = 4;
  static constexpr size_t IPV6_NUM_BYTES = 16;

  // Version 0, all bytes zero.
  IpAddress() = default;
  // Version 4 for 4 bytes, else 6; `size` must be IPV4_NUM_BYTES or
  // IPV6_NUM_BYTES (internal check).
  IpAddress(const void* data, size_t size);
  // The text as an IPv6 address, else as a dotted IPv4 address. A text that
  // is neither (it may come from a peer) is logged at the Error level and
  // gives version 0, which IsValid tells.
  explicit IpAddress(const std::string& text);

  static IpAddress FromIpv4(const struct in_addr& address);
  static IpAddress FromIpv6(const struct in6_addr& address);

  uint8_t version() const { return version_; }
  // The 16 address bytes.
  const uint8_t* data() const { return address_.data(); }
  bool IsValid() const { return version_ == 4 || version_ == 6; }

  // Equal versions and all 16 bytes.
  bool operator==(const IpAddress& other) const;
  bool operator!=(const IpAddress& other) const { return !(*this == other); }

  // An IPv6 address unchanged; a.b.c.d as the IPv4-mapped ::ffff:a.b.c.d.
  // Only for valid addresses (internal check).
  IpAddress ToIpv6Address() const;
  // Dotted IPv4 text, standard IPv6 text, or "<unknown>" for version 0.
  std::string ToString() const;

 private:
  uint8_t version_ = 0;
  std::array<uint8_t, IPV6_NUM_BYTES> address_ = {};
};

std::ostream& operator<<(std::ostream& os, const IpAddress& address);

}  // namespace varnelo

#endif  // VARNELO_NET_IP_ADDRESS_H_
