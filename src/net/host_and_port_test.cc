// Copyright the libvarnelo authors.

#include "net/host_and_port.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(ParseHostAndPortTest, AcceptsNamesAddressesAndBracketedIpv6) {
  const struct {
    std::string text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"registry.example:32638", "registry.example", 32638},
      {"10.0.0.1:80", "10.0.0.1", 80},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", 443},
      {"::1:7", "::1", 7},  // without brackets the last colon splits
      {":80", "", 80},
      {"h:0", "h", 0},
      {"h:65535", "h", 65535},
      {"h: 80", "h", 80},  // the C library skips leading blanks and a sign
      {"h:+81", "h", 81},
      {"h:0080", "h", 80},
  };
  for (const auto& c : cases) {
    auto parsed = ParseHostAndPort(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(c.host, parsed->first) << c.text;
    EXPECT_EQ(c.port, parsed->second) << c.text;
  }
}

TEST(ParseHostAndPortTest, NamesWhatIsWrongWithAHostileText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"host", "host doesn't contain a ':'"},
      {"", " doesn't contain a ':'"},
      {"h:", "Failed to parse h::Could not parse invalid value : stoul"},
      {"h:abc",
       "Failed to parse h:abc:Could not parse invalid value abc: stoul"},
      {"h:99999999999999999999999",
       "Failed to parse h:99999999999999999999999:Could not parse value "
       "99999999999999999999999: stoul"},
      {"h:65536", "Failed to parse h:65536:max: 65535 value: 65536"},
      {"h:-1", "Failed to parse h:-1:max: 65535 value: -1"},
      {"h:80x",
       "Failed to parse h:80x:Could only parse value 80x up to position 2"},
      {std::string("h:80\0x", 6),
       "Failed to parse " + std::string("h:80\0x", 6) +
           ":Could only parse value " + std::string("80\0x", 4) +
           " up to position 2"},
      {"[::1:80", "Failed to parse [::1:80: Not a valid IPv6 (missing ])"},
      {"[:80", "Failed to parse [:80: Not a valid IPv6 (missing ])"},
  };
  for (const auto& c : cases) {
    errno = EBADF;
    auto parsed = ParseHostAndPort(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(c.error, parsed.error());
    EXPECT_EQ(EBADF, errno);
  }
}

}  // namespace
}  // namespace varnelo
