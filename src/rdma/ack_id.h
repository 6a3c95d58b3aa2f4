// Copyright the libvarnelo authors.
//
// AckId: the 32 bits of immediate data that pair a message having RDMA
// parts with the acknowledgement that lets its sender release those parts.
// Bit 31 (MESSAGE_FLAG) marks the message; bits 0-30 are the slot id that
// the sender's multi-part registry gave it, 1 to kNumAckIds. On the wire
// the value is big-endian; immediate data 0 is a keep-alive.
//
// A plain value; thread-compatible.

#ifndef VARNELO_RDMA_ACK_ID_H_
#define VARNELO_RDMA_ACK_ID_H_

#include <cstdint>

namespace varnelo {

class AckId {
 public:
  static constexpr uint32_t MESSAGE_FLAG = 0x80000000u;
  static constexpr uint32_t ID_RANGE_OFFSET = 1;
  static constexpr uint32_t kNumAckIds = 16;
  // What the receive path sees when a completion carries no immediate
  // data; no 32-bit value widened without sign can equal it.
  static constexpr int64_t NO_IMMEDIATE_DATA = -1;

  AckId() = default;
  static AckId CreateForMessage(uint32_t id);
  static AckId CreateForAck(AckId message_ack_id);
  static AckId FromImmediateData(uint32_t big_endian);
  static AckId FromHost(uint32_t value) { return AckId(value); }

  uint32_t ToImmediateData() const;
  bool IsMessage() const { return (value_ & MESSAGE_FLAG) != 0; }
  bool IsAck() const { return !IsMessage(); }
  uint32_t GetId() const { return value_ & ~MESSAGE_FLAG; }
  uint32_t value() const { return value_; }
  // Whether the id names a slot of the registry: 1 to kNumAckIds.
  bool HasValidId() const {
    return GetId() >= ID_RANGE_OFFSET && GetId() < ID_RANGE_OFFSET + kNumAckIds;
  }

  bool operator==(const AckId&) const = default;

 private:
  explicit AckId(uint32_t value) : value_(value) {}

  uint32_t value_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_ACK_ID_H_
