// Copyright the libvarnelo authors.
//
// FileSizeSinkWithSource: the sink of size records from several sources.
// File-size records travel upwards: a stripe's object cache reports to its
// FileStripe (a FileSizeSink), the stripe to its segment (a sink with
// source, keyed by stripe number), the segment's FileSegment (a
// FileSizeSink) to the file (a sink with source, keyed by segment start
// offset), and the file to its FileSizeUpdater.
//
// Coordinates change on the way: a stripe cache reports sizes of its
// storage file, a segment sizes relative to the segment start, the file
// sizes relative to the file start.
//
// Thread-safety: implementations are called on whatever thread completes a
// data-service request and lock for themselves.

#ifndef VARNELO_CACHE_FILE_SIZE_SINK_WITH_SOURCE_H_
#define VARNELO_CACHE_FILE_SIZE_SINK_WITH_SOURCE_H_

#include <cstdint>

#include "metadata/MRCHIGHLEVEL.pb.h"

namespace varnelo {

class FileSizeSinkWithSource {
 public:
  virtual ~FileSizeSinkWithSource() = default;

  // The file changed without a new size record; passed up to the file size
  // updater, which stamps the time and marks an update as pending. Returns
  // whether an update was pending already.
  virtual bool MarkDirty() = 0;

  // A new record of the source `source_key` (a stripe number for a
  // segment, a segment start offset for the file).
  virtual void HandleNewFileSizeRecord(
      int64_t source_key,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;

  // A record of a coding (parity) stripe: it carries allocation, never a
  // logical size of the data.
  virtual void HandleNewCodingStripeFileSizeRecord(
      int64_t source_key,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_FILE_SIZE_SINK_WITH_SOURCE_H_
