// Copyright the libvarnelo authors.

#include "rpc/ip_subnet.h"

#include <net/if.h>

#include <string>

#include <gtest/gtest.h>

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace ip_subnet_test {
namespace {

IpSubnet Parse(const std::string& text) {
  auto subnet = ParseIpSubnet(text, 0);
  EXPECT_TRUE(subnet.has_value()) << text << ": " << subnet.error();
  return subnet.value_or(IpSubnet());
}

TEST(IpSubnetTest, ParsesAddressesAndNetworks) {
  const struct {
    std::string text;
    uint16_t prefix_length;
    std::array<uint8_t, 16> address;
  } cases[] = {
      {"10.0.0.0/8",
       104,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0}},
      {"10.1.2.3",
       128,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
      {"192.168.7.9/24",
       120,  // kept as written, not masked
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 7, 9}},
      {"0.0.0.0/0", 96, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}},
      {"fd00::/8", 8, {0xfd}},
      {"::/0", 0, {}},
      {"2001:db8::1",
       128,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:10.0.0.1",
       128,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    IpSubnet subnet = Parse(c.text);
    EXPECT_EQ(c.prefix_length, subnet.prefix_length) << c.text;
    EXPECT_EQ(c.address, subnet.address) << c.text;
    EXPECT_EQ(c.text, subnet.text);
    EXPECT_EQ(0u, subnet.scope_id) << c.text;
  }
  EXPECT_EQ(7861, ParseIpSubnet("10.0.0.1", 7861)->port);
}

TEST(IpSubnetTest, RejectsWhatIsNeitherNetworkNorAddress) {
  for (const char* bad :
       {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-8", " 10.0.0.0/8",
        "10.0.0.0/ 8", "fd00::/129", "fd00::/", "10.0.0", "host.example", "",
        "/8", "1.2.3.4.5", "fd00::/1000000000000000000000"}) {
    EXPECT_FALSE(ParseIpSubnet(bad, 0).has_value()) << bad;
  }
  // An address part of more than 63 characters before the scope.
  EXPECT_FALSE(
      ParseIpSubnet("0000:0000:0000:0000:0000:0000:0000:0000:0000:0001%1", 0)
          .has_value());
}

TEST(IpSubnetTest, Scopes) {
  // A numeric scope on any address; an interface name on link-local ones.
  EXPECT_EQ(7u, Parse("2001:db8::1%7").scope_id);
  EXPECT_EQ(3u, Parse("fe80::1%3").scope_id);
  const unsigned loopback = ::if_nametoindex("lo");
  ASSERT_NE(0u, loopback);
  EXPECT_EQ(loopback, Parse("fe80::1%lo").scope_id);
}

TEST(IpSubnetTest, IsInSubnet) {
  const struct {
    std::string address;
    std::string preference;
    bool in;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},
      {"10.1.2.3", "10.1.2.3/32", true},  // a /32 is the address itself
      {"192.168.1.200", "192.168.1.128/25", true},
      {"192.168.1.100", "192.168.1.128/25", false},
      {"fd12::1", "fd00::/8", true},
      {"fe12::1", "fd00::/8", false},
      {"10.0.0.1", "fd00::/8", false},
      {"10.0.0.1", "::/0", true},  // IPv4 is held mapped
      {"2001:db8::1", "::/0", true},
      {"fe80::1%3", "::/0", false},  // another scope
      {"fe80::1%3", "fe80::/10", false},
      {"fe80::1%3", "fe80::1%3", true},
      {"fe80::1%3", "fe80::1%4", false},
      {"10.0.0.1", "0.0.0.0/0", true},
      {"::ffff:10.0.0.1", "10.0.0.0/8", true},
  };
  for (const auto& c : cases) {
    auto address = ParseIpSubnet(c.address, 1);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(c.in, IsInSubnet(*address, Parse(c.preference)))
        << c.address << " in " << c.preference;
  }
}

TEST(IpSubnetTest, FromEndpoint) {
  auto v4 = IpSubnet::FromEndpoint(ServiceEndpoint("10.0.0.1", 32638));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(128, v4->prefix_length);
  EXPECT_EQ(32638, v4->port);
  EXPECT_EQ("10.0.0.1", v4->text);
  // An endpoint carries an address, never a network.
  EXPECT_FALSE(
      IpSubnet::FromEndpoint(ServiceEndpoint("10.0.0.0/8", 1)).has_value());
  EXPECT_FALSE(
      IpSubnet::FromEndpoint(ServiceEndpoint("osd1.example", 1)).has_value());
  EXPECT_FALSE(IpSubnet::FromEndpoint(ServiceEndpoint()).has_value());
}

}  // namespace
}  // namespace ip_subnet_test
}  // namespace varnelo
