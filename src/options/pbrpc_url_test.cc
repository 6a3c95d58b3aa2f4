// Copyright the libvarnelo authors.

#include "options/pbrpc_url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace {

struct AddressCase {
  std::string text;
  std::vector<std::string> addresses;  // expected on success
  std::string error;                   // expected message on failure
  std::string scheme = "pbrpc";
};

const std::string kMixed =
    "The current client does not support to connect to replicas with "
    "different protocols. Different protocols seen are: ";

TEST(PbrpcUrlTest, AddressExamples) {
  const AddressCase cases[] = {
      {"  regA,regB:7862 \n", {"regA:7861", "regB:7862"}, ""},
      {"pbrpcs://regA,regB", {"regA:7861", "regB:7861"}, "", "pbrpcs"},
      {"pbrpcs://regA,pbrpcs://regB:1", {"regA:7861", "regB:1"}, "", "pbrpcs"},
      {"pbrpcg://regA", {"regA:7861"}, "", "pbrpcg"},
      {"pbrpcu://regA", {"regA:7861"}, "", "pbrpcu"},
      {"regA,pbrpcs://regB", {}, kMixed + "pbrpc and: pbrpcs"},
      {"pbrpcs://regA,pbrpc://regB", {}, kMixed + "pbrpcs and: pbrpc"},
      {"ftp://regA", {}, "ftp is not a valid scheme"},
      {"PBRPC://regA", {}, "PBRPC is not a valid scheme"},
      {"://regA", {}, " is not a valid scheme"},
      {"regA,,regB", {"regA:7861", "regB:7861"}, ""},
      {",regA", {"regA:7861"}, ""},
      {"regA,", {"regA:7861"}, ""},
      {"regA,pbrpc://", {"regA:7861"}, ""},
      {"", {}, ""},
      {" \t\n", {}, ""},
      {"regA:", {}, "Invalid port: regA:"},
      {"regA:x", {}, "Invalid port: regA:x"},
      {"pbrpc://regA:x", {}, "Invalid port: regA:x"},
      {"regA:80x", {"regA:80"}, ""},
      {"regA:+80", {"regA:80"}, ""},
      {"regA: 80", {"regA:80"}, ""},
      {"[::1]:8000", {"::1:8000"}, ""},
      {"::1", {"::1:7861"}, ""},
      {"fe80::1%eth0", {"fe80::1%eth0:7861"}, ""},
      {"[fe80::1%2]:9", {"fe80::1%2:9"}, ""},
      {"[::1]", {}, "Invalid address: [::1]"},
      {"[::1]:", {}, "Invalid port: [::1]:"},
      {"gg::1", {}, "Invalid address: gg::1"},
      {"[gg::1]:80", {}, "Invalid address: gg::1"},
      {"1.2.3.4:80", {"1.2.3.4:80"}, ""},
      {"reg A", {"reg A:7861"}, ""},
      // Values that would wrap in 16 bits are refused.
      {"regA:70000",
       {},
       "Invalid port: regA:70000 (ports range from 0 to 65535)"},
      {"regA:-1", {}, "Invalid port: regA:-1 (ports range from 0 to 65535)"},
      {"[::1]:65536",
       {},
       "Invalid port: [::1]:65536 (ports range from 0 to 65535)"},
      {"regA:65535", {"regA:65535"}, ""},
      {"regA:99999999999", {}, "Invalid port: regA:99999999999"},
      // A port without its host names no registry, as an empty entry;
      // its port is still read.
      {":7862", {}, ""},
      {"regA,pbrpc://:80,regB:1", {"regA:7861", "regB:1"}, ""},
      {":x", {}, "Invalid port: :x"},
      // The part in front of the zone may have at most 63 characters.
      {"0000:0000:0000:0000:0000:0000:0000:0000000000000000000000000001",
       {},
       "Invalid address: 0000:0000:0000:0000:0000:0000:0000:"
       "0000000000000000000000000001"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    PbrpcUrl url;
    if (c.error.empty()) {
      ParseAddresses(&url, c.text, kRegistryDefaultScheme,
                     kRegistryDefaultPort);
      EXPECT_EQ(GetAddresses(url), c.addresses);
      EXPECT_EQ(url.scheme, c.scheme);
      EXPECT_EQ(url.servers_.size(), url.ports_.size());
    } else {
      try {
        ParseAddresses(&url, c.text, kRegistryDefaultScheme,
                       kRegistryDefaultPort);
        ADD_FAILURE() << "no exception";
      } catch (const InvalidURLException& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(PbrpcUrlTest, ASecondParseAppends) {
  PbrpcUrl url;
  ParseAddresses(&url, "regA", kRegistryDefaultScheme, kRegistryDefaultPort);
  ParseAddresses(&url, "regB:1", kRegistryDefaultScheme, 2);
  EXPECT_EQ(GetAddresses(url),
            (std::vector<std::string>{"regA:7861", "regB:1"}));
  EXPECT_EQ(url.servers_, (std::vector<std::string>{"regA", "regB"}));
}

TEST(PbrpcUrlTest, HugeListOfEntries) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    text += 'h';
    text += std::to_string(i);
    text += ":1,";
  }
  PbrpcUrl url;
  ParseAddresses(&url, text, kRegistryDefaultScheme, kRegistryDefaultPort);
  EXPECT_EQ(url.servers_.size(), 100000u);
}

}  // namespace
}  // namespace varnelo
