// Copyright the libvarnelo authors.
//
// Checksums of stored blocks for the test data service, by the file's CRC
// method: the schema's CRC_32C value names the IEEE CRC-32 (ISA-L's folding
// CRC, as fast as a storage server's; Crc32Ieee is zlib's, the reference
// the tests hold it to), CRC_32_ISCSI names CRC-32C (the peer's crc32c.h),
// NO_CRC gives 0. A block's checksum covers its bytes followed by zeros up to
// the block size where the writer sent a short last block. None of this is the
// client library's code, so a mistake in either side's checksum shows.
//
// Thread-safety: pure functions.

#ifndef VARNELO_TESTING_CLUSTER_BLOCK_CRC_H_
#define VARNELO_TESTING_CLUSTER_BLOCK_CRC_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metadata/FILEDATAMODEL.pb.h"

namespace varnelo::cluster {

// The IEEE 802.3 CRC-32 (reflected 0xEDB88320, initial all ones, final
// inversion), by zlib.
uint32_t Crc32Ieee(std::string_view bytes);

// True for the methods BlockCrc knows.
bool IsKnownCrcMethod(int method);

// The checksum of `bytes` followed by `zero_padding` zero bytes; 0 for
// NO_CRC and for unknown methods.
uint32_t BlockCrc(pbrpc::OnDiskFormat::CrcMethod method, std::string_view bytes,
                  size_t zero_padding = 0);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_BLOCK_CRC_H_
