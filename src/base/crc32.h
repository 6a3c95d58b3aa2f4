// Copyright the libvarnelo authors.
//
// CRC-32 with the reflected IEEE 802.3 polynomial 0xEDB88320, initial value
// 0xFFFFFFFF and final complement (the checksum of Ethernet and zlib).
// Stored block checksums use it, so the values must match the standard bit
// for bit.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_BASE_CRC32_H_
#define VARNELO_BASE_CRC32_H_

#include <cstdint>

namespace varnelo {

// Lengths often come from a peer's message or a file: a negative len
// throws VarneloException in every function below.

// The standard CRC-32 of len bytes; 0 for len 0.
uint32_t Crc32(const void* data, int32_t len);

// Copies len bytes from source to destination (which must not overlap) and
// returns their CRC-32, reading the source once. Nothing is copied when
// len is negative.
uint32_t Crc32AndCopy(void* destination, const void* source, int32_t len);

// The CRC-32 of the data followed by zero_bytes zero bytes (none when
// zero_bytes <= 0).
uint32_t Crc32WithZeroPadding(const void* data, int32_t len,
                              int32_t zero_bytes);

}  // namespace varnelo

#endif  // VARNELO_BASE_CRC32_H_
