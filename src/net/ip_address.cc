// Copyright the libvarnelo authors.

#include "net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/log.h"

namespace varnelo {

IpAddress::IpAddress(const void* data, size_t size) {
  VN_CHECK(size == IPV4_NUM_BYTES || size == IPV6_NUM_BYTES) << size;
  version_ = size == IPV4_NUM_BYTES ? 4 : 6;
  std::memcpy(address_.data(), data, size);
}

IpAddress::IpAddress(const std::string& text) {
  if (::inet_pton(AF_INET6, text.c_str(), address_.data()) == 1) {
    version_ = 6;
  } else if (::inet_pton(AF_INET, text.c_str(), address_.data()) == 1) {
    version_ = 4;
  } else {
    address_.fill(0);
    VN_LOG(kLogError) << "Unable to parse IP address: " << text;
  }
}

IpAddress IpAddress::FromIpv4(const struct in_addr& address) {
  return IpAddress(&address, IPV4_NUM_BYTES);
}

IpAddress IpAddress::FromIpv6(const struct in6_addr& address) {
  return IpAddress(&address, IPV6_NUM_BYTES);
}

bool IpAddress::operator==(const IpAddress& other) const {
  return version_ == other.version_ && address_ == other.address_;
}

IpAddress IpAddress::ToIpv6Address() const {
  VN_CHECK(version_ == 4 || version_ == 6) << static_cast<int>(version_);
  if (version_ == 6) return *this;
  uint8_t mapped[IPV6_NUM_BYTES] = {};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  std::memcpy(mapped + 12, address_.data(), IPV4_NUM_BYTES);
  return IpAddress(mapped, IPV6_NUM_BYTES);
}

std::string IpAddress::ToString() const {
  if (version_ != 4 && version_ != 6) return "<unknown>";
  char text[INET6_ADDRSTRLEN] = {};
  const char* ntop_result = ::inet_ntop(version_ == 4 ? AF_INET : AF_INET6,
                                        address_.data(), text, sizeof(text));
  VN_CHECK(ntop_result != nullptr);
  return text;
}

std::ostream& operator<<(std::ostream& os, const IpAddress& address) {
  return os << address.ToString();
}

}  // namespace varnelo
