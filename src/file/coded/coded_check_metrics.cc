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
               "Number of consistency checks of coded segments executed",
               NoteFilters{}),
      found_incomplete_stripe(
          "/client/erasure_coding/consistency_checks/found_incomplete_stripe",
          "Number of incomplete stripes found by consistency checks",
          NoteFilters{}),
      inconsistency_detected(
          "/client/erasure_coding/consistency_checks/inconsistency_detected",
          "Number of consistency checks that found inconsistent stripes",
          NoteFilters{}),
      repaired("/client/erasure_coding/consistency_checks/repaired",
               "Number of consistency checks that rebuilt inconsistent "
               "stripes",
               NoteFilters{}),
      unable_to_repair(
          "/client/erasure_coding/consistency_checks/unable_to_repair",
          "Number of consistency checks that could not repair the "
          "inconsistent stripes",
          NoteFilters{}),
      skip_too_small("/client/erasure_coding/consistency_checks/skip_too_small",
                     "Consistency checks skipped as the file is too small",
                     NoteFilters{}),
      skip_too_large("/client/erasure_coding/consistency_checks/skip_too_large",
                     "Consistency checks skipped as the file is too large",
                     NoteFilters{}),
      check_on_first_access("enable_ec_consistency_check_on_first_access",
                            false,
                            "Check every coding row of an EC segment when it "
                            "is first accessed"),
      check_of_sparse_files("enable_ec_consistency_check_of_sparse_files",
                            false,
                            "Check the coding rows with holes of an EC segment "
                            "when it is first accessed"),
      install_timestamp_s(
          "17582_install_timestamp_s", 1602115200,
          "Timestamp when version 2.27 or any later version earlier than 2.31 "
          "was installed"),
      check_on_open("enable_ec_consistency_check_on_open", false,
                    "Check EC segments when they are opened"),
      repair_inconsistent_stripes("enable_ec_repair_inconsistent_stripes",
                                  false,
                                  "Repair inconsistent stripes of EC "
                                  "segments") {}

CodedCheckMetrics& GetCodedCheckMetrics() {
  static NoDestructor<CodedCheckMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
