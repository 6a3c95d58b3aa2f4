// Copyright the libvarnelo authors.

#include "rdma/global_id.h"

#include <cstdio>
#include <cstring>

namespace varnelo {

GlobalId::GlobalId(const void* raw) { std::memcpy(bytes_.data(), raw, kSize); }

bool GlobalId::IsZero() const {
  for (uint8_t byte : bytes_) {
    if (byte != 0) return false;
  }
  return true;
}

bool GlobalId::IsLinkLocal() const {
  return bytes_[0] == 0xfe && bytes_[1] == 0x80 && bytes_[2] == 0 &&
         bytes_[3] == 0;
}

bool GlobalId::IsIpv4Mapped() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::string GlobalId::ToString() const {
  std::string text;
  char piece[8];
  for (size_t i = 0; i < kSize; ++i) {
    std::snprintf(piece, sizeof(piece), "%02x", bytes_[i]);
    text += piece;
    if (i % 2 == 1 && i + 1 < kSize) text += ':';
  }
  if (IsIpv4Mapped()) {
    text += '(' + std::to_string(bytes_[12]) + '.' +
            std::to_string(bytes_[13]) + '.' + std::to_string(bytes_[14]) +
            '.' + std::to_string(bytes_[15]) + ')';
  }
  return text;
}

}  // namespace varnelo
