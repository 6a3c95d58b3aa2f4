// Copyright the libvarnelo authors.
//
// ReadOptions and WriteOptions: how one read or write of a file range is
// to be done, handed unchanged from the file handle through the file I/O
// object and its segments down to the object caches. Each layer reads the
// fields it knows and leaves the others as they came; a layer that decides
// something for the layers below (the file level's effective direct flag
// and access pattern) hands down a copy with those fields set.
//
//   WriteOptions options;
//   options.sync = true;
//   file_io->Write(data, Range(0, n), options, {});
//
// The data, the range and the completion stay arguments of their own:
// they are what is transferred, not how.
//
// Thread-safety: plain values; the marker view a ReadOptions points at
// needs the protection of its marker (cache/common/block_marker.h).

#ifndef VARNELO_CACHE_COMMON_IO_OPTIONS_H_
#define VARNELO_CACHE_COMMON_IO_OPTIONS_H_

#include <cstdint>
#include <optional>

#include "base/access_pattern.h"

namespace varnelo {

class BlockMarkerView;

struct ReadOptions {
  // A transfer that bypasses the caches.
  bool direct = false;
  // The identity of the reading handle; the file level tells its streams
  // apart by it.
  uint64_t reader_key = 0;
  // The access pattern of the read's stream, as the file level found it
  // for the segments and caches below.
  AccessPattern pattern = AccessPattern::kRandom;
  // Collects the blocks that were found; blocks marked already are not
  // read again. May be null.
  BlockMarkerView* markers = nullptr;
};

struct WriteOptions {
  // Written through to the data services before the call returns.
  bool sync = false;
  // A transfer that bypasses the caches.
  bool direct = false;
  // The range becomes a hole: there is no data.
  bool deallocate = false;
  // The write drops the file's special capabilities (the snapshotted
  // file asks the metadata service to).
  bool clear_special_capabilities = false;
  // When set, the file's truncate epoch must be this one.
  std::optional<int64_t> expected_truncate_epoch = std::nullopt;
  // The identity of the writing handle (see ReadOptions::reader_key).
  uint64_t writer_key = 0;
  // The access pattern of the write's stream, as the file level found it.
  AccessPattern pattern = AccessPattern::kRandom;
};

// The part of a write's source that starts `offset` bytes in. A write that
// deallocates has no source (nullptr), and its pieces have none either:
// an offset from a null pointer is undefined behaviour.
inline const char* WriteSourceAt(const char* data, int64_t offset) {
  return data == nullptr ? nullptr : data + offset;
}

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_IO_OPTIONS_H_
