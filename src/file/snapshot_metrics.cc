// Copyright the libvarnelo authors.

#include "file/snapshot_metrics.h"

#include "base/no_destructor.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kSnapshotMetricsRegisteredAtLoad =
    (GetSnapshotMetrics(), true);

}  // namespace

SnapshotMetrics::SnapshotMetrics()
    : cache_transfer_latency("/client/file/snapshot/cache_transfer_latency",
                             "Time required to move cache from frozen file to "
                             "overlay",
                             NoteFilters{}),
      overlay_add_latency("/client/file/snapshot/overlay_add_latency",
                          "Total time required to add a new overlay",
                          NoteFilters{}),
      read_misses("/client/file/snapshot/read_misses",
                  "Number of times a read had to be retried at an underlay",
                  NoteFilters{}),
      write_copy_to_overlay("/client/file/snapshot/write_copy_to_overlay",
                            "Number of times data had to be copied to an "
                            "overlay",
                            NoteFilters{}) {}

SnapshotMetrics& GetSnapshotMetrics() {
  static NoDestructor<SnapshotMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
