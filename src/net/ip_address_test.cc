// Copyright the libvarnelo authors.

#include "net/ip_address.h"

#include <arpa/inet.h>

#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

std::vector<uint8_t> Bytes(const IpAddress& address) {
  return std::vector<uint8_t>(address.data(), address.data() + 16);
}

TEST(IpAddressTest, TextRoundTripsToTheStandardForm) {
  // Texts and their standard forms (RFC 5952: lower case, the longest run
  // of zero groups as "::", a single zero group kept, IPv4 tails dotted).
  const struct {
    const char* text;
    int version;
    const char* standard;
  } kCases[] = {
      {"192.168.0.1", 4, "192.168.0.1"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::1", 6, "::1"},
      {"::", 6, "::"},
      {"2001:DB8:0:0:0:0:0:1", 6, "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", 6, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1"},
      {"fe80::1", 6, "fe80::1"},
      {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const IpAddress address(c.text);
    EXPECT_TRUE(address.IsValid());
    EXPECT_EQ(address.version(), c.version);
    EXPECT_EQ(address.ToString(), c.standard);
    // The bytes are the system parser's.
    uint8_t expected[16] = {};
    ASSERT_EQ(inet_pton(c.version == 4 ? AF_INET : AF_INET6, c.text, expected),
              1);
    EXPECT_EQ(Bytes(address), std::vector<uint8_t>(expected, expected + 16));
    EXPECT_EQ(IpAddress(c.standard), address);
  }
}

TEST(IpAddressTest, Ipv4LayoutAndConstructors) {
  const IpAddress address("192.168.0.1");
  EXPECT_EQ(Bytes(address), (std::vector<uint8_t>{0xc0, 0xa8, 0, 1, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0}));
  struct in_addr ipv4;
  inet_pton(AF_INET, "192.168.0.1", &ipv4);
  EXPECT_EQ(IpAddress::FromIpv4(ipv4), address);
  EXPECT_EQ(IpAddress(&ipv4, IpAddress::IPV4_NUM_BYTES), address);
  struct in6_addr ipv6;
  inet_pton(AF_INET6, "fd00::7", &ipv6);
  EXPECT_EQ(IpAddress::FromIpv6(ipv6), IpAddress("fd00::7"));
  std::ostringstream os;
  os << address;
  EXPECT_EQ(os.str(), "192.168.0.1");
}

TEST(IpAddressTest, EqualityNeedsVersionAndBytes) {
  // 1.2.3.4 and the IPv6 address 0102:0304:: share their first bytes.
  const uint8_t bytes[16] = {1, 2, 3, 4};
  const IpAddress v4(bytes, 4);
  const IpAddress v6(bytes, 16);
  EXPECT_EQ(v4.ToString(), "1.2.3.4");
  EXPECT_EQ(v6.ToString(), "102:304::");
  EXPECT_NE(v4, v6);
  EXPECT_FALSE(v4 == v6);
  EXPECT_NE(IpAddress("10.0.0.1"), IpAddress("10.0.0.2"));
  EXPECT_EQ(IpAddress(), IpAddress());
}

TEST(IpAddressTest, MappedIpv6Form) {
  const IpAddress mapped = IpAddress("10.1.2.3").ToIpv6Address();
  EXPECT_EQ(mapped.version(), 6);
  EXPECT_EQ(mapped, IpAddress("::ffff:10.1.2.3"));
  EXPECT_EQ(mapped.ToString(), "::ffff:10.1.2.3");
  const IpAddress ipv6("2001:db8::5");
  EXPECT_EQ(ipv6.ToIpv6Address(), ipv6);
}

TEST(IpAddressTest, TextThatIsNoAddressGivesAnInvalidOneAndGoesOn) {
  for (const char* text : {"", "10.0.0", "10.0.0.256", "host.example", "::1::2",
                           "1.2.3.4 ", "[::1]", "fe80::1%eth0"}) {
    SCOPED_TRACE(text);
    IpAddress address;
    const std::string logged =
        test_support::LoggedBy([&] { address = IpAddress(std::string(text)); });
    EXPECT_FALSE(address.IsValid());
    EXPECT_EQ(address, IpAddress());
    EXPECT_EQ(address.ToString(), "<unknown>");
    EXPECT_THAT(logged,
                ::testing::HasSubstr(
                    std::string("Unable to parse IP address: ") + text));
  }
}

}  // namespace
}  // namespace varnelo
