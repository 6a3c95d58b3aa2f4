// Copyright the libvarnelo authors.

#include "net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {

namespace {

constexpr int kIpv4Bits = 32;
constexpr int kIpv6Bits = 128;

// Whether the first `bits` bits of the two 16-byte addresses agree.
bool LeadingBitsAgree(const uint8_t* a, const uint8_t* b, int bits) {
  int byte = 0;
  for (; bits >= 8; bits -= 8, ++byte) {
    if (a[byte] != b[byte]) return false;
  }
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (a[byte] & mask) == (b[byte] & mask);
}

// The IPv4 address an IPv6 address carries (mapped or compatible), if any.
bool EmbeddedIpv4(const struct in6_addr& address, struct in_addr* ipv4) {
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&address);
  const bool compatible = IN6_IS_ADDR_V4COMPAT(&address);
  if (!mapped && !compatible) return false;
  std::memcpy(ipv4, address.s6_addr + 12, sizeof(*ipv4));
  return true;
}

bool Ipv4NetworkContains(const struct in_addr& network, bool has_prefix,
                         const std::string& prefix_text,
                         const struct sockaddr* address) {
  int prefix = kIpv4Bits;
  if (has_prefix) prefix = std::stoi(prefix_text);
  if (prefix < 0 || prefix > kIpv4Bits) {
    VN_LOG(kLogError) << "Invalid IPv4 network prefix length: " << prefix_text;
    return false;
  }
  const uint32_t mask =
      prefix == 0 ? 0 : ~static_cast<uint32_t>(0) << (kIpv4Bits - prefix);
  struct in_addr candidate;
  if (address->sa_family == AF_INET) {
    candidate = reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    if (!EmbeddedIpv4(
            reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr,
            &candidate)) {
      return false;
    }
  } else {
    VN_LOG(kLogError) << "Unsupported network address family: "
                      << address->sa_family;
    return false;
  }
  return ((ntohl(candidate.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

bool Ipv6NetworkContains(const struct in6_addr& network, bool has_prefix,
                         const std::string& prefix_text,
                         const struct sockaddr* address) {
  if (address->sa_family != AF_INET6) return false;
  int prefix = kIpv6Bits;
  if (has_prefix) prefix = std::stoi(prefix_text);
  if (prefix < 0) {
    VN_LOG(kLogError) << "Invalid IPv6 network prefix length: " << prefix_text;
    return false;
  }
  if (prefix > kIpv6Bits) prefix = kIpv6Bits;
  return LeadingBitsAgree(
      reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr.s6_addr,
      network.s6_addr, prefix);
}

}  // namespace

bool NetworkContainsIp(const std::string& network,
                       const struct sockaddr* address) {
  VN_CHECK(address != nullptr);
  const size_t slash = network.find('/');
  const std::string base = network.substr(0, slash);
  const bool has_prefix = slash != std::string::npos;
  const std::string prefix = has_prefix ? network.substr(slash + 1) : "";
  struct in_addr ipv4;
  if (::inet_pton(AF_INET, base.c_str(), &ipv4) == 1) {
    return Ipv4NetworkContains(ipv4, has_prefix, prefix, address);
  }
  struct in6_addr ipv6;
  if (::inet_pton(AF_INET6, base.c_str(), &ipv6) == 1) {
    return Ipv6NetworkContains(ipv6, has_prefix, prefix, address);
  }
  VN_LOG(kLogError) << "Unknown network address family: " << network;
  return false;
}

std::string SocketAddressToString(const struct sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const char* result = nullptr;
  if (address->sa_family == AF_INET) {
    result = ::inet_ntop(
        AF_INET,
        &reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr, text,
        sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    result = ::inet_ntop(
        AF_INET6,
        &reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr, text,
        sizeof(text));
  } else {
    VN_LOG(kLogError) << "Error converting socket address: "
                      << "Unsupported protocol familiy " << address->sa_family;
    return "";
  }
  if (result == nullptr) {
    VN_LOG(kLogError) << "Error converting socket address: "
                      << ErrnoToString(errno);
    return "";
  }
  return text;
}

}  // namespace varnelo
