// Copyright the libvarnelo authors.
//
// How the frame reader takes a data service request's data apart as it
// arrives (see chunk_crcs.h): a write's data by the block size and
// checksum method of the format its request names, anything else not at
// all. It reads the two ids of the request header and the format out of
// the frame's bytes before they are checked, with a scan instead of a
// parse: it is asked once for every write that arrives, and parsing the
// header and request just for this cost more than the block checksums it
// saves. Bytes that are not a write, or not the wire format, give no
// chunks.
//
// Thread-safety: a pure function.

#ifndef VARNELO_TESTING_CLUSTER_WRITE_CHUNK_LAYOUT_H_
#define VARNELO_TESTING_CLUSTER_WRITE_CHUNK_LAYOUT_H_

#include <string_view>

#include "chunk_crcs.h"

namespace varnelo::cluster {

// A ChunkLayoutFor: from the frame's RPC header and message bytes.
ChunkLayout WriteChunkLayout(std::string_view header_bytes,
                             std::string_view message);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_WRITE_CHUNK_LAYOUT_H_
