// Copyright the libvarnelo authors.
//
// RecordMarker: the first 12 bytes of every RPC frame on TCP and TLS, three
// big-endian 32-bit words:
//
//   version (8 bits, always 0) | header_len (24 bits)
//   message length
//   data length
//
// header_len counts the 6-byte header checksum record and the RPC header,
// the message length the message checksum record and the message; the data
// bytes follow the message unchecked.
//
// A marker read from a peer is untrusted: CheckReceivedRecordMarker rejects
// a version other than 0 and lengths beyond what the client accepts, before
// anything is allocated for the frame.
//
// Thread-safety: a plain value.

#ifndef VARNELO_NET_RECORD_MARKER_H_
#define VARNELO_NET_RECORD_MARKER_H_

#include <cstdint>
#include <ostream>

namespace varnelo {

class RecordMarker {
 public:
  static constexpr int64_t kSize = 12;
  // header_len must fit in 24 bits.
  static constexpr uint32_t kMaxHeaderLength = (1u << 24) - 1;

  // A version-0 marker; a header_len of 2^24 or more is a programming
  // error that ends the process.
  RecordMarker(uint32_t header_len, uint32_t message_length,
               uint32_t data_length);
  // Reads the 12 bytes at `bytes`; nothing is checked.
  explicit RecordMarker(const char* bytes);

  // Both read the 12 bytes at `bytes`; nothing is checked.
  void Parse(const char* bytes);
  void ParseFromBuffer(const char* bytes) { Parse(bytes); }
  // Writes the 12 bytes to `bytes`.
  void Serialize(char* bytes) const;

  static uint32_t AssembleFirstField(uint32_t version, uint32_t header_len);
  static uint32_t GetVersion(uint32_t first_field) { return first_field >> 24; }
  static uint32_t GetLength(uint32_t first_field) {
    return first_field & kMaxHeaderLength;
  }

  uint32_t version() const { return version_; }
  uint32_t header_len() const { return header_len_; }
  uint32_t message_length() const { return message_length_; }
  uint32_t data_length() const { return data_length_; }
  // The bytes that follow the marker.
  uint64_t frame_length() const {
    return uint64_t{header_len_} + message_length_ + data_length_;
  }
  static constexpr int64_t get_size() { return kSize; }

 private:
  uint8_t version_ = 0;
  uint32_t header_len_ = 0;
  uint32_t message_length_ = 0;
  uint32_t data_length_ = 0;
};

// "(v0,58,22,0)": version, header_len, message length, data length.
std::ostream& operator<<(std::ostream& os, const RecordMarker& marker);

// The largest message and data parts the client takes from a peer; the
// header is bounded by its 24 bits. A frame announcing more is refused
// before anything is allocated for it.
constexpr uint32_t kMaxReceivedMessageLength = 64u << 20;
constexpr uint32_t kMaxReceivedDataLength = 64u << 20;

// Throws VarneloException for a marker from a peer that no reader may
// act on: a version other than 0, or a message or data length above the
// limits.
void CheckReceivedRecordMarker(const RecordMarker& marker);

}  // namespace varnelo

#endif  // VARNELO_NET_RECORD_MARKER_H_
