// Copyright the libvarnelo authors.
//
// The header of an RDMA packet. Every RPC message on a queue pair is one
// send of at most kVerbsPacketSize bytes: this 19-byte header, up to 638
// 16-byte entries that describe the parts the receiver must fetch with
// RDMA READ, then whatever part of the frame travels directly.
//
//   byte 0       version (bits 7-4, always 1) | flags (bits 3-0)
//   bytes 1-2    number of RDMA parts (extended parts table included)
//   bytes 3-6    packet id, never 0
//   bytes 7-10   response number (signed; -1 in a request)
//   bytes 11-18  total length of the frame's RDMA parts
//   then         entries: address (8), length (4), rkey (4)
//
// All multi-byte fields are little-endian regardless of the host. A packet
// with more than 638 parts sets flag bit 0: its header then holds exactly
// 638 entries, entry 0 describing the extended parts table that holds the
// entries of parts 638 and later.
//
// MessageFormat is a view over header bytes that someone else owns; it
// reads and writes them in place. It does not check indexes against what a
// peer sent: callers accept a received header with IsValid first and then
// stay within EntriesInHeader(). Not thread-safe; a header is written by
// one thread before it is posted and only read afterwards.

#ifndef VARNELO_RDMA_MESSAGE_FORMAT_H_
#define VARNELO_RDMA_MESSAGE_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace varnelo {

// Largest number of bytes sent directly in one packet: header, entries and
// direct parts together. Receive buffers have this size.
inline constexpr size_t kVerbsPacketSize = 10240;

struct MessageFormatRdmaEntry {
  static constexpr size_t kSize = 16;

  uint64_t address = 0;
  uint32_t length = 0;
  uint32_t rkey = 0;

  // `bytes` must hold kSize bytes.
  static MessageFormatRdmaEntry Read(const uint8_t* bytes);
  void Write(uint8_t* bytes) const;

  bool operator==(const MessageFormatRdmaEntry&) const = default;
};

class MessageFormat {
 public:
  static constexpr size_t kSize = 19;
  static constexpr int kVersion = 1;
  static constexpr int kFlagExtendedPartsTable = 1;
  static constexpr size_t kMaxNumRdmaEntriesInHeader =
      (kVerbsPacketSize - kSize) / MessageFormatRdmaEntry::kSize;
  static constexpr size_t kExtendedHeaderSize =
      kSize + kMaxNumRdmaEntriesInHeader * MessageFormatRdmaEntry::kSize;
  // Most parts a header can count: its count field has 16 bits.
  static constexpr size_t kMaxNumRdmaParts = 0xffff;

  // `bytes` must stay valid, and hold at least kSize bytes, for the life of
  // the view.
  explicit MessageFormat(uint8_t* bytes) : bytes_(bytes) {}
  explicit MessageFormat(char* bytes)
      : bytes_(reinterpret_cast<uint8_t*>(bytes)) {}

  // Whether `count` received bytes carry an acceptable header; a rejection
  // logs its reason at Error. Reads bytes 0 to 2 even when `count` is
  // smaller, so the buffer must be at least 3 bytes long.
  static bool IsValid(const uint8_t* bytes, size_t count);

  // The header size of a message with `num_rdma_parts` RDMA parts, the
  // extended parts table counted among them when there is one.
  static size_t HeaderSize(size_t num_rdma_parts);
  // The packet id after `previous`: counts up by one and skips 0 when the
  // 32 bits wrap, since 0 is never a packet id.
  static uint32_t NextPacketId(uint32_t previous) {
    return previous == UINT32_MAX ? 1 : previous + 1;
  }
  static bool NeedsExtendedPartsTable(size_t num_frame_parts) {
    return num_frame_parts > kMaxNumRdmaEntriesInHeader;
  }

  int version() const { return bytes_[0] >> 4; }
  int flags() const { return bytes_[0] & 0xf; }
  void SetVersion(int version);
  void SetFlags(int flags);
  bool HasExtendedPartsTable() const {
    return (flags() & kFlagExtendedPartsTable) != 0;
  }

  uint16_t num_rdma_parts() const;
  void set_num_rdma_parts(uint16_t count);
  uint32_t packet_id() const;
  void set_packet_id(uint32_t id);
  int32_t response_number() const;
  void set_response_number(int32_t number);
  uint64_t total_rdma_data_size() const;
  void set_total_rdma_data_size(uint64_t size);

  // The number of entries stored in this header: all parts, or 638 when
  // the rest are in an extended parts table.
  size_t EntriesInHeader() const;
  MessageFormatRdmaEntry GetEntry(size_t index) const;
  void SetEntry(size_t index, const MessageFormatRdmaEntry& entry);

  size_t GetDirectDataOffset() const;
  uint8_t* GetDirectData() const { return bytes_ + GetDirectDataOffset(); }
  uint8_t* bytes() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_MESSAGE_FORMAT_H_
