// Copyright the libvarnelo authors.
//
// WorkRequestId: the 64-bit id of every work request a queue pair posts.
// Bits 0-2 say what kind of work it was, the other bits hold the address
// of the object the work belongs to (8-byte aligned), so a completion finds
// its object without a lookup. An acknowledgement or keep-alive carries no
// object: its id is 3, or 11 with bit 3 marking a keep-alive.
//
// A plain value; thread-compatible.

#ifndef VARNELO_RDMA_WORK_REQUEST_ID_H_
#define VARNELO_RDMA_WORK_REQUEST_ID_H_

#include <cstdint>
#include <string>

namespace varnelo {

class SendMessageContext;
class ReceiveMessageContext;
class BufferView;
struct ClientReceiveSlot;

class WorkRequestId {
 public:
  enum class Type : uint64_t {
    UNINITIALIZED = 0,
    SEND_MESSAGE_WITHOUT_RDMA = 1,
    SEND_MESSAGE_WITH_RDMA = 2,
    SEND_ACK_OR_KEEPALIVE = 3,
    SERVER_RECEIVE = 4,
    CLIENT_RECEIVE = 5,
    RDMA_DATA_READ = 6,
    RDMA_EXTENDED_PARTS_TABLE_READ = 7,
  };
  static constexpr uint64_t TYPE_MASK = 7;
  static constexpr uint64_t kKeepAliveBit = 8;

  WorkRequestId() = default;
  explicit WorkRequestId(uint64_t raw) : value_(raw) {}
  // Sends of a message: with or without RDMA parts.
  WorkRequestId(SendMessageContext* context, bool with_rdma);
  explicit WorkRequestId(ClientReceiveSlot* slot);
  // Reads of a received message's parts or of its extended parts table.
  WorkRequestId(ReceiveMessageContext* context, bool extended_parts_table);
  static WorkRequestId ForServerReceive(BufferView* view);
  static WorkRequestId CreateForAckOrKeepAlive(bool is_keep_alive);

  void Set(const void* pointer, Type type);

  Type GetType() const { return static_cast<Type>(value_ & TYPE_MASK); }
  uint64_t GetPointer() const { return value_ & ~TYPE_MASK; }
  bool IsKeepAlive() const {
    return GetType() == Type::SEND_ACK_OR_KEEPALIVE &&
           (value_ & kKeepAliveBit) != 0;
  }
  uint64_t raw() const { return value_; }

  SendMessageContext* GetSendMessageContext() const;
  ClientReceiveSlot* GetClientReceiveBuffer() const;
  ReceiveMessageContext* GetReceiveMessageContext() const;
  BufferView* GetServerReceiveBuffer() const;

  static const char* TypeName(Type type);
  std::string ToString() const;

  bool operator==(const WorkRequestId&) const = default;

 private:
  uint64_t value_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_WORK_REQUEST_ID_H_
