// Copyright the libvarnelo authors.

#include "base/crc32.h"

#include "base/crc_zero_extend.h"

#include <isa-l/crc.h>

#include <cstring>

#include "base/exceptions.h"

namespace varnelo {
namespace {

// ISA-L's reflected IEEE routine continues a finished CRC the way zlib's
// crc32() does and picks the widest carry-less multiply of the processor;
// it is an order of magnitude faster than table lookups.

// Small enough that a copied piece is still in the first-level cache when
// its CRC is taken, so the source is read from memory once.
constexpr int32_t kCopyPiece = 4096;

uint32_t Extend(uint32_t crc, const void* data, int32_t len) {
  VN_THROW_UNLESS(len >= 0, "negative CRC length " << len);
  if (len == 0) {
    return crc;
  }
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data),
                         static_cast<uint64_t>(len));
}

}  // namespace

uint32_t Crc32(const void* data, int32_t len) { return Extend(0, data, len); }

uint32_t Crc32AndCopy(void* destination, const void* source, int32_t len) {
  VN_THROW_UNLESS(len >= 0, "negative CRC length " << len);
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  uint32_t crc = 0;
  while (len > 0) {
    const int32_t piece = len < kCopyPiece ? len : kCopyPiece;
    std::memcpy(out, in, static_cast<size_t>(piece));
    crc = Extend(crc, out, piece);
    out += piece;
    in += piece;
    len -= piece;
  }
  return crc;
}

uint32_t Crc32WithZeroPadding(const void* data, int32_t len,
                              int32_t zero_bytes) {
  return crc_internal::ExtendWithZeros(Extend(0, data, len), zero_bytes,
                                       Extend);
}

}  // namespace varnelo
