// Copyright the libvarnelo authors.

#include "file/coded/coded_check_metrics.h"

#include "base/no_destructor.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kCodedCheckMetricsRegisteredAtLoad =
    (GetCodedCheckMetrics(), true);

}  // namespace

CodedCheckMetrics::CodedCheckMetrics()
    : executed("/client/erasure_coding/consistency_checks/executed",
               "Number of segment consistency checks executed.", NoteFilters{}),
      found_incomplete_stripe(
          "/client/erasure_coding/consistency_checks/found_incomplete_stripe",
          "Number of times an incomplete stripe was found during a "
          "consistency check",
          NoteFilters{}),
      inconsistency_detected(
          "/client/erasure_coding/consistency_checks/inconsistency_detected",
          "Number of consistency checks repaired a segment.", NoteFilters{}),
      repaired("/client/erasure_coding/consistency_checks/repaired",
               "Number of consistency checks repaired a segment.",
               NoteFilters{}),
      unable_to_repair(
          "/client/erasure_coding/consistency_checks/unable_to_repair",
          "Number of consistency checks failed to repair a segment.",
          NoteFilters{}),
      skip_too_small("/client/erasure_coding/consistency_checks/skip_too_small",
                     "Number of consistency checks failed to repair a "
                     "segment.",
                     NoteFilters{}),
      skip_too_large("/client/erasure_coding/consistency_checks/skip_too_large",
                     "Number of consistency checks failed to repair a "
                     "segment.",
                     NoteFilters{}),
      check_on_first_access("enable_ec_consistency_check_on_first_access",
                            false, "Check EC consistency on first access"),
      check_of_sparse_files("enable_ec_consistency_check_of_sparse_files",
                            false, "Check EC consistency of sparse on open"),
      install_timestamp_s(
          "17582_install_timestamp_s", 1602115200,
          "Timestamp when version 2.27 or any later version earlier than 2.31 "
          "was installed"),
      check_on_open("enable_ec_consistency_check_on_open", false,
                    "Check EC consistency on open"),
      repair_inconsistent_stripes("enable_ec_repair_inconsistent_stripes",
                                  false,
                                  "Try to repair inconsistentent EC "
                                  "stripes") {}

CodedCheckMetrics& GetCodedCheckMetrics() {
  static NoDestructor<CodedCheckMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
