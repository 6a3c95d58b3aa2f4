// Copyright the libvarnelo authors.

#include "options/pbrpc_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"

namespace varnelo {
namespace {

constexpr std::array<std::string_view, 4> kSchemes = {"pbrpc", "pbrpcs",
                                                      "pbrpcg", "pbrpcu"};
constexpr std::string_view kSchemeSeparator = "://";
// The longest IPv6 literal in front of a zone ("%eth0") that is accepted.
constexpr size_t kMaxIpv6LiteralLength = 63;
constexpr long kMaxPort = 65535;

bool IsIpv6Literal(const std::string& host) {
  const std::string address = host.substr(0, host.find('%'));
  if (address.size() > kMaxIpv6LiteralLength) return false;
  struct in6_addr parsed;
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Reads the port as the standard string-to-int conversion does (leading
// blanks and a sign allowed, reading stops at the first non-digit), but
// refuses values that are no port instead of wrapping them into 16 bits.
uint16_t ParsePort(const std::string& port_text, const std::string& host_part) {
  const char* begin = port_text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    throw InvalidURLException("Invalid port: " + host_part);
  }
  if (value < 0 || value > kMaxPort) {
    throw InvalidURLException("Invalid port: " + host_part +
                              " (ports range from 0 to 65535)");
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

void ParseAddresses(PbrpcUrl* url, const std::string& text,
                    const std::string& default_scheme, uint16_t default_port) {
  url->scheme = default_scheme;
  const std::vector<std::string> entries =
      SplitString(Trim(text), ",", /*skip_empty=*/false);
  // An empty text is one empty entry, which adds nothing.
  for (size_t index = 0; index < entries.size(); ++index) {
    const std::string& entry = entries[index];
    std::string host_part = entry;
    const size_t separator = entry.find(kSchemeSeparator);
    if (separator != std::string::npos) {
      const std::string scheme = entry.substr(0, separator);
      if (std::find(kSchemes.begin(), kSchemes.end(), scheme) ==
          kSchemes.end()) {
        throw InvalidURLException(scheme + " is not a valid scheme");
      }
      if (index == 0) {
        url->scheme = scheme;
      } else if (scheme != url->scheme) {
        throw InvalidURLException(
            "The current client does not support to connect to replicas with "
            "different protocols. Different protocols seen are: " +
            url->scheme + " and: " + scheme);
      }
      host_part = entry.substr(separator + kSchemeSeparator.size());
    }

    std::string host;
    uint16_t port = default_port;
    const size_t colons = std::count(host_part.begin(), host_part.end(), ':');
    if (colons >= 2) {
      const size_t last_colon = host_part.rfind(':');
      if (host_part.front() == '[' && last_colon > 1 &&
          host_part[last_colon - 1] == ']') {
        host = host_part.substr(1, last_colon - 2);
        port = ParsePort(host_part.substr(last_colon + 1), host_part);
      } else {
        host = host_part;
      }
      if (!IsIpv6Literal(host)) {
        throw InvalidURLException("Invalid address: " + host);
      }
    } else if (colons == 1) {
      const size_t colon = host_part.find(':');
      host = host_part.substr(0, colon);
      port = ParsePort(host_part.substr(colon + 1), host_part);
    } else {
      host = host_part;
    }
    // An empty entry, a scheme alone or a port alone names no registry.
    if (host.empty()) continue;
    url->servers_.push_back(host);
    url->ports_.push_back(port);
  }
}

std::vector<std::string> GetAddresses(const PbrpcUrl& url) {
  VN_CHECK(url.servers_.size() == url.ports_.size());
  std::vector<std::string> addresses;
  addresses.reserve(url.servers_.size());
  for (size_t i = 0; i < url.servers_.size(); ++i) {
    addresses.push_back(url.servers_[i] + ":" + std::to_string(url.ports_[i]));
  }
  return addresses;
}

}  // namespace varnelo
