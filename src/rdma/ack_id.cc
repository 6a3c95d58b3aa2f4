// Copyright the libvarnelo authors.

#include "rdma/ack_id.h"

#include <arpa/inet.h>

#include "base/log.h"

namespace varnelo {

AckId AckId::CreateForMessage(uint32_t id) {
  const uint32_t as_uint = id;
  VN_CHECK((as_uint & MESSAGE_FLAG) == 0);
  return AckId(as_uint | MESSAGE_FLAG);
}

AckId AckId::CreateForAck(AckId messageAckID) {
  VN_CHECK(messageAckID.IsMessage());
  return AckId(messageAckID.value_ & ~MESSAGE_FLAG);
}

AckId AckId::FromImmediateData(uint32_t big_endian) {
  return AckId(ntohl(big_endian));
}

uint32_t AckId::ToImmediateData() const { return htonl(value_); }

}  // namespace varnelo
