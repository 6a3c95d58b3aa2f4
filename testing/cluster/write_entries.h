// Copyright the libvarnelo authors.
//
// The block list of a write to the test data store, checked against the
// storage file's format and the write's data before anything of the file
// changes: block numbers inside the object and ascending, offsets inside
// the block, data that covers every written block and nothing more, whole
// blocks with a valid length where the format keeps blocks whole, no
// deallocation behind the end of the file, the writer's checksums, and the
// block versions the writer expects.
//
// Thread-safety: functions of the storage file, whose mutex the caller
// holds.

#ifndef VARNELO_TESTING_CLUSTER_WRITE_ENTRIES_H_
#define VARNELO_TESTING_CLUSTER_WRITE_ENTRIES_H_

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "chunk_crcs.h"
#include "data/STORAGESERVICE.pb.h"
#include "stored_file.h"

namespace varnelo::cluster {

// The data a write carries.
struct WriteData {
  std::string_view bytes;
  // Checksums taken of parts of `bytes` as they arrived; may be null. A
  // whole block that is one of them is not read again.
  const ChunkCrcs* chunks = nullptr;
};

// Fills *entries (emptied first) with the checked blocks of `write` to
// object `object` of `file`, whose format is set. A checksum that fails
// counts in *checksum_errors; every failure throws DataServiceError.
void CheckWriteEntries(const osd::WriteRequest& write, const StoredFile& file,
                       int64_t object, const WriteData& data,
                       std::atomic<int64_t>* checksum_errors,
                       std::vector<WriteEntry>* entries);

// Throws BLOCK_VERSION_MISMATCH unless every block of `write` that expects
// a version has it in `file`.
void CheckExpectedBlockVersions(const osd::WriteRequest& write,
                                StoredFile* file, int64_t object);

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_WRITE_ENTRIES_H_
