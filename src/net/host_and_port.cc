// Copyright the libvarnelo authors.

#include "net/host_and_port.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace varnelo {

namespace {

constexpr unsigned long kMaxPort = std::numeric_limits<uint16_t>::max();

// Empty when `text` is a port; else why not.
std::string PortError(const std::string& text, unsigned long* port) {
  const int saved_errno = errno;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  const bool overflow = errno == ERANGE;
  errno = saved_errno;
  const size_t converted = static_cast<size_t>(end - text.c_str());
  if (converted == 0)
    return "Could not parse invalid value " + text + ": stoul";
  if (overflow) return "Could not parse value " + text + ": stoul";
  if (value > kMaxPort) {
    return "max: " + std::to_string(kMaxPort) + " value: " + text;
  }
  // Also refuses a NUL inside the text, which strtoul would stop at.
  if (converted != text.size()) {
    return "Could only parse value " + text + " up to position " +
           std::to_string(converted);
  }
  *port = value;
  return std::string();
}

}  // namespace

Expected<std::pair<std::string, uint16_t>> ParseHostAndPort(
    const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return tl::make_unexpected(text + " doesn't contain a ':'");
  }
  unsigned long port = 0;
  const std::string port_error = PortError(text.substr(colon + 1), &port);
  if (!port_error.empty()) {
    return tl::make_unexpected("Failed to parse " + text + ":" + port_error);
  }
  std::string host;
  if (!text.empty() && text[0] == '[') {
    if (colon < 2 || text[colon - 1] != ']') {
      return tl::make_unexpected("Failed to parse " + text +
                                 ": Not a valid IPv6 (missing ])");
    }
    host = text.substr(1, colon - 2);
  } else {
    host = text.substr(0, colon);
  }
  return std::make_pair(std::move(host), static_cast<uint16_t>(port));
}

}  // namespace varnelo
