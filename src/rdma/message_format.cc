// Copyright the libvarnelo authors.

#include "rdma/message_format.h"

#include "base/log.h"

namespace varnelo {
namespace {

constexpr size_t kPartsOffset = 1;
constexpr size_t kPacketIdOffset = 3;
constexpr size_t kResponseNumberOffset = 7;
constexpr size_t kTotalSizeOffset = 11;

uint64_t ReadLittleEndian(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void WriteLittleEndian(uint8_t* bytes, int width, uint64_t value) {
  for (int i = 0; i < width; ++i) {
    bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

MessageFormatRdmaEntry MessageFormatRdmaEntry::Read(const uint8_t* bytes) {
  MessageFormatRdmaEntry entry;
  entry.address = ReadLittleEndian(bytes, 8);
  entry.length = static_cast<uint32_t>(ReadLittleEndian(bytes + 8, 4));
  entry.rkey = static_cast<uint32_t>(ReadLittleEndian(bytes + 12, 4));
  return entry;
}

void MessageFormatRdmaEntry::Write(uint8_t* bytes) const {
  WriteLittleEndian(bytes, 8, address);
  WriteLittleEndian(bytes + 8, 4, length);
  WriteLittleEndian(bytes + 12, 4, rkey);
}

bool MessageFormat::IsValid(const uint8_t* bytes, size_t count) {
  const int version = bytes[0] >> 4;
  const int flags = bytes[0] & 0xf;
  const size_t parts = ReadLittleEndian(bytes + kPartsOffset, 2);
  if (version != kVersion) {
    VN_LOG(kLogError) << "Unknown version " << version;
    return false;
  }
  if ((flags & ~kFlagExtendedPartsTable) != 0) {
    VN_LOG(kLogError) << "Unknown flags " << flags;
    return false;
  }
  if ((flags & kFlagExtendedPartsTable) == 0) {
    // The size first: a short packet's count may be garbage.
    if (count < kSize + MessageFormatRdmaEntry::kSize * parts) {
      VN_LOG(kLogError) << "Message without extended parts table too short";
      return false;
    }
    if (parts > kMaxNumRdmaEntriesInHeader) {
      VN_LOG(kLogError)
          << "Too many RDMA parts for message without extended parts table: "
          << parts;
      return false;
    }
    return true;
  }
  if (count != kExtendedHeaderSize) {
    VN_LOG(kLogError) << "Incorrect size for message with exteded parts table: "
                      << count;
    return false;
  }
  if (parts < kMaxNumRdmaEntriesInHeader + 2) {
    VN_LOG(kLogError)
        << "Not enough RDMA parts for message with extended parts table: "
        << parts;
    return false;
  }
  return true;
}

size_t MessageFormat::HeaderSize(size_t num_rdma_parts) {
  if (num_rdma_parts > kMaxNumRdmaEntriesInHeader) return kExtendedHeaderSize;
  return kSize + MessageFormatRdmaEntry::kSize * num_rdma_parts;
}

void MessageFormat::SetVersion(int version) {
  VN_CHECK(version <= 0xf);
  bytes_[0] = static_cast<uint8_t>((version << 4) | (bytes_[0] & 0xf));
}

void MessageFormat::SetFlags(int flags) {
  VN_CHECK(flags <= 0xf);
  bytes_[0] = static_cast<uint8_t>((bytes_[0] & 0xf0) | flags);
}

uint16_t MessageFormat::num_rdma_parts() const {
  return static_cast<uint16_t>(ReadLittleEndian(bytes_ + kPartsOffset, 2));
}

void MessageFormat::set_num_rdma_parts(uint16_t count) {
  WriteLittleEndian(bytes_ + kPartsOffset, 2, count);
}

uint32_t MessageFormat::packet_id() const {
  return static_cast<uint32_t>(ReadLittleEndian(bytes_ + kPacketIdOffset, 4));
}

void MessageFormat::set_packet_id(uint32_t id) {
  WriteLittleEndian(bytes_ + kPacketIdOffset, 4, id);
}

int32_t MessageFormat::response_number() const {
  return static_cast<int32_t>(static_cast<uint32_t>(
      ReadLittleEndian(bytes_ + kResponseNumberOffset, 4)));
}

void MessageFormat::set_response_number(int32_t number) {
  WriteLittleEndian(bytes_ + kResponseNumberOffset, 4,
                    static_cast<uint32_t>(number));
}

uint64_t MessageFormat::total_rdma_data_size() const {
  return ReadLittleEndian(bytes_ + kTotalSizeOffset, 8);
}

void MessageFormat::set_total_rdma_data_size(uint64_t size) {
  WriteLittleEndian(bytes_ + kTotalSizeOffset, 8, size);
}

size_t MessageFormat::EntriesInHeader() const {
  if (HasExtendedPartsTable()) return kMaxNumRdmaEntriesInHeader;
  return num_rdma_parts();
}

MessageFormatRdmaEntry MessageFormat::GetEntry(size_t index) const {
  VN_CHECK(index < kMaxNumRdmaEntriesInHeader) << index;
  return MessageFormatRdmaEntry::Read(bytes_ + kSize +
                                      index * MessageFormatRdmaEntry::kSize);
}

void MessageFormat::SetEntry(size_t index,
                             const MessageFormatRdmaEntry& entry) {
  VN_CHECK(index < kMaxNumRdmaEntriesInHeader) << index;
  entry.Write(bytes_ + kSize + index * MessageFormatRdmaEntry::kSize);
}

size_t MessageFormat::GetDirectDataOffset() const {
  if (HasExtendedPartsTable()) return kExtendedHeaderSize;
  return kSize + MessageFormatRdmaEntry::kSize * num_rdma_parts();
}

}  // namespace varnelo
