// Copyright the libvarnelo authors.

#include "file/cloud_file_metrics.h"

#include "base/no_destructor.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kCloudFileMetricsRegisteredAtLoad =
    (GetCloudFileMetrics(), true);

}  // namespace

CloudFileMetrics::CloudFileMetrics()
    : read_latency("/client/external_location/read_latency",
                   "Latency histogram of reading from external locations",
                   NoteFilters{}),
      bytes_read("/client/external_location/bytes_read",
                 "Number of bytes read from an external location"),
      read_operations("/client/external_location/read_operations",
                      "Number of read operations to an external location"),
      curl_error_codes("/client/external_location/curl_error_codes",
                       "Number of connection errors to the external location "
                       "by curl error code"),
      connect_errors("/client/external_location/connect_errors",
                     "Number of connection errors to the external location"),
      ssl_errors("/client/external_location/ssl_errors",
                 "Number of connection errors to the external location due "
                 "to SSL issues"),
      http_status_code("/client/external_location/http_status_code",
                       "Number of times a http response code is received "
                       "from the external location"),
      access_forbidden("/client/external_location/access_forbidden",
                       "Number of forbidden responses from the external "
                       "location") {}

CloudFileMetrics& GetCloudFileMetrics() {
  static NoDestructor<CloudFileMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
