// Copyright the libvarnelo authors.
//
// The "/prometheus" page: every registered counter, gauge, string and
// histogram in the Prometheus text exposition format, labelled with the
// process-wide qualifiers and each sample's own qualifiers.
//
// Exported names are "varnelo_" + the path with "/", "(" and ")" turned
// into "_" + a unit suffix (or, in the legacy style, the path with "/"
// turned into ":"). Distinct paths can map to one name ("/a/b" and "/a_b"):
// the first path in byte order keeps the name, the others get "_2", "_3"...
// so that every exported family name is unique and valid.

#ifndef VARNELO_METRICS_PROMETHEUS_EXPORTER_H_
#define VARNELO_METRICS_PROMETHEUS_EXPORTER_H_

#include <map>
#include <string>
#include <vector>

#include "base/status_server_page.h"
#include "metrics/metric.h"

namespace varnelo {

class Metric;

// Backslash, double quote and line breaks escaped for a label value.
std::string EscapePrometheusLabelValue(const std::string& text);
std::string ConvertToPrometheusMetricNameIdiomatic(const std::string& path,
                                                   MetricUnit unit);
std::string ConvertToPrometheusMetricNameLegacy(const std::string& path);

// The whole exposition text for these metrics, each sample labelled with
// the "key=value" global qualifiers first.
std::string RenderPrometheusText(
    const std::map<std::string, Metric*>& metrics,
    const std::vector<std::string>& global_qualifiers, bool legacy_names);
// The same for every registered metric ("prometheus-legacy-metrics").
std::string RenderPrometheusText();
void SetPrometheusLegacyMetrics(bool legacy);

// Thread-safety: stateless; renders on the status server's thread.
class PrometheusMetricsExporterPage : public StatusServerPage {
 public:
  static PrometheusMetricsExporterPage* Get();
  PrometheusMetricsExporterPage();

  PageFormat GetFormat(const std::string& sub_path) override { return kText; }
  std::string GenerateText(const std::string& sub_path) override;
  bool IsHidden() override { return true; }
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_PROMETHEUS_EXPORTER_H_
