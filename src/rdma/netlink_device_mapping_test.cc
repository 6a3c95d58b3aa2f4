// Copyright the libvarnelo authors.

#include "rdma/netlink_device_mapping.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

// Builds reply messages as the kernel would, or as a broken kernel might.
class Message {
 public:
  Message(uint16_t type, size_t fixed_bytes, uint16_t flags = NLM_F_MULTI)
      : bytes_(sizeof(nlmsghdr) + fixed_bytes, 0) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    std::memcpy(bytes_.data(), &header, sizeof(header));
  }
  template <typename T>
  Message& Fixed(const T& value) {
    std::memcpy(bytes_.data() + sizeof(nlmsghdr), &value, sizeof(value));
    return *this;
  }
  Message& Attribute(uint16_t type, const void* payload, size_t size,
                     int length_adjust = 0) {
    rtattr attribute{};
    attribute.rta_len =
        static_cast<uint16_t>(sizeof(rtattr) + size + length_adjust);
    attribute.rta_type = type;
    const size_t at = bytes_.size();
    bytes_.resize(at + RTA_ALIGN(sizeof(rtattr) + size), 0);
    std::memcpy(bytes_.data() + at, &attribute, sizeof(attribute));
    std::memcpy(bytes_.data() + at + sizeof(rtattr), payload, size);
    return *this;
  }
  std::vector<uint8_t> Done() {
    const uint32_t length = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data(), &length, sizeof(length));
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> DoneMessage() { return Message(NLMSG_DONE, 4).Done(); }

ifinfomsg Link(int index, unsigned short type) {
  ifinfomsg info{};
  info.ifi_index = index;
  info.ifi_type = type;
  return info;
}

// A socket pair whose far end plays the kernel: it takes the request and
// answers with the given datagram.
class FakeKernel {
 public:
  FakeKernel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    socket_ = std::make_unique<NetlinkSocket>(fds[0]);
    kernel_fd_ = fds[1];
  }
  ~FakeKernel() { ::close(kernel_fd_); }
  void Answer(const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<uint8_t> datagram;
    for (const auto& message : messages) {
      datagram.insert(datagram.end(), message.begin(), message.end());
    }
    ASSERT_EQ(::send(kernel_fd_, datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }
  std::vector<uint8_t> Request() {
    std::vector<uint8_t> request(256);
    const ssize_t n =
        ::recv(kernel_fd_, request.data(), request.size(), MSG_DONTWAIT);
    request.resize(n > 0 ? n : 0);
    return request;
  }
  NetlinkSocket* socket() { return socket_.get(); }

 private:
  std::unique_ptr<NetlinkSocket> socket_;
  int kernel_fd_;
};

TEST(NetlinkDeviceMappingTest, RequestBytes) {
  const std::vector<uint8_t> link = LinkDumpRequest();
  ASSERT_EQ(link.size(), 40u);
  const uint8_t link_head[] = {40, 0, 0, 0, 18, 0, 0x01, 0x03};
  EXPECT_EQ(std::memcmp(link.data(), link_head, 8), 0);
  const uint8_t link_tail[] = {8, 0, 29, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(link.data() + 32, link_tail, 8), 0);

  const std::vector<uint8_t> address = AddressDumpRequest();
  ASSERT_EQ(address.size(), 24u);
  EXPECT_EQ(address[4], 22);

  const std::vector<uint8_t> v4 = RouteRequest(IpAddress("10.1.2.3"));
  ASSERT_EQ(v4.size(), 36u);
  EXPECT_EQ(v4[0], 36);
  EXPECT_EQ(v4[4], 26);
  EXPECT_EQ(v4[6], 0x01);
  EXPECT_EQ(v4[7], 0x00);
  EXPECT_EQ(v4[16], AF_INET);
  EXPECT_EQ(v4[17], 32);
  const uint8_t v4_tail[] = {0x00, 0x10, 0, 0, 8, 0, 1, 0, 10, 1, 2, 3};
  EXPECT_EQ(std::memcmp(v4.data() + 24, v4_tail, 12), 0);
  const std::vector<uint8_t> v6 = RouteRequest(IpAddress("fe80::1"));
  ASSERT_EQ(v6.size(), 48u);
  EXPECT_EQ(v6[16], AF_INET6);
  EXPECT_EQ(v6[17], 128);
  EXPECT_EQ(v6[28], 20);
  EXPECT_EQ(v6[32], 0xfe);
  EXPECT_EQ(v6[47], 1);
}

TEST(NetlinkDeviceMappingTest, InterfacesOfEachLinkLayer) {
  FakeKernel kernel;
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  uint8_t ipoib[20] = {0, 0, 0x48, 0};
  for (int i = 4; i < 20; ++i) ipoib[i] = static_cast<uint8_t>(i);
  kernel.Answer({Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(1, ARPHRD_LOOPBACK))
                     .Attribute(IFLA_ADDRESS, mac, 6)
                     .Done(),
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(2, ARPHRD_ETHER))
                     .Attribute(IFLA_MTU, mac, 4)
                     .Attribute(IFLA_ADDRESS, mac, 6)
                     .Done(),
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(3, ARPHRD_INFINIBAND))
                     .Attribute(IFLA_ADDRESS, ipoib, 20)
                     .Done(),
                 DoneMessage()});
  std::vector<NetworkInterface> interfaces;
  LoggedBy([&] { interfaces = GetInterfaces(kernel.socket()); });
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(kernel.Request(), LinkDumpRequest());
  EXPECT_EQ(interfaces[0].link_layer_address.type(),
            LinkLayerAddress::LOOPBACK);
  EXPECT_EQ(interfaces[1].index, 2);
  EXPECT_EQ(interfaces[1].link_layer_address.type(),
            LinkLayerAddress::ETHERNET);
  EXPECT_EQ(interfaces[2].link_layer_address.type(),
            LinkLayerAddress::INFINIBAND);
  EXPECT_EQ(interfaces[2].link_layer_address.GetInfinibandGid()[0], 4);
}

TEST(NetlinkDeviceMappingTest, MalformedLinkRepliesAreDroppedOneByOne) {
  FakeKernel kernel;
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  kernel.Answer({// No attributes at all.
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(5, ARPHRD_ETHER))
                     .Done(),
                 // An interface type nobody maps.
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(6, 776))
                     .Attribute(IFLA_ADDRESS, mac, 6)
                     .Done(),
                 // An attribute reaching one byte past the message.
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(7, ARPHRD_ETHER))
                     .Attribute(IFLA_ADDRESS, mac, 6, 3)
                     .Done(),
                 // An attribute too small for its own header.
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(8, ARPHRD_ETHER))
                     .Attribute(IFLA_ADDRESS, mac, 0, -2)
                     .Done(),
                 // A MAC of the wrong length; an IPoIB address too.
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(9, ARPHRD_ETHER))
                     .Attribute(IFLA_ADDRESS, mac, 4)
                     .Done(),
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(10, ARPHRD_INFINIBAND))
                     .Attribute(IFLA_ADDRESS, mac, 6)
                     .Done(),
                 // Shorter than its own fixed header.
                 Message(RTM_NEWLINK, 4).Done(),
                 // Still read after all of that.
                 Message(RTM_NEWLINK, sizeof(ifinfomsg))
                     .Fixed(Link(11, ARPHRD_ETHER))
                     .Attribute(IFLA_ADDRESS, mac, 6)
                     .Done(),
                 DoneMessage()});
  std::vector<NetworkInterface> interfaces;
  const std::string logged =
      LoggedBy([&] { interfaces = GetInterfaces(kernel.socket()); });
  ASSERT_EQ(interfaces.size(), 1u) << logged;
  EXPECT_EQ(interfaces[0].index, 11);
  EXPECT_NE(logged.find("Unable to get interface information for interface"),
            std::string::npos);
  EXPECT_NE(logged.find("Unknown interface type: 776"), std::string::npos);
  EXPECT_NE(logged.find("reaches beyond message size: "), std::string::npos);
  EXPECT_NE(logged.find("is too small to contain the attribute header"),
            std::string::npos);
}

TEST(NetlinkDeviceMappingTest, AddressesKeepTheDumpOrderAndOddSizesAreDropped) {
  FakeKernel kernel;
  ifaddrmsg info{};
  info.ifa_index = 2;
  const uint8_t v4a[4] = {10, 0, 0, 1};
  const uint8_t v4b[4] = {10, 0, 0, 2};
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  kernel.Answer({Message(RTM_NEWADDR, sizeof(ifaddrmsg))
                     .Fixed(info)
                     .Attribute(IFA_ADDRESS, v4b, 4)
                     .Done(),
                 Message(RTM_NEWADDR, sizeof(ifaddrmsg))
                     .Fixed(info)
                     .Attribute(IFA_ADDRESS, odd, 5)
                     .Done(),
                 Message(RTM_NEWADDR, sizeof(ifaddrmsg))
                     .Fixed(info)
                     .Attribute(IFA_ADDRESS, v4a, 4)
                     .Done(),
                 DoneMessage()});
  std::vector<std::pair<int, IpAddress>> addresses;
  const std::string logged =
      LoggedBy([&] { addresses = GetIpAddresses(kernel.socket()); });
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].second.ToString(), "10.0.0.2");
  EXPECT_EQ(addresses[1].second.ToString(), "10.0.0.1");
  EXPECT_NE(logged.find(
                "IFA_ADDRESS of size 9 matches neither IPv4 nor IPv6 address"),
            std::string::npos);
}

TEST(NetlinkDeviceMappingTest, RouteWithoutPreferredSourceGivesNoAddress) {
  FakeKernel kernel;
  rtmsg route{};
  const uint8_t gateway[4] = {10, 0, 0, 254};
  kernel.Answer({Message(RTM_NEWROUTE, sizeof(rtmsg), 0)
                     .Fixed(route)
                     .Attribute(RTA_GATEWAY, gateway, 4)
                     .Done()});
  IpAddress local;
  EXPECT_FALSE(GetRouteToHost(kernel.socket(), IpAddress("10.0.0.9"), &local));
  EXPECT_FALSE(local.IsValid());
}

// The real kernel of this machine.
TEST(NetlinkDeviceMappingTest, LoopbackThroughTheKernel) {
  bool found_loopback = false;
  for (const NetworkInterface& interface : GetNetworkInterfaces()) {
    if (interface.link_layer_address.type() != LinkLayerAddress::LOOPBACK)
      continue;
    found_loopback = true;
    EXPECT_EQ(interface.name, "lo");
    bool has_127 = false;
    for (const IpAddress& address : interface.addresses) {
      has_127 |= address.ToString() == "127.0.0.1";
    }
    EXPECT_TRUE(has_127);
  }
  EXPECT_TRUE(found_loopback);
  IpAddress local;
  ASSERT_TRUE(GetRouteToHost(IpAddress("127.0.0.1"), &local));
  EXPECT_EQ(local.ToString(), "127.0.0.1");
}

}  // namespace
}  // namespace varnelo
