// Copyright the libvarnelo authors.
//
// The named tunables and metrics of the consistency check of coded
// segments, registered while the library loads.
//
//   GetCodedCheckMetrics().executed.Increment();
//   if (GetCodedCheckMetrics().check_on_first_access.Get()) ...
//
// Thread-safety: the metrics update atomically; the tunables are relaxed
// atomics read at every use.

#ifndef VARNELO_FILE_CODED_CHECK_METRICS_H_
#define VARNELO_FILE_CODED_CHECK_METRICS_H_

#include "base/global_constant.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct CodedCheckMetrics {
  CodedCheckMetrics();

  // "/client/erasure_coding/consistency_checks/...".
  CounterMetric executed;
  CounterMetric found_incomplete_stripe;
  CounterMetric inconsistency_detected;
  CounterMetric repaired;
  CounterMetric unable_to_repair;
  // Registered with the others; no check updates them.
  CounterMetric skip_too_small;
  CounterMetric skip_too_large;

  // "enable_ec_consistency_check_on_first_access"
  GlobalConstant<bool> check_on_first_access;
  // "enable_ec_consistency_check_of_sparse_files"
  GlobalConstant<bool> check_of_sparse_files;
  // "17582_install_timestamp_s": files not modified since cannot show the
  // inconsistency that the check looks for.
  GlobalConstant<int> install_timestamp_s;
  // "enable_ec_consistency_check_on_open", "enable_ec_repair_inconsistent_
  // stripes": listed only, read by nothing.
  GlobalConstant<bool> check_on_open;
  GlobalConstant<bool> repair_inconsistent_stripes;
};

// The process-wide set: made while the library loads, never destroyed.
CodedCheckMetrics& GetCodedCheckMetrics();

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_CHECK_METRICS_H_
