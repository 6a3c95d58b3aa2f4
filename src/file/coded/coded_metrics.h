// Copyright the libvarnelo authors.
//
// The named tunables and metrics of coded segments and their coding rows,
// registered while the library loads so that the option table and the
// metrics page list them before the first coded file is opened.
//
//   GetCodedMetrics().active_coding_rows.IncrementBy(1);
//   if (GetCodedMetrics().enable_fast_overwrites.Get()) ...
//
// Tunables are read at every use; nothing caches their values.
//
// Thread-safety: the metrics update atomically; the tunables are relaxed
// atomics.

#ifndef VARNELO_FILE_CODED_METRICS_H_
#define VARNELO_FILE_CODED_METRICS_H_

#include "base/global_constant.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct CodedMetrics {
  CodedMetrics();

  // Open coding rows.
  GaugeMetricWithStats active_coding_rows;
  CounterMetric created_coding_rows;
  GaugeMetric wait_for_coding_row;
  CounterMetric waited_for_coding_row;
  CounterMetric wait_for_global_cache;
  // Direct or synchronous writes whose commit ran with the write.
  CounterMetric piggybacked_ec_commits;
  CounterMetric fully_marked_coding_rows_released;
  CounterMetric overflow_encodes_triggered;
  CounterMetric rewrite_to_flushed_uncommitted_row;
  CounterMetric async_encode_and_writeback;
  CounterMetric async_flush_and_commit;
  CounterMetric async_commits_triggered;
  CounterMetric direct_or_sync_ec_writes;

  // Encoding, write-back and recovery.
  LatencyHistogramMetric encode_and_writeback_latency;
  LatencyHistogramMetric encode_latency;
  LatencyHistogramMetric writeback_latency;
  LatencyHistogramMetric recover_coding_row_time;
  CounterMetric rmw_on_coding_row;
  // Stripe steps of row write-backs refused because another client
  // changed the blocks meanwhile (CONCURRENT_MODIFICATION).
  CounterMetric conflicting_ec_writes;
  CounterMetric recover_row_count;
  CounterMetric recover_to_buffer_count;
  CounterMetric recovered_stripes;
  // Objects of a row reconstructed from the others to be read or
  // written over.
  CounterMetric recovered_objects;
  // Pinned objects dropped with their unwritten data when the rows are
  // discarded.
  CounterMetric force_dropped_objects;
  CounterMetric inconsistent_erasure_coding;
  CounterMetric aborted_reads;

  // "ec_max_idle_secs_before_writeback", "ec_min_idle_secs_before_writeback",
  // "ec_adaptive_writeback_at_cache_usage": the idle period of open rows.
  GlobalConstant<int> max_idle_secs_before_writeback;
  GlobalConstant<int> min_idle_secs_before_writeback;
  GlobalConstant<double> adaptive_writeback_at_cache_usage;
  // "ec_enable_fast_overwrites"
  GlobalConstant<bool> enable_fast_overwrites;
  // "ec.release_unused_lease_after_s"
  GlobalConstant<int> release_unused_lease_after_s;
  // "threads.coding_rows"
  GlobalConstant<int> coding_rows_threads;
  // "ec.encode_with_legacy_zero_block_encryption"
  GlobalConstant<bool> encode_with_legacy_zero_block_encryption;
  // "max_open_coding_rows_per_segment"
  GlobalConstant<int> max_open_coding_rows_per_segment;

  // The coded segment's own.
  // Commits of the EC state: those that left stripes out, those that
  // failed for too few stripes, and the passes run again.
  CounterMetric partial_ec_commits;
  CounterMetric failed_ec_commits;
  CounterMetric retried_ec_commits;
  CounterMetric error_on_getfile_size;
  CounterMetric restored_segments;
  CounterMetric catchedup_segments;
  CounterMetric catchedup_segments_fails;
  // "threads.ec_stripes", "threads.ec_async_stripes": sizes of the pools
  // "ec_stripes" and "ec_stripes_async", read when they are made.
  GlobalConstant<int> ec_stripes_threads;
  GlobalConstant<int> ec_async_stripes_threads;
  // "enable_fix_graceful_closed_on_open"
  GlobalConstant<bool> enable_fix_graceful_closed_on_open;
  // "object_level_ec"
  GlobalConstant<bool> object_level_ec;
};

// The process-wide set: made while the library loads, never destroyed.
CodedMetrics& GetCodedMetrics();

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_METRICS_H_
