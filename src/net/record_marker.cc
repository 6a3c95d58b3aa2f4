// Copyright the libvarnelo authors.

#include "net/record_marker.h"

#include "base/exceptions.h"
#include "base/log.h"

namespace varnelo {

namespace {

uint32_t ReadBigEndian32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
         uint32_t{b[3]};
}

void WriteBigEndian32(uint32_t value, char* bytes) {
  bytes[0] = static_cast<char>(value >> 24);
  bytes[1] = static_cast<char>(value >> 16);
  bytes[2] = static_cast<char>(value >> 8);
  bytes[3] = static_cast<char>(value);
}

}  // namespace

RecordMarker::RecordMarker(uint32_t header_len, uint32_t message_length,
                           uint32_t data_length)
    : header_len_(header_len),
      message_length_(message_length),
      data_length_(data_length) {
  VN_CHECK(GetVersion(header_len) == 0) << header_len;
}

RecordMarker::RecordMarker(const char* bytes) { Parse(bytes); }

void RecordMarker::Parse(const char* bytes) {
  const uint32_t first = ReadBigEndian32(bytes);
  version_ = static_cast<uint8_t>(GetVersion(first));
  header_len_ = GetLength(first);
  message_length_ = ReadBigEndian32(bytes + 4);
  data_length_ = ReadBigEndian32(bytes + 8);
}

void RecordMarker::Serialize(char* bytes) const {
  WriteBigEndian32(AssembleFirstField(version_, header_len_), bytes);
  WriteBigEndian32(message_length_, bytes + 4);
  WriteBigEndian32(data_length_, bytes + 8);
}

uint32_t RecordMarker::AssembleFirstField(uint32_t version,
                                          uint32_t header_len) {
  VN_CHECK(GetVersion(header_len) == 0) << header_len;
  VN_CHECK((version & 0xff) == version) << version;
  return version << 24 | header_len;
}

std::ostream& operator<<(std::ostream& os, const RecordMarker& marker) {
  return os << "(v" << marker.version() << "," << marker.header_len() << ","
            << marker.message_length() << "," << marker.data_length() << ")";
}

void CheckReceivedRecordMarker(const RecordMarker& marker) {
  VN_THROW_UNLESS(marker.version() == 0,
                  "Unsupported record marker version in " << marker);
  VN_THROW_UNLESS(marker.message_length() <= kMaxReceivedMessageLength,
                  "Record marker " << marker << " announces a message above "
                                   << kMaxReceivedMessageLength << " bytes");
  VN_THROW_UNLESS(marker.data_length() <= kMaxReceivedDataLength,
                  "Record marker " << marker << " announces data above "
                                   << kMaxReceivedDataLength << " bytes");
}

}  // namespace varnelo
