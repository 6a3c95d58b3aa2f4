// Copyright the libvarnelo authors.
//
// The "/metrics" page ("Monitoring Metrics"): one table row per value of
// every registered metric, with the description as tooltip, a unit mark
// and the notes of the metric's note filters. "/metrics/reset" resets all
// metrics.

#ifndef VARNELO_METRICS_METRICS_STATUS_PAGE_H_
#define VARNELO_METRICS_METRICS_STATUS_PAGE_H_

#include <map>
#include <string>

#include "base/status_server_page.h"

namespace varnelo {

class Metric;

// The page body for these metrics; official releases hide notes and never
// highlight.
std::string RenderMetricsTable(const std::map<std::string, Metric*>& metrics,
                               bool official_release);

// Thread-safety: stateless; renders on the status server's thread.
class MetricsStatusPage : public StatusServerPage {
 public:
  static MetricsStatusPage* Get();
  // Sets "/time/coarse_clock" from the clock.
  MetricsStatusPage();

  std::string GetCss() override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_METRICS_STATUS_PAGE_H_
