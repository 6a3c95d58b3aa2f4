// Copyright the libvarnelo authors.

#include "net/local_interfaces.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "base/log.h"

namespace varnelo {

namespace {

constexpr size_t kHostTextBytes = 1025;  // NI_MAXHOST

}  // namespace

std::set<std::string> GetLocalIpAddresses() {
  struct ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    VN_LOG(kLogError) << "Could not get local interface addresses";
    return {};
  }
  std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owned(
      interfaces, &::freeifaddrs);
  std::set<std::string> addresses;
  for (const struct ifaddrs* entry = interfaces; entry != nullptr;
       entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(struct sockaddr_in)
                                               : sizeof(struct sockaddr_in6);
    char host[kHostTextBytes] = {};
    if (::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      VN_LOG(kLogError) << "getnameinfo failed for " << entry->ifa_name;
      continue;
    }
    addresses.insert(host);
  }
  return addresses;
}

}  // namespace varnelo
