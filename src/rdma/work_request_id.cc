// Copyright the libvarnelo authors.

#include "rdma/work_request_id.h"

#include <cstdio>

#include "base/log.h"

namespace varnelo {

WorkRequestId::WorkRequestId(SendMessageContext* context, bool with_rdma) {
  Set(context, with_rdma ? Type::SEND_MESSAGE_WITH_RDMA
                         : Type::SEND_MESSAGE_WITHOUT_RDMA);
}

WorkRequestId::WorkRequestId(ClientReceiveSlot* slot) {
  Set(slot, Type::CLIENT_RECEIVE);
}

WorkRequestId::WorkRequestId(ReceiveMessageContext* context,
                             bool extended_parts_table) {
  Set(context, extended_parts_table ? Type::RDMA_EXTENDED_PARTS_TABLE_READ
                                    : Type::RDMA_DATA_READ);
}

WorkRequestId WorkRequestId::ForServerReceive(BufferView* view) {
  WorkRequestId id;
  id.Set(view, Type::SERVER_RECEIVE);
  return id;
}

WorkRequestId WorkRequestId::CreateForAckOrKeepAlive(bool is_keep_alive) {
  return WorkRequestId(static_cast<uint64_t>(Type::SEND_ACK_OR_KEEPALIVE) |
                       (is_keep_alive ? kKeepAliveBit : 0));
}

void WorkRequestId::Set(const void* pointer, Type type) {
  VN_CHECK((reinterpret_cast<uint64_t>(pointer) & TYPE_MASK) == 0);
  VN_CHECK((static_cast<uint64_t>(type) & ~TYPE_MASK) == 0);
  value_ = reinterpret_cast<uint64_t>(pointer) | static_cast<uint64_t>(type);
}

SendMessageContext* WorkRequestId::GetSendMessageContext() const {
  VN_CHECK(GetType() == Type::SEND_MESSAGE_WITH_RDMA ||
           GetType() == Type::SEND_MESSAGE_WITHOUT_RDMA);
  return reinterpret_cast<SendMessageContext*>(GetPointer());
}

ClientReceiveSlot* WorkRequestId::GetClientReceiveBuffer() const {
  VN_CHECK(GetType() == Type::CLIENT_RECEIVE);
  return reinterpret_cast<ClientReceiveSlot*>(GetPointer());
}

ReceiveMessageContext* WorkRequestId::GetReceiveMessageContext() const {
  VN_CHECK(GetType() == Type::RDMA_DATA_READ ||
           GetType() == Type::RDMA_EXTENDED_PARTS_TABLE_READ);
  return reinterpret_cast<ReceiveMessageContext*>(GetPointer());
}

BufferView* WorkRequestId::GetServerReceiveBuffer() const {
  VN_CHECK(GetType() == Type::SERVER_RECEIVE);
  return reinterpret_cast<BufferView*>(GetPointer());
}

const char* WorkRequestId::TypeName(Type type) {
  switch (type) {
    case Type::UNINITIALIZED:
      return "Uninitialized";
    case Type::SEND_MESSAGE_WITHOUT_RDMA:
      return "Send Message without RDMA";
    case Type::SEND_MESSAGE_WITH_RDMA:
      return "Send Message with RDMA";
    case Type::SEND_ACK_OR_KEEPALIVE:
      return "Send Ack or Keepalive";
    case Type::SERVER_RECEIVE:
      return "Server Receive";
    case Type::CLIENT_RECEIVE:
      return "Client Receive";
    case Type::RDMA_DATA_READ:
      return "RDMA Data Read";
    case Type::RDMA_EXTENDED_PARTS_TABLE_READ:
      return "RDMA Extended Parts Table Read";
  }
  return "Uninitialized";
}

std::string WorkRequestId::ToString() const {
  char pointer[32];
  std::snprintf(pointer, sizeof(pointer), "%p",
                reinterpret_cast<void*>(GetPointer()));
  return std::string("WorkRequestID(type: ") + TypeName(GetType()) +
         ", pointer: " + pointer + ")";
}

}  // namespace varnelo
