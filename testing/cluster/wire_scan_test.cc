// Copyright the libvarnelo authors.

#include "wire_scan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace varnelo::cluster {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// What a scan saw, one entry per field: "field/wire type=value", the value
// a varint or fixed32 in decimal, a length-delimited one as its bytes.
// "!" ends a scan that failed.
std::string Seen(std::string_view bytes) {
  WireScan scan(bytes);
  std::string seen;
  while (scan.Next()) {
    seen += std::to_string(scan.field()) + "/" +
            std::to_string(scan.wire_type()) + "=";
    uint64_t varint = 0;
    uint32_t fixed = 0;
    std::string_view delimited;
    bool read = false;
    switch (scan.wire_type()) {
      case kWireVarint:
        read = scan.ReadVarint(&varint);
        seen += std::to_string(varint);
        break;
      case kWireFixed32:
        read = scan.ReadFixed32(&fixed);
        seen += std::to_string(fixed);
        break;
      case kWireLengthDelimited:
        read = scan.ReadLengthDelimited(&delimited);
        seen += std::string(delimited);
        break;
      default:
        read = scan.Skip();
        break;
    }
    seen += " ";
    if (!read) {
      break;
    }
  }
  if (scan.failed()) {
    seen += "!";
  }
  return seen;
}

struct ScanCase {
  const char* name;
  std::string bytes;
  std::string seen;
};

TEST(WireScanTest, ReadsTheFieldsOfTheWireFormat) {
  const std::vector<ScanCase> cases = {
      // The examples of the encoding's own description.
      {"varint 150", Bytes({0x08, 0x96, 0x01}), "1/0=150 "},
      {"string", Bytes({0x12, 0x07, 't', 'e', 's', 't', 'i', 'n', 'g'}),
       "2/2=testing "},
      // UpdateEcObjectCommitIdRequest 4, 9, 8 as the schema serialises it.
      {"commit id update", Bytes({0x08, 0x04, 0x10, 0x09, 0x18, 0x08}),
       "1/0=4 2/0=9 3/0=8 "},
      {"fixed32 little-endian", Bytes({0x0d, 0x44, 0x75, 0x00, 0x00}),
       "1/5=30020 "},
      {"fixed64 skipped", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x01}),
       "1/1= 2/0=1 "},
      {"largest varint",
       Bytes(
           {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "1/0=18446744073709551615 "},
      {"largest field number", Bytes({0xf8, 0xff, 0xff, 0xff, 0x0f, 0x00}),
       "536870911/0=0 "},
      // Tags of one byte end at field 15.
      {"field 15", Bytes({0x78, 0x7f}), "15/0=127 "},
      {"field 16", Bytes({0x80, 0x01, 0x80, 0x01}), "16/0=128 "},
      {"empty", "", ""},
      {"empty length-delimited", Bytes({0x1a, 0x00}), "3/2= "},
      // Malformed: the scan ends and says so.
      {"field 0", Bytes({0x00, 0x01}), "!"},
      {"field 0 of wire type 2", Bytes({0x02, 0x00}), "!"},
      {"field 0 in two bytes", Bytes({0x80, 0x00}), "!"},
      {"varint of eleven bytes",
       Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
              0x01}),
       "1/0=0 !"},
      {"tenth varint byte past 64 bits",
       Bytes(
           {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "1/0=0 !"},
      {"tag beyond 32 bits", Bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "!"},
      {"varint cut off", Bytes({0x08, 0x96}), "1/0=0 !"},
      {"length beyond the end", Bytes({0x12, 0x05, 'a', 'b'}), "2/2= !"},
      {"huge length", Bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}),
       "2/2= !"},
      {"fixed32 cut off", Bytes({0x0d, 0x01, 0x02}), "1/5=0 !"},
      {"fixed64 cut off", Bytes({0x09, 1, 2, 3}), "1/1= !"},
      {"start group", Bytes({0x0b, 0x08, 0x01, 0x0c}), "1/3= !"},
      {"end group", Bytes({0x0c}), "1/4= !"},
      {"wire type 6", Bytes({0x0e, 0x00}), "1/6= !"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the bytes: a read past them is a heap overflow.
    const auto owned = std::make_unique<char[]>(c.bytes.size() + 1);
    std::copy(c.bytes.begin(), c.bytes.end(), owned.get());
    EXPECT_EQ(Seen(std::string_view(owned.get(), c.bytes.size())), c.seen);
  }
}

TEST(WireScanTest, AWrongReadFailsAndEndsTheScan) {
  const std::string bytes = Bytes({0x08, 0x01, 0x10, 0x02});
  WireScan scan(bytes);
  ASSERT_TRUE(scan.Next());
  uint32_t fixed = 0;
  EXPECT_FALSE(scan.ReadFixed32(&fixed));
  EXPECT_TRUE(scan.failed());
  EXPECT_FALSE(scan.Next());
}

// Every cut of a message, and every byte of it changed, reads nothing
// beyond the bytes (under ASan) and never loops.
TEST(WireScanTest, CutAndDamagedBytesStayWithinTheirBounds) {
  const std::string message =
      Bytes({0x08, 0x96, 0x01, 0x12, 0x03, 'a',  'b',  'c', 0x0d,
             1,    2,    3,    4,    0x09, 1,    2,    3,   4,
             5,    6,    7,    8,    0x1a, 0x02, 0x08, 0x01});
  for (size_t cut = 0; cut <= message.size(); ++cut) {
    for (int flip = -1; flip < static_cast<int>(cut); ++flip) {
      std::vector<char> owned(message.begin(), message.begin() + cut);
      if (flip >= 0) {
        owned[static_cast<size_t>(flip)] ^= static_cast<char>(0xa5);
      }
      const std::unique_ptr<char[]> exact(new char[owned.size() + 1]);
      std::copy(owned.begin(), owned.end(), exact.get());
      WireScan scan(std::string_view(exact.get(), owned.size()));
      int fields = 0;
      while (scan.Next() && scan.Skip()) {
        ASSERT_LE(++fields, static_cast<int>(owned.size()));
      }
    }
  }
}

}  // namespace
}  // namespace varnelo::cluster
