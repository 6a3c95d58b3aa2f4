// Copyright the libvarnelo authors.

#include "block_crc.h"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include "crc32c.h"

namespace varnelo::cluster {
namespace {

constexpr size_t kZeroChunk = 64 * 1024;

const unsigned char* Zeros() {
  static const std::array<unsigned char, kZeroChunk> zeros{};
  return zeros.data();
}

// The folding CRC-32 a storage server takes of every block it receives:
// zlib's table-driven one took longer than the transfer of the block.
// ISA-L inverts on entry and exit, so a CRC extends as it stands.
uint32_t FoldingExtend(uint32_t crc, const unsigned char* bytes, size_t len) {
  return crc32_gzip_refl(crc, bytes, len);
}

// zlib's running CRC-32 over a length of any size.
uLong ZlibExtend(uLong crc, const unsigned char* bytes, size_t len) {
  while (len > 0) {
    const size_t step = std::min<size_t>(len, UINT_MAX);
    crc = crc32(crc, bytes, static_cast<uInt>(step));
    bytes += step;
    len -= step;
  }
  return crc;
}

}  // namespace

uint32_t Crc32Ieee(std::string_view bytes) {
  return static_cast<uint32_t>(ZlibExtend(
      crc32(0L, Z_NULL, 0),
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool IsKnownCrcMethod(int method) {
  return method == pbrpc::OnDiskFormat::CRC_32C ||
         method == pbrpc::OnDiskFormat::CRC_32_ISCSI ||
         method == pbrpc::OnDiskFormat::NO_CRC;
}

uint32_t BlockCrc(pbrpc::OnDiskFormat::CrcMethod method, std::string_view bytes,
                  size_t zero_padding) {
  if (method == pbrpc::OnDiskFormat::CRC_32C) {
    uint32_t crc = FoldingExtend(
        0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    for (size_t left = zero_padding; left > 0;) {
      const size_t step = std::min(left, kZeroChunk);
      crc = FoldingExtend(crc, Zeros(), step);
      left -= step;
    }
    return crc;
  }
  if (method == pbrpc::OnDiskFormat::CRC_32_ISCSI) {
    uint32_t crc = Crc32c(bytes);
    for (size_t left = zero_padding; left > 0;) {
      const size_t step = std::min(left, kZeroChunk);
      crc = Crc32cExtend(crc, Zeros(), step);
      left -= step;
    }
    return crc;
  }
  return 0;
}

}  // namespace varnelo::cluster
