// Copyright the libvarnelo authors.

#include "file/coded/coded_metrics.h"

#include "base/log.h"
#include "base/no_destructor.h"
#include "time/clock.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kCodedMetricsRegisteredAtLoad =
    (GetCodedMetrics(), true);

NoteFilters SlowRowFilters() {
  return NoteFilters{new MetricUpperLimit(kLogInfo, 5 * kNanosPerSecond),
                     new MetricUpperLimit(kLogWarning, 30 * kNanosPerSecond),
                     new MetricUpperLimit(kLogError, 120 * kNanosPerSecond)};
}

}  // namespace

CodedMetrics::CodedMetrics()
    : active_coding_rows("/client/erasure_coding/active_coding_rows",
                         "Number of coding rows currently in use",
                         NoteFilters{}),
      created_coding_rows("/client/erasure_coding/created_coding_rows",
                          "Total number of newly created coding rows",
                          NoteFilters{}),
      wait_for_coding_row("/client/erasure_coding/wait_for_coding_row",
                          "Number of threads waiting for a free coding row",
                          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      waited_for_coding_row(
          "/client/erasure_coding/waited_for_coding_row",
          "Total number of threads which have waited for a free coding row",
          NoteFilters{}),
      wait_for_global_cache(
          "/client/erasure_coding/wait_for_global_cache",
          "Creation of new coding rows have to wait for free client cache",
          NoteFilters{}),
      piggybacked_ec_commits("/client/erasure_coding/piggybacked_ec_commits",
                             "Number of writes with commit", NoteFilters{}),
      fully_marked_coding_rows_released(
          "/client/erasure_coding/fully_marked_coding_rows_released",
          "Number of CodingRows that were fully written", NoteFilters{}),
      overflow_encodes_triggered(
          "/client/erasure_coding/overflow_encodes_triggered",
          "Encode tasks triggered due to back pressure", NoteFilters{}),
      rewrite_to_flushed_uncommitted_row(
          "/client/erasure_coding/rewrite_to_flushed_uncommitted_row",
          "Number of writes to already flushed but uncommitted coding rows",
          NoteFilters{}),
      async_encode_and_writeback(
          "/client/erasure_coding/async_encode_and_writeback",
          "Number of async triggers to encode and write back a dirty coding "
          "row",
          NoteFilters{}),
      async_flush_and_commit(
          "/client/erasure_coding/async_flush_and_commit",
          "Number of async triggers to flush and commit a a coding row",
          NoteFilters{}),
      async_commits_triggered(
          "/client/erasure_coding/async_commits_triggered",
          "Async commits triggered on fully written coding rows.",
          NoteFilters{}),
      direct_or_sync_ec_writes(
          "/client/erasure_coding/direct_or_sync_ec_writes",
          "Number of direct or sync writes to an ec file.", NoteFilters{}),
      encode_and_writeback_latency(
          "/client/erasure_coding/encode_and_writeback_latency_histo",
          "Time spent in EncodeAndWriteback per Coding Row", SlowRowFilters()),
      encode_latency("/client/erasure_coding/ec_encode_latency_histo",
                     "Time spent in Encode Group on Coding Rows",
                     SlowRowFilters()),
      writeback_latency("/client/erasure_coding/ec_writeback_latency_histo",
                        "Time spent in Writeback Group on Coding Rows",
                        SlowRowFilters()),
      recover_coding_row_time(
          "/client/erasure_coding/recover_coding_row_time_histo",
          "Time spent on Recover for a CodingRow", SlowRowFilters()),
      rmw_on_coding_row("/client/erasure_coding/rmw_on_coding_row",
                        "Number of Read-Modify-Write cycles on coding rows",
                        NoteFilters{}),
      conflicting_ec_writes(
          "/client/erasure_coding/conflicting_ec_writes",
          "Number of errors caused by parallel writes from multiple clients",
          NoteFilters{}),
      recover_row_count("/client/erasure_coding/recover_row_count",
                        "Number of calls to RecoverRow", NoteFilters{}),
      recover_to_buffer_count("/client/erasure_coding/recover_to_buffer_count",
                              "Number of calls to RecoverToBuffer",
                              NoteFilters{}),
      recovered_stripes("/client/erasure_coding/recovered_stripes",
                        "Number of Stripes rebuilt from Erasure Coding",
                        NoteFilters{}),
      recovered_objects("/client/erasure_coding/recovered_objects",
                        "Number of objects that could were recovered",
                        NoteFilters{}),
      force_dropped_objects("/client/erasure_coding/force_dropped_objects",
                            "Number of dropped pinned objects", NoteFilters{}),
      inconsistent_erasure_coding(
          "/client/erasure_coding/inconsistent_erasure_coding",
          "Number of times the client aborted a repair due to inconsistent "
          "erasure coding",
          NoteFilters{new MetricUpperLimit(kLogError, 0)}),
      aborted_reads("/client/erasure_coding/aborted_reads",
                    "Number of irrecoverable aborted reads on ec files.",
                    NoteFilters{}),
      max_idle_secs_before_writeback(
          "ec_max_idle_secs_before_writeback", 30,
          "Max number of seconds an application can stop writing before the "
          "EC file is written back to release the cache"),
      min_idle_secs_before_writeback(
          "ec_min_idle_secs_before_writeback", 1,
          "Min number of seconds an application can stop writing before the "
          "EC file is written back to release the cache"),
      adaptive_writeback_at_cache_usage(
          "ec_adaptive_writeback_at_cache_usage", 0.5,
          "The cache usage when EC files are written back more aggressively "
          "to reduce cache footprint"),
      enable_fast_overwrites("ec_enable_fast_overwrites", true,
                             "Maintains EC consistency on write back"),
      release_unused_lease_after_s(
          "ec.release_unused_lease_after_s", 60,
          "Number of seconds to wait until an unused lease is returned"),
      coding_rows_threads("threads.coding_rows", 64,
                          "Number of threads for the coding_rows executor"),
      encode_with_legacy_zero_block_encryption(
          "ec.encode_with_legacy_zero_block_encryption", false,
          "Legacy as in wrong o_O"),
      max_open_coding_rows_per_segment("max_open_coding_rows_per_segment", 5,
                                       "Max open coding rows per segment"),
      partial_ec_commits(
          "/client/erasure_coding/partial_ec_commits",
          "EC Commit operations with unhealthy or unavailable stripes",
          NoteFilters{}),
      failed_ec_commits(
          "/client/erasure_coding/failed_ec_commits",
          "Failed EC Commit operations due to unhealthy or unavailable stripes",
          NoteFilters{}),
      retried_ec_commits("/client/erasure_coding/retried_ec_commits",
                         "Retries of EC Commit operations", NoteFilters{}),
      error_on_getfile_size(
          "/client/erasure_coding/error_on_getfile_size",
          "Number of errors when fetching the latest file size.",
          NoteFilters{}),
      restored_segments("/client/erasure_coding/restored_segments",
                        "Calls to restore a dirty segment", NoteFilters{}),
      catchedup_segments("/client/erasure_coding/catchedup_segments",
                         "Calls to catchup for segment", NoteFilters{}),
      catchedup_segments_fails(
          "/client/erasure_coding/catchedup_segments_fails",
          "Calls to catchup for segment which failed", NoteFilters{}),
      ec_stripes_threads("threads.ec_stripes", 8,
                         "Number of threads for the ec stripes executor"),
      ec_async_stripes_threads(
          "threads.ec_async_stripes", 8,
          "Number of threads for the async ec stripes executor"),
      enable_fix_graceful_closed_on_open(
          "enable_fix_graceful_closed_on_open", true,
          "If a file with ungracefully closed but healthy ec stripes is "
          "opened, recommit the stripes"),
      object_level_ec("object_level_ec", false,
                      "Enable object level EC (unfinished feature)") {}

CodedMetrics& GetCodedMetrics() {
  static NoDestructor<CodedMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
