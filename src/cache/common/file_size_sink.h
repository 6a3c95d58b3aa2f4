// Copyright the libvarnelo authors.
//
// FileSizeSink: where a stripe's object cache sends what it learns about
// the file's size. The stripe implements it and passes the news on to its
// segment, the segment to the file, whose size updater reports to the
// metadata service.
//
// Thread-safety: implementations are called from any thread that reads,
// writes or truncates the stripe, without any lock of the cache held.

#ifndef VARNELO_CACHE_COMMON_FILE_SIZE_SINK_H_
#define VARNELO_CACHE_COMMON_FILE_SIZE_SINK_H_

#include "metadata/MRCHIGHLEVEL.pb.h"

namespace varnelo {

class FileSizeSink {
 public:
  virtual ~FileSizeSink() = default;

  // The file changed without a size report: an update of the file's size
  // is pending. Returns whether one was pending already. Never fails.
  virtual bool MarkDirty() = 0;

  // A data service reported this size record for the stripe (logical
  // terms: already without an object offset).
  virtual void HandleNewFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest::FileSizeRecord& record) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_FILE_SIZE_SINK_H_
