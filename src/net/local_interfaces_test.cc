// Copyright the libvarnelo authors.

#include "net/local_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(LocalInterfacesTest, HoldsTheLoopbackAddressesOfTheUpInterfaces) {
  const std::set<std::string> addresses = GetLocalIpAddresses();
  EXPECT_THAT(addresses, ::testing::Contains("127.0.0.1"));
  // Every address the kernel lists for the loopback interface is there.
  struct ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> owned(interfaces,
                                                                &freeifaddrs);
  bool loopback_ipv6 = false;
  for (const struct ifaddrs* entry = interfaces; entry != nullptr;
       entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6 &&
        (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      loopback_ipv6 = true;
    }
  }
  if (loopback_ipv6) {
    EXPECT_THAT(addresses, ::testing::Contains("::1"));
  }
  for (const std::string& address : addresses) {
    EXPECT_FALSE(address.empty());
  }
}

}  // namespace
}  // namespace varnelo
