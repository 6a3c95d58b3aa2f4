// Copyright the libvarnelo authors.

#include "rdma/message_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log_capture_for_testing.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;

TEST(MessageFormatTest, DirectOnlyRequestHeaderBytes) {
  std::vector<uint8_t> bytes(MessageFormat::kSize, 0xaa);
  MessageFormat header(bytes.data());
  header.SetVersion(1);
  header.SetFlags(0);
  header.set_num_rdma_parts(0);
  header.set_packet_id(1);
  header.set_response_number(-1);
  header.set_total_rdma_data_size(0);
  EXPECT_EQ(bytes,
            (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                  0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(header.GetDirectDataOffset(), 19u);
  EXPECT_EQ(header.GetDirectData(), bytes.data() + 19);
}

TEST(MessageFormatTest, EveryFieldIsLittleEndianAtItsOffset) {
  std::vector<uint8_t> bytes(MessageFormat::HeaderSize(2), 0);
  MessageFormat header(bytes.data());
  header.SetVersion(1);
  header.SetFlags(0);
  header.set_num_rdma_parts(0x0102);
  header.set_packet_id(0x03040506);
  header.set_response_number(0x0708090a);
  header.set_total_rdma_data_size(0x0b0c0d0e0f101112ull);
  header.set_num_rdma_parts(2);
  header.SetEntry(1, {0x2122232425262728ull, 0x292a2b2c, 0x2d2e2f30});
  const std::vector<uint8_t> expected = {
      0x10, 0x02, 0x00, 0x06, 0x05, 0x04, 0x03, 0x0a, 0x09, 0x08, 0x07, 0x12,
      0x11, 0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b,
      // entry 0 untouched
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // entry 1: address, length, rkey
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x2c, 0x2b, 0x2a, 0x29,
      0x30, 0x2f, 0x2e, 0x2d};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(header.packet_id(), 0x03040506u);
  EXPECT_EQ(header.response_number(), 0x0708090a);
  EXPECT_EQ(header.total_rdma_data_size(), 0x0b0c0d0e0f101112ull);
  EXPECT_EQ(header.GetEntry(1).address, 0x2122232425262728ull);
  EXPECT_EQ(header.GetEntry(1).length, 0x292a2b2cu);
  EXPECT_EQ(header.GetEntry(1).rkey, 0x2d2e2f30u);
  EXPECT_EQ(header.GetDirectDataOffset(), 19u + 32u);
}

TEST(MessageFormatTest, LargestValuesSurviveTheRoundTrip) {
  std::vector<uint8_t> bytes(MessageFormat::HeaderSize(1), 0);
  MessageFormat header(bytes.data());
  header.set_packet_id(0xffffffffu);
  header.set_response_number(INT32_MIN);
  header.set_total_rdma_data_size(UINT64_MAX);
  header.SetEntry(0, {UINT64_MAX, 0xffffffffu, 0xffffffffu});
  EXPECT_EQ(header.packet_id(), 0xffffffffu);
  EXPECT_EQ(header.response_number(), INT32_MIN);
  EXPECT_EQ(header.total_rdma_data_size(), UINT64_MAX);
  EXPECT_EQ(header.GetEntry(0).length, 4294967295u);
}

TEST(MessageFormatTest, VersionAndFlagsShareTheFirstByte) {
  uint8_t bytes[MessageFormat::kSize] = {};
  MessageFormat header(bytes);
  header.SetFlags(1);
  header.SetVersion(1);
  EXPECT_EQ(bytes[0], 0x11);
  header.SetFlags(0);
  EXPECT_EQ(bytes[0], 0x10);
  header.SetVersion(15);
  EXPECT_EQ(bytes[0], 0xf0);
  EXPECT_EQ(header.version(), 15);
}

TEST(MessageFormatTest, SizesOfTheFourShapes) {
  EXPECT_EQ(MessageFormat::kMaxNumRdmaEntriesInHeader, 638u);
  EXPECT_EQ(MessageFormat::kExtendedHeaderSize, 10227u);
  EXPECT_EQ(MessageFormat::HeaderSize(0), 19u);
  EXPECT_EQ(MessageFormat::HeaderSize(638), 10227u);
  EXPECT_EQ(MessageFormat::HeaderSize(640), 10227u);
  EXPECT_FALSE(MessageFormat::NeedsExtendedPartsTable(638));
  EXPECT_TRUE(MessageFormat::NeedsExtendedPartsTable(639));

  std::vector<uint8_t> bytes(10227, 0);
  MessageFormat header(bytes.data());
  header.SetVersion(1);
  header.SetFlags(1);
  header.set_num_rdma_parts(700);
  EXPECT_EQ(header.GetDirectDataOffset(), 10227u);
  EXPECT_EQ(header.EntriesInHeader(), 638u);
}

TEST(MessageFormatTest, PacketIdsSkipZeroWhenTheyWrap) {
  EXPECT_EQ(MessageFormat::NextPacketId(1), 2u);
  EXPECT_EQ(MessageFormat::NextPacketId(0x7fffffffu), 0x80000000u);
  EXPECT_EQ(MessageFormat::NextPacketId(0xfffffffeu), 0xffffffffu);
  EXPECT_EQ(MessageFormat::NextPacketId(0xffffffffu), 1u);
}

struct ValidityCase {
  const char* name;
  uint8_t byte0;
  uint16_t parts;
  size_t count;
  const char* logged;  // null when accepted
};

class MessageFormatValidityTest : public testing::TestWithParam<ValidityCase> {
};

TEST_P(MessageFormatValidityTest, AcceptsOrLogsTheReason) {
  const ValidityCase& c = GetParam();
  std::vector<uint8_t> bytes(kVerbsPacketSize + 16, 0);
  bytes[0] = c.byte0;
  bytes[1] = static_cast<uint8_t>(c.parts);
  bytes[2] = static_cast<uint8_t>(c.parts >> 8);
  bool valid = false;
  const std::string logged =
      LoggedBy([&] { valid = MessageFormat::IsValid(bytes.data(), c.count); });
  if (c.logged == nullptr) {
    EXPECT_TRUE(valid);
    EXPECT_EQ(logged, "");
  } else {
    EXPECT_FALSE(valid);
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MessageFormatValidityTest,
    testing::Values(
        ValidityCase{"DirectOnlyOfNineteenBytes", 0x10, 0, 19, nullptr},
        ValidityCase{"EighteenBytes", 0x10, 0, 18,
                     "Message without extended parts table too short"},
        ValidityCase{"NothingReceived", 0x10, 0, 0,
                     "Message without extended parts table too short"},
        ValidityCase{"AllZeroBytesAreVersionZero", 0x00, 0, 0,
                     "Unknown version 0"},
        ValidityCase{"VersionTwo", 0x21, 0, 19, "Unknown version 2"},
        ValidityCase{"ReservedFlags", 0x13, 0, 19, "Unknown flags 3"},
        ValidityCase{"MostEntriesWithoutTable", 0x10, 638, 10227, nullptr},
        ValidityCase{"OneEntryShort", 0x10, 638, 10226,
                     "Message without extended parts table too short"},
        ValidityCase{"Entries639InAPacket", 0x10, 639, 10240,
                     "Message without extended parts table too short"},
        ValidityCase{"Entries639InTooLongABuffer", 0x10, 639, 10243,
                     "Too many RDMA parts for message without extended parts "
                     "table: 639"},
        ValidityCase{"SizeBeforeCount", 0x10, 700, 100,
                     "Message without extended parts table too short"},
        ValidityCase{"TableWith639", 0x11, 639, 10227,
                     "Not enough RDMA parts for message with extended parts "
                     "table: 639"},
        ValidityCase{"TableWith640", 0x11, 640, 10227, nullptr},
        ValidityCase{"TableWithMostParts", 0x11, 65535, 10227, nullptr},
        ValidityCase{"TableOneByteShort", 0x11, 640, 10226,
                     "Incorrect size for message with exteded parts table: "
                     "10226"},
        ValidityCase{"TableOneByteLong", 0x11, 640, 10228,
                     "Incorrect size for message with exteded parts table: "
                     "10228"}),
    [](const testing::TestParamInfo<ValidityCase>& info) {
      return std::string(info.param.name);
    });

// Every byte pattern of a short packet is refused without reading past the
// three bytes the check may always read.
TEST(MessageFormatTest, ShortPacketsAreRefusedWhateverTheirBytes) {
  for (size_t count = 0; count < MessageFormat::kSize; ++count) {
    for (int byte0 : {0x10, 0x11, 0x00, 0xff}) {
      auto bytes = std::make_unique<uint8_t[]>(3);
      bytes[0] = static_cast<uint8_t>(byte0);
      bytes[1] = 0;
      bytes[2] = 0;
      bool valid = true;
      LoggedBy([&] { valid = MessageFormat::IsValid(bytes.get(), count); });
      EXPECT_FALSE(valid) << count << " " << byte0;
    }
  }
}

}  // namespace
}  // namespace varnelo
