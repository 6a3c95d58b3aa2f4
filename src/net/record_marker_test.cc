// Copyright the libvarnelo authors.

#include "net/record_marker.h"

#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace {

std::string Bytes(const RecordMarker& marker) {
  char bytes[RecordMarker::kSize];
  marker.Serialize(bytes);
  return std::string(bytes, sizeof(bytes));
}

std::string Text(const RecordMarker& marker) {
  std::ostringstream os;
  os << marker;
  return os.str();
}

TEST(RecordMarkerTest, WritesAndReadsTheThreeBigEndianWords) {
  EXPECT_EQ(std::string("\x00\x00\x00\x24\x00\x00\x00\x10\x00\x00\x00\x00", 12),
            Bytes(RecordMarker(36, 16, 0)));
  EXPECT_EQ(std::string("\x00\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04", 12),
            Bytes(RecordMarker(0xffffff, 0xffffffff, 0x01020304)));

  const RecordMarker parsed("\x00\x00\x00\x24\x00\x00\x00\x10\x00\x00\x10\x00");
  EXPECT_EQ(0u, parsed.version());
  EXPECT_EQ(36u, parsed.header_len());
  EXPECT_EQ(16u, parsed.message_length());
  EXPECT_EQ(4096u, parsed.data_length());
  EXPECT_EQ(36u + 16u + 4096u, parsed.frame_length());
  EXPECT_EQ(12, RecordMarker::get_size());

  RecordMarker round_trip(0, 0, 0);
  round_trip.ParseFromBuffer(Bytes(RecordMarker(58, 22, 7)).data());
  EXPECT_EQ("(v0,58,22,7)", Text(round_trip));
  EXPECT_EQ("(v0,58,22,0)", Text(RecordMarker(58, 22, 0)));
}

TEST(RecordMarkerTest, ReceivedMarkersAreCheckedBeforeAnythingIsAllocated) {
  EXPECT_NO_THROW(CheckReceivedRecordMarker(RecordMarker(0, 0, 0)));
  EXPECT_NO_THROW(CheckReceivedRecordMarker(
      RecordMarker(RecordMarker::kMaxHeaderLength, kMaxReceivedMessageLength,
                   kMaxReceivedDataLength)));

  const struct {
    const char* name;
    const char bytes[13];
  } refused[] = {
      {"version 1", "\x01\x00\x00\x24\x00\x00\x00\x10\x00\x00\x00\x00"},
      {"an HTTP answer", "HTTP/1.1 400"},
      {"message of 4 GiB - 1",
       "\x00\x00\x00\x24\xff\xff\xff\xff\x00\x00\x00\x00"},
      {"data of 4 GiB - 1", "\x00\x00\x00\x24\x00\x00\x00\x10\xff\xff\xff\xff"},
  };
  for (const auto& c : refused) {
    const RecordMarker marker(c.bytes);
    EXPECT_THROW(CheckReceivedRecordMarker(marker), VarneloException) << c.name;
  }
  EXPECT_EQ(1u, RecordMarker("\x01\x00\x00\x24\x00\x00\x00\x10\x00\x00\x00\x00")
                    .version());
}

TEST(RecordMarkerDeathTest, HeaderLengthMustFitInTwentyFourBits) {
  // A child forked from a process whose other threads (loggers, timers,
  // pollers) may hold the allocator's lock can hang for ever: start anew.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RecordMarker(1u << 24, 0, 0), "GetVersion\\(header_len\\) == 0");
  EXPECT_DEATH(RecordMarker::AssembleFirstField(256, 1),
               "\\(version & 0xff\\) == version");
}

}  // namespace
}  // namespace varnelo
