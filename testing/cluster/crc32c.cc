// Copyright the libvarnelo authors.

#include "crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

namespace varnelo::cluster {

uint32_t Crc32c(const void* data, size_t len) {
  return Crc32cExtend(0, data, len);
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t len) {
  // ISA-L takes an int length and neither inverts on entry nor on exit.
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  crc ^= 0xFFFFFFFFu;
  while (len > 0) {
    const size_t step = std::min<size_t>(len, INT_MAX);
    crc = crc32_iscsi(bytes, static_cast<int>(step), crc);
    bytes += step;
    len -= step;
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace varnelo::cluster
