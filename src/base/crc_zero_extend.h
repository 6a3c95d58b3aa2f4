// Copyright the libvarnelo authors.
//
// Extends a checksum over a run of zero bytes that exist nowhere in memory
// (the unwritten tail of a block), feeding them from one static zero block.

#ifndef VARNELO_BASE_CRC_ZERO_EXTEND_H_
#define VARNELO_BASE_CRC_ZERO_EXTEND_H_

#include <cstdint>

namespace varnelo::crc_internal {

constexpr int32_t kZeroBlockSize = 1024;
alignas(64) inline constexpr unsigned char kZeroBlock[kZeroBlockSize] = {};

// `extend(crc, data, len)` continues `crc` over len bytes at data.
template <typename ExtendFn>
uint32_t ExtendWithZeros(uint32_t crc, int32_t zero_bytes, ExtendFn extend) {
  while (zero_bytes > 0) {
    const int32_t piece =
        zero_bytes < kZeroBlockSize ? zero_bytes : kZeroBlockSize;
    crc = extend(crc, kZeroBlock, piece);
    zero_bytes -= piece;
  }
  return crc;
}

}  // namespace varnelo::crc_internal

#endif  // VARNELO_BASE_CRC_ZERO_EXTEND_H_
