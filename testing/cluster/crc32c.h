// Copyright the libvarnelo authors.
//
// CRC-32C (Castagnoli, as iSCSI uses it: initial value all ones, final
// inversion) for the test peer. The peer checks the client's frames with
// this code and never with the client library's own checksum, so that one
// mistake cannot sit on both sides of the wire unnoticed.
//
// Thread-safety: pure function.

#ifndef VARNELO_TESTING_CLUSTER_CRC32C_H_
#define VARNELO_TESTING_CLUSTER_CRC32C_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnelo::cluster {

uint32_t Crc32c(const void* data, size_t len);

inline uint32_t Crc32c(std::string_view bytes) {
  return Crc32c(bytes.data(), bytes.size());
}

// The CRC-32C of a message whose first part had the CRC-32C `crc`, after
// appending len more bytes: Crc32cExtend(Crc32c(a), b) == Crc32c(a + b).
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t len);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CRC32C_H_
