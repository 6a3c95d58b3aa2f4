// Copyright the libvarnelo authors.

#include "rdma/global_id.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

GlobalId Gid(std::initializer_list<uint8_t> bytes) {
  uint8_t raw[16] = {};
  int i = 0;
  for (uint8_t byte : bytes) raw[i++] = byte;
  return GlobalId(raw);
}

TEST(GlobalIdTest, PrintedForms) {
  EXPECT_EQ(Gid({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x02, 0xc9, 0xff, 0xfe,
                 0x01, 0x02, 0x03})
                .ToString(),
            "fe80:0000:0000:0000:0202:c9ff:fe01:0203");
  EXPECT_EQ(
      Gid({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}).ToString(),
      "0000:0000:0000:0000:0000:ffff:0a00:0001(10.0.0.1)");
  EXPECT_EQ(GlobalId().ToString(), "0000:0000:0000:0000:0000:0000:0000:0000");
}

TEST(GlobalIdTest, Predicates) {
  struct Case {
    GlobalId gid;
    bool zero, link_local, ipv4_mapped;
  } cases[] = {
      {GlobalId(), true, false, false},
      {Gid({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1}), false, true, false},
      {Gid({0xfe, 0x80, 0, 1}), false, false, false},
      {Gid({0xfe, 0xbf, 0, 0}), false, false, false},
      {Gid({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}), false,
       false, true},
      {Gid({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}), false,
       false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gid.IsZero(), c.zero) << c.gid.ToString();
    EXPECT_EQ(c.gid.IsLinkLocal(), c.link_local) << c.gid.ToString();
    EXPECT_EQ(c.gid.IsIpv4Mapped(), c.ipv4_mapped) << c.gid.ToString();
  }
}

TEST(GlobalIdTest, OrderIsBytewiseUnsigned) {
  EXPECT_LT(Gid({0x7f}), Gid({0x80}));
  EXPECT_LT(Gid({1, 0xff}), Gid({2, 0}));
  EXPECT_EQ(Gid({1, 2, 3}), Gid({1, 2, 3}));
  EXPECT_NE(Gid({1, 2, 3}), Gid({1, 2, 4}));
}

}  // namespace
}  // namespace varnelo
