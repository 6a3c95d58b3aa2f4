// Copyright the libvarnelo authors.

#include "file/file_info_metrics.h"

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kFileInfoMetricsRegisteredAtLoad =
    (GetFileInfoMetrics(), true);

NoteFilters FileInfoDebugAboveZero() {
  return NoteFilters{new MetricUpperLimit(kLogDebug, 0)};
}

}  // namespace

FileInfoMetrics::FileInfoMetrics()
    : current_file_handles("/files/current_file_handles",
                           "Number of file handles open.",
                           FileInfoDebugAboveZero()),
      current_open_files("/files/current_open_files", "Number of files open.",
                         FileInfoDebugAboveZero()),
      reopen_lazily_closed_file(
          "/file/reopen_lazily_closed_file",
          "Number of time a lazily closed file was reopened", NoteFilters{}),
      deferred_writeback("/file/deferred_writeback",
                         "Number of time a writeback of a file was deferred",
                         NoteFilters{}) {}

FileInfoMetrics& GetFileInfoMetrics() {
  static NoDestructor<FileInfoMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
