// Copyright the libvarnelo authors.

#include "net/netlink_socket.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;

template <typename Payload>
std::vector<uint8_t> Request(uint16_t type, uint16_t flags,
                             const Payload& payload,
                             const std::vector<uint8_t>& attributes = {}) {
  struct nlmsghdr header = {};
  header.nlmsg_len = static_cast<uint32_t>(sizeof(header) + sizeof(payload) +
                                           attributes.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  // Byte by byte: g++'s bounds check misreads copies past the header here.
  std::vector<uint8_t> bytes;
  bytes.reserve(header.nlmsg_len);
  const auto* header_bytes = reinterpret_cast<const uint8_t*>(&header);
  for (size_t i = 0; i < sizeof(header); ++i) bytes.push_back(header_bytes[i]);
  const auto* payload_bytes = reinterpret_cast<const uint8_t*>(&payload);
  for (size_t i = 0; i < sizeof(payload); ++i)
    bytes.push_back(payload_bytes[i]);
  for (const uint8_t byte : attributes) bytes.push_back(byte);
  return bytes;
}

std::vector<uint8_t> Attribute(uint16_t type, const void* data, uint16_t size) {
  std::vector<uint8_t> bytes(4 + size);
  const uint16_t length = static_cast<uint16_t>(4 + size);
  std::memcpy(bytes.data(), &length, 2);
  std::memcpy(bytes.data() + 2, &type, 2);
  std::memcpy(bytes.data() + 4, data, size);
  return bytes;
}

// The attributes of a routing message after its fixed part.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Attributes(
    const struct nlmsghdr* message, uint32_t length, size_t fixed) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message);
  size_t offset = NLMSG_ALIGN(sizeof(struct nlmsghdr) + fixed);
  while (offset + 4 <= length) {
    uint16_t attribute_length, type;
    std::memcpy(&attribute_length, bytes + offset, 2);
    std::memcpy(&type, bytes + offset + 2, 2);
    if (attribute_length < 4 || offset + attribute_length > length) break;
    out.emplace_back(type,
                     std::vector<uint8_t>(bytes + offset + 4,
                                          bytes + offset + attribute_length));
    offset += RTA_ALIGN(attribute_length);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The three requests of the RDMA device mapping, against the kernel.

TEST(NetlinkSocketKernelTest, LinkDumpListsTheLoopbackInterface) {
  NetlinkSocket socket;
  ASSERT_TRUE(socket.is_open());
  struct ifinfomsg info = {};
  const uint32_t mask = 1;  // RTEXT_FILTER_VF
  const std::vector<uint8_t> request =
      Request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, info,
              Attribute(IFLA_EXT_MASK, &mask, sizeof(mask)));
  ASSERT_EQ(request.size(), 40u);
  ASSERT_TRUE(socket.Send(request.data(), request.size()));
  std::vector<std::string> names;
  bool loopback = false;
  ASSERT_TRUE(socket.Receive(
      RTM_NEWLINK, [&](const struct nlmsghdr* message, uint32_t length) {
        struct ifinfomsg link;
        std::memcpy(&link, NLMSG_DATA(message), sizeof(link));
        for (const auto& [type, value] :
             Attributes(message, length, sizeof(link))) {
          if (type == IFLA_IFNAME) {
            names.emplace_back(reinterpret_cast<const char*>(value.data()));
            if ((link.ifi_flags & IFF_LOOPBACK) != 0)
              loopback = names.back() == "lo";
          }
        }
      }));
  EXPECT_TRUE(loopback) << ::testing::PrintToString(names);
}

TEST(NetlinkSocketKernelTest, AddressDumpHoldsTheLoopbackAddress) {
  NetlinkSocket socket;
  struct ifaddrmsg any = {};
  const std::vector<uint8_t> request =
      Request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, any);
  ASSERT_EQ(request.size(), 24u);
  ASSERT_TRUE(socket.Send(request.data(), request.size()));
  std::vector<std::string> addresses;
  ASSERT_TRUE(socket.Receive(
      RTM_NEWADDR, [&](const struct nlmsghdr* message, uint32_t length) {
        struct ifaddrmsg address;
        std::memcpy(&address, NLMSG_DATA(message), sizeof(address));
        for (const auto& [type, value] :
             Attributes(message, length, sizeof(address))) {
          if (type != IFA_ADDRESS) continue;
          char text[INET6_ADDRSTRLEN] = {};
          inet_ntop(address.ifa_family, value.data(), text, sizeof(text));
          addresses.emplace_back(text);
        }
      }));
  EXPECT_THAT(addresses, ::testing::Contains("127.0.0.1"));
}

TEST(NetlinkSocketKernelTest, RouteLookupEndsAfterItsOneReply) {
  NetlinkSocket socket;
  struct rtmsg route = {};
  route.rtm_family = AF_INET;
  route.rtm_dst_len = 32;
  route.rtm_flags = RTM_F_LOOKUP_TABLE;
  struct in_addr loopback;
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  const std::vector<uint8_t> request = Request(
      RTM_GETROUTE, NLM_F_REQUEST, route, Attribute(RTA_DST, &loopback, 4));
  ASSERT_EQ(request.size(), 36u);
  ASSERT_TRUE(socket.Send(request.data(), request.size()));
  int replies = 0;
  ASSERT_TRUE(socket.Receive(
      RTM_NEWROUTE, [&](const struct nlmsghdr*, uint32_t) { ++replies; }));
  EXPECT_EQ(replies, 1);
}

// ---------------------------------------------------------------------------
// Crafted replies from a peer that plays the kernel.

class FakeRouteKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    socket_ = std::make_unique<NetlinkSocket>(fds[0]);
    kernel_.Reset(fds[1]);
  }

  void Reply(const std::vector<uint8_t>& datagram) {
    ASSERT_EQ(::send(kernel_.get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }

  static void AppendMessage(std::vector<uint8_t>* datagram, uint16_t type,
                            uint16_t flags, size_t payload_bytes,
                            uint32_t length_field = 0) {
    struct nlmsghdr header = {};
    header.nlmsg_len =
        length_field != 0
            ? length_field
            : static_cast<uint32_t>(sizeof(header) + payload_bytes);
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    const size_t start = datagram->size();
    datagram->resize(start + NLMSG_ALIGN(sizeof(header) + payload_bytes), 0xab);
    std::memcpy(datagram->data() + start, &header, sizeof(header));
  }

  std::unique_ptr<NetlinkSocket> socket_;
  ScopedFd kernel_;
};

TEST_F(FakeRouteKernelTest, DumpOverSeveralDatagramsEndsAtDone) {
  std::vector<uint8_t> first;
  AppendMessage(&first, RTM_NEWLINK, NLM_F_MULTI, 16);
  AppendMessage(&first, RTM_NEWLINK, NLM_F_MULTI, 3);  // padded to 4
  std::vector<uint8_t> empty;
  std::vector<uint8_t> second;
  AppendMessage(&second, RTM_NEWLINK, NLM_F_MULTI, 100);
  AppendMessage(&second, NLMSG_DONE, NLM_F_MULTI, 4);
  AppendMessage(&second, RTM_NEWLINK, NLM_F_MULTI, 8);  // after the end
  Reply(first);
  Reply(empty);
  Reply(second);
  std::vector<uint32_t> lengths;
  EXPECT_TRUE(socket_->Receive(
      RTM_NEWLINK, [&](const struct nlmsghdr* message, uint32_t length) {
        EXPECT_EQ(message->nlmsg_len, length);
        lengths.push_back(length);
      }));
  EXPECT_EQ(lengths, (std::vector<uint32_t>{32, 19, 116}));
}

TEST_F(FakeRouteKernelTest, MalformedRepliesFailTheCall) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* logged;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> d(12, 0);
    cases.push_back({"shorter than a header", d,
                     "Netlink response too small for message: 12, 0"});
  }
  {
    std::vector<uint8_t> d;
    AppendMessage(&d, RTM_NEWLINK, NLM_F_MULTI, 16, 8);
    cases.push_back({"length below a header", d,
                     "Netlink response too small for message: 32, 0"});
  }
  {
    std::vector<uint8_t> d;
    AppendMessage(&d, RTM_NEWLINK, NLM_F_MULTI, 16, 4096);
    cases.push_back({"length beyond the datagram", d,
                     "Netlink response too small for message: 32, 0"});
  }
  {
    std::vector<uint8_t> d;
    AppendMessage(&d, RTM_NEWLINK, NLM_F_MULTI, 16);
    d.resize(d.size() + 6, 0);  // a header cut short after a good message
    cases.push_back({"cut header after a message", d,
                     "Netlink response too small for message: 38, 32"});
  }
  {
    std::vector<uint8_t> d;
    AppendMessage(&d, NLMSG_ERROR, 0, sizeof(struct nlmsgerr));
    cases.push_back(
        {"error reply", d,
         "Unexpected Netlink response type. Excpected 16 but got 2"});
  }
  {
    std::vector<uint8_t> d;
    AppendMessage(&d, RTM_NEWADDR, NLM_F_MULTI, 8);
    cases.push_back(
        {"another type", d,
         "Unexpected Netlink response type. Excpected 16 but got 20"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.datagram);
    bool result = true;
    const std::string logged = test_support::LoggedBy([&] {
      result = socket_->Receive(RTM_NEWLINK,
                                [](const struct nlmsghdr*, uint32_t) {});
    });
    EXPECT_FALSE(result);
    EXPECT_THAT(logged, HasSubstr(c.logged));
  }
}

TEST_F(FakeRouteKernelTest, VanishedPeerAndClosedSocketFail) {
  // A peer that keeps sending empty datagrams is given up on.
  for (int i = 0; i < 20; ++i) Reply({});
  std::string logged = test_support::LoggedBy([&] {
    EXPECT_FALSE(
        socket_->Receive(RTM_NEWLINK, [](const struct nlmsghdr*, uint32_t) {}));
  });
  EXPECT_THAT(logged, HasSubstr("only empty datagrams"));

  kernel_.Reset();
  logged = test_support::LoggedBy([&] {
    const uint8_t request[16] = {16};
    EXPECT_FALSE(socket_->Send(request, sizeof(request)));
  });
  EXPECT_THAT(logged, HasSubstr("Failed to send message to Netlink: "));

  NetlinkSocket closed(-1);
  logged = test_support::LoggedBy([&] {
    EXPECT_FALSE(
        closed.Receive(RTM_NEWLINK, [](const struct nlmsghdr*, uint32_t) {}));
  });
  EXPECT_THAT(logged,
              HasSubstr("Failed to receive message size from Netlink: "));
}

}  // namespace
}  // namespace varnelo
