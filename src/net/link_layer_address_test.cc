// Copyright the libvarnelo authors.

#include "net/link_layer_address.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(LinkLayerAddressTest, KindsAndTheirBytes) {
  const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5c};
  const LinkLayerAddress ethernet = LinkLayerAddress::FromEthernet(mac);
  EXPECT_EQ(ethernet.type(), LinkLayerAddress::ETHERNET);
  EXPECT_EQ(ethernet.ToString(), "00:1b:21:3a:4f:5c");
  EXPECT_EQ(
      std::vector<uint8_t>(ethernet.data(), ethernet.data() + 20),
      (std::vector<uint8_t>{0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x5c, 0, 0, 0, 0,
                            0,    0,    0,    0,    0,    0,    0, 0, 0, 0}));

  // An IPoIB hardware address: queue pair number, then the port GID.
  const uint8_t combined[20] = {0x80, 0x00, 0x02, 0x08, 0xfe, 0x80, 0,
                                0,    0,    0,    0,    0,    0x00, 0x02,
                                0xc9, 0x03, 0x00, 0x0a, 0xbc, 0xde};
  const LinkLayerAddress infiniband =
      LinkLayerAddress::FromInfiniband(combined);
  EXPECT_EQ(infiniband.type(), LinkLayerAddress::INFINIBAND);
  const std::array<uint8_t, 16> gid = infiniband.GetInfinibandGid();
  EXPECT_EQ(std::vector<uint8_t>(gid.begin(), gid.end()),
            std::vector<uint8_t>(combined + 4, combined + 20));
  EXPECT_EQ(infiniband.ToString(),
            "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:bc:de");

  const LinkLayerAddress loopback = LinkLayerAddress::Loopback();
  EXPECT_EQ(loopback.type(), LinkLayerAddress::LOOPBACK);
  EXPECT_EQ(loopback.ToString(), "00:00:00:00:00:00");
}

TEST(LinkLayerAddressTest, NothingToCopyNeedsNoData) {
  const LinkLayerAddress none(LinkLayerAddress::NONE, nullptr, 0);
  EXPECT_EQ(none.type(), LinkLayerAddress::NONE);
  EXPECT_EQ(std::vector<uint8_t>(none.data(), none.data() + 20),
            std::vector<uint8_t>(20, 0));
  EXPECT_EQ(none.ToString(), "");
  EXPECT_EQ(LinkLayerAddress().type(), LinkLayerAddress::NONE);
  // A short copy leaves the rest zero.
  const uint8_t two[2] = {0xaa, 0xbb};
  const LinkLayerAddress partial(LinkLayerAddress::ETHERNET, two, 2);
  EXPECT_EQ(partial.ToString(), "aa:bb:00:00:00:00");
}

TEST(LinkLayerAddressTest, TextsMatchWhatTheKernelShowsForEachInterface) {
  struct ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  std::unique_ptr<struct ifaddrs, decltype(&freeifaddrs)> owned(interfaces,
                                                                &freeifaddrs);
  int compared = 0;
  for (const struct ifaddrs* entry = interfaces; entry != nullptr;
       entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) {
      continue;
    }
    const auto* link =
        reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
    LinkLayerAddress address;
    if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6) {
      address = LinkLayerAddress::FromEthernet(link->sll_addr);
    } else if (link->sll_hatype == ARPHRD_LOOPBACK) {
      address = LinkLayerAddress::Loopback();
    } else {
      continue;
    }
    std::ifstream file(std::string("/sys/class/net/") + entry->ifa_name +
                       "/address");
    std::string shown;
    if (!std::getline(file, shown)) continue;
    EXPECT_EQ(address.ToString(), shown) << entry->ifa_name;
    ++compared;
  }
  if (compared == 0)
    GTEST_SKIP() << "No Ethernet or loopback interface visible";
}

}  // namespace
}  // namespace varnelo
