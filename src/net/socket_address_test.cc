// Copyright the libvarnelo authors.

#include "net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

// A socket address for a numeric text of either family.
struct sockaddr_storage Address(const std::string& text) {
  struct sockaddr_storage storage = {};
  auto* in = reinterpret_cast<struct sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << text;
  }
  return storage;
}

bool Contains(const std::string& network, const std::string& address) {
  const struct sockaddr_storage storage = Address(address);
  return NetworkContainsIp(network,
                           reinterpret_cast<const struct sockaddr*>(&storage));
}

TEST(NetworkContainsIpTest, Networks) {
  const struct {
    const char* network;
    const char* address;
    bool contains;
  } kCases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // mapped
      {"10.0.0.0/8", "::10.1.2.3", true},       // compatible
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"0.0.0.0/8", "::", false},  // neither form
      {"0.0.0.0/8", "::1", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.7", "192.168.1.7", true},  // no prefix: all 32 bits
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.1.7/32", "192.168.1.7", true},
      {"10.0.0.0/0", "203.0.113.9", true},
      {"10.128.0.0/9", "10.127.255.255", false},
      {"10.128.0.0/9", "10.200.0.1", true},
      {"10.0.0.0/33", "10.0.0.1", false},  // no such prefix
      {"10.0.0.0/-1", "10.0.0.1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "10.1.2.3", false},  // never an IPv4 address
      {"fd00::/8", "::ffff:10.1.2.3", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"2001:db8::/129", "2001:db8::", true},  // above 128: every bit
      {"2001:db8::/129", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/-3", "2001:db8::1", false},
      {"2001:db8:8000::/33", "2001:db8:7fff::1", false},
      {"2001:db8:8000::/33", "2001:db8:ffff::1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    test_support::LoggedBy(
        [&] { EXPECT_EQ(Contains(c.network, c.address), c.contains); });
  }
}

TEST(NetworkContainsIpTest, UnknownNetworksFamiliesAndPrefixes) {
  std::string logged = test_support::LoggedBy(
      [&] { EXPECT_FALSE(Contains("example.net/8", "10.0.0.1")); });
  EXPECT_THAT(logged, ::testing::HasSubstr(
                          "Unknown network address family: example.net/8"));

  struct sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  logged = test_support::LoggedBy([&] {
    EXPECT_FALSE(NetworkContainsIp("10.0.0.0/8",
                                   reinterpret_cast<struct sockaddr*>(&local)));
  });
  EXPECT_THAT(logged,
              ::testing::HasSubstr("Unsupported network address family: 1"));

  EXPECT_THROW(Contains("10.0.0.0/x", "10.0.0.1"), std::invalid_argument);
  EXPECT_THROW(Contains("10.0.0.0/99999999999", "10.0.0.1"), std::out_of_range);
  EXPECT_THROW(Contains("fe80::/", "fe80::1"), std::invalid_argument);
}

TEST(SocketAddressToStringTest, BothFamiliesAndOthers) {
  for (const char* text :
       {"127.0.0.1", "203.0.113.255", "::1", "2001:db8::1", "::ffff:192.0.2.1",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    const struct sockaddr_storage storage = Address(text);
    EXPECT_EQ(SocketAddressToString(
                  reinterpret_cast<const struct sockaddr*>(&storage)),
              text);
  }
  struct sockaddr_un local = {};
  local.sun_family = AF_UNIX;
  std::string result = "not empty";
  const std::string logged = test_support::LoggedBy([&] {
    result = SocketAddressToString(reinterpret_cast<struct sockaddr*>(&local));
  });
  EXPECT_EQ(result, "");
  EXPECT_THAT(
      logged,
      ::testing::HasSubstr(
          "Error converting socket address: Unsupported protocol familiy 1"));
}

}  // namespace
}  // namespace varnelo
