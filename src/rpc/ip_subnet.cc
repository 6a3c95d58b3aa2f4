// Copyright the libvarnelo authors.

#include "rpc/ip_subnet.h"

#include <algorithm>
#include <system_error>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

namespace varnelo {

namespace {

// Longest address text before a "%" scope that is accepted.
constexpr size_t kMaxAddressChars = 63;

Expected<IpSubnet> ParsePlain(const std::string& text, bool ipv6) {
  IpSubnet subnet;
  std::error_code error;
  if (ipv6) {
    const size_t percent = text.find('%');
    if (std::min(percent, text.size()) > kMaxAddressChars) {
      return Unexpected("address too long: " + text);
    }
    const asio::ip::address_v6 address = asio::ip::make_address_v6(text, error);
    if (error) return Unexpected(error.message());
    subnet.address = address.to_bytes();
    subnet.scope_id = address.scope_id();
  } else {
    const asio::ip::address_v4 address = asio::ip::make_address_v4(text, error);
    if (error) return Unexpected(error.message());
    subnet.address =
        asio::ip::make_address_v6(asio::ip::v4_mapped, address).to_bytes();
  }
  subnet.prefix_length = 128;
  return subnet;
}

Expected<IpSubnet> ParseNetwork(const std::string& text, bool ipv6) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos || slash + 1 == text.size()) {
    return Unexpected("no prefix length");
  }
  const std::string digits = text.substr(slash + 1);
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      digits.size() > 3) {
    return Unexpected("invalid prefix length " + digits);
  }
  const unsigned prefix = static_cast<unsigned>(std::stoul(digits));
  if (prefix > (ipv6 ? 128u : 32u)) {
    return Unexpected("prefix length " + digits + " out of range");
  }
  auto subnet = ParsePlain(text.substr(0, slash), ipv6);
  if (!subnet.has_value()) return subnet;
  subnet->prefix_length = static_cast<uint16_t>(ipv6 ? prefix : prefix + 96);
  return subnet;
}

}  // namespace

Expected<IpSubnet> ParseIpSubnet(const std::string& text, uint16_t port) {
  const bool ipv6 = std::count(text.begin(), text.end(), ':') > 1;
  auto subnet = ParseNetwork(text, ipv6);
  if (!subnet.has_value()) {
    subnet = ParsePlain(text, ipv6);
    if (!subnet.has_value()) return subnet;
  }
  subnet->text = text;
  subnet->port = port;
  return subnet;
}

Expected<IpSubnet> IpSubnet::FromEndpoint(const ServiceEndpoint& endpoint) {
  const bool ipv6 =
      std::count(endpoint.ip().begin(), endpoint.ip().end(), ':') > 1;
  auto subnet = ParsePlain(endpoint.ip(), ipv6);
  if (!subnet.has_value()) return subnet;
  subnet->text = endpoint.ip();
  subnet->port = endpoint.port();
  return subnet;
}

bool IsInSubnet(const IpSubnet& address, const IpSubnet& preference) {
  if (address.address == preference.address &&
      address.scope_id == preference.scope_id &&
      address.prefix_length == preference.prefix_length) {
    return true;
  }
  if (preference.prefix_length >= address.prefix_length) return false;
  if (address.scope_id != preference.scope_id) return false;
  const unsigned bits = preference.prefix_length;
  const unsigned whole = bits / 8;
  if (!std::equal(address.address.begin(), address.address.begin() + whole,
                  preference.address.begin())) {
    return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address.address[whole] & mask) == (preference.address[whole] & mask);
}

}  // namespace varnelo
