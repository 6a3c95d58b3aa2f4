// Copyright the libvarnelo authors.

#include "net/link_layer_address.h"

#include <cstring>

#include "base/log.h"

namespace varnelo {

LinkLayerAddress::LinkLayerAddress(Type type, const void* data, size_t size)
    : type_(type) {
  if (size == 0) return;
  VN_CHECK(data != nullptr);
  VN_CHECK(size <= MAX_SIZE) << size;
  std::memcpy(data_.data(), data, size);
}

LinkLayerAddress LinkLayerAddress::FromEthernet(const void* mac) {
  return LinkLayerAddress(ETHERNET, mac, MAC_ADDRESS_SIZE);
}

LinkLayerAddress LinkLayerAddress::FromInfiniband(const void* combined) {
  return LinkLayerAddress(INFINIBAND, combined,
                          INFINIBAND_COMBINED_ADDRESS_SIZE);
}

LinkLayerAddress LinkLayerAddress::Loopback() {
  return LinkLayerAddress(LOOPBACK, nullptr, 0);
}

std::array<uint8_t, LinkLayerAddress::kInfinibandGidSize>
LinkLayerAddress::GetInfinibandGid() const {
  std::array<uint8_t, kInfinibandGidSize> gid;
  std::memcpy(gid.data(), data_.data() + 4, kInfinibandGidSize);
  return gid;
}

std::string LinkLayerAddress::ToString() const {
  size_t size = 0;
  switch (type_) {
    case ETHERNET:
    case LOOPBACK:
      size = MAC_ADDRESS_SIZE;
      break;
    case INFINIBAND:
      size = INFINIBAND_COMBINED_ADDRESS_SIZE;
      break;
    default:
      return "";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) text += ':';
    text += kDigits[data_[i] >> 4];
    text += kDigits[data_[i] & 0xf];
  }
  return text;
}

}  // namespace varnelo
