// Copyright the libvarnelo authors.
//
// Checksums of a frame's data taken chunk by chunk while it arrives, so
// that a handler that must check every block of a large write finds most
// of them already taken, each over bytes that were still in the cache:
// the check itself then no longer waits behind the whole transfer.
//
// The frame reader learns the chunk size and method of a frame from a
// ChunkLayoutFor function once the frame's header and message are in. Those
// bytes are not checked yet at that point and may be anything: the
// function must treat them as hostile and say "none" when in doubt. A
// wrong guess costs time, never correctness, since a handler uses a
// chunk's checksum only for exactly that chunk's bytes, by the method it
// was taken with.
//
// Thread-safety: plain values; a ChunkLayoutFor may be called from any I/O
// thread at once.

#ifndef VARNELO_TESTING_CLUSTER_CHUNK_CRCS_H_
#define VARNELO_TESTING_CLUSTER_CHUNK_CRCS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "metadata/FILEDATAMODEL.pb.h"

namespace varnelo::cluster {

// Smaller chunks are never taken: a hostile frame must not make the
// reader keep more than 1/128 of its data again in checksums.
inline constexpr size_t kMinChunkSize = 512;

struct ChunkLayout {
  size_t size = 0;  // 0: no chunks are taken
  pbrpc::OnDiskFormat::CrcMethod method = pbrpc::OnDiskFormat::NO_CRC;
};

// From a frame's header and message bytes (without their checksum
// records, not checked yet): how its data is taken apart.
using ChunkLayoutFor = std::function<ChunkLayout(std::string_view header,
                                                 std::string_view message)>;

struct ChunkCrcs {
  ChunkLayout layout;
  // BlockCrc(layout.method, chunk) of each whole chunk of the data, in
  // order; a last chunk shorter than layout.size has none.
  std::vector<uint32_t> crcs;

  // The checksum of the data's bytes [offset, offset + length) by
  // `method` when they are exactly one chunk taken by it.
  std::optional<uint32_t> Find(size_t offset, size_t length,
                               pbrpc::OnDiskFormat::CrcMethod method) const {
    if (layout.size == 0 || length != layout.size || method != layout.method ||
        offset % layout.size != 0 || offset / layout.size >= crcs.size()) {
      return std::nullopt;
    }
    return crcs[offset / layout.size];
  }
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_CHUNK_CRCS_H_
