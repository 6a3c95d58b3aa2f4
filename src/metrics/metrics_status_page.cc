// Copyright the libvarnelo authors.

#include "metrics/metrics_status_page.h"

#include <cstring>
#include <vector>

#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "time/clock.h"
#include "base/log.h"

namespace varnelo {
namespace {

bool IsOfficialRelease() {
  return std::strncmp(VARNELO_VERSION_STRING, "trunk version ", 14) != 0;
}

GaugeMetric& CoarseClockGauge() {
  static NoDestructor<GaugeMetric> gauge(
      "/time/coarse_clock",
      "Time uses a coarse clock for ms and s time requests.", NoteFilters{});
  return *gauge;
}
// Made while the library loads, so that the metrics page and the first
// push list it even before the page has been built.
[[maybe_unused]] const bool kCoarseClockGaugeRegisteredAtLoad =
    (CoarseClockGauge(), true);

const char* UnitMark(MetricUnit unit) {
  switch (unit) {
    case metrics::MetricDescription::MILLISECONDS:
      return "&nbsp;(ms)";
    case metrics::MetricDescription::MICROSECONDS:
      return "&nbsp;(&mu;s)";
    case metrics::MetricDescription::SECONDS:
      return "&nbsp;(sec)";
    default:
      return "";
  }
}

}  // namespace

std::string RenderMetricsTable(const std::map<std::string, Metric*>& metrics,
                               bool official_release) {
  const std::string toggle =
      "<a href=\"#\" onclick=\"var rows = document.getElementsByClassName("
      "'zero'); for (var i = 0; i < rows.length; i++) { rows[i].style.display "
      "= rows[i].style.display == 'table-row' ? 'none' : 'table-row'; } "
      "return false;\" >Toggle empty metrics</a>";
  std::string highlighted =
      "<h2>Highlighted Metrics</h2><table class=\"mainTable\">";
  std::string main = "<table class=\"mainTable\">\n";
  bool has_highlighted = false;
  for (const auto& [path, metric] : metrics) {
    const std::vector<MetricNote> notes = metric->GetNotes();
    metrics::MetricDescription description;
    metric->ToMetricDescription(&description);
    std::string note_list;
    int level = kLogTrace;
    if (!notes.empty()) {
      note_list = "<ul class=\"notelist\">";
      for (const MetricNote& note : notes) {
        note_list += std::string("<li>") + LogLevelName(note.level) + ": " +
                     note.text + "</li>";
        level = std::min(level, note.level);
      }
      note_list += "</ul>";
    }
    for (const MetricHtmlRow& row : metric->ToKeyValueHtml()) {
      std::string row_class;
      if (level == kLogTrace) {
        row_class = row.is_zero ? "zero" : "";
      } else {
        row_class = LogLevelName(level);
      }
      const std::string tr =
          "<tr class=\"mainTable" + (row_class.empty() ? "" : " " + row_class) +
          "\"><td title=\"" + HtmlEscape(metric->description()) + "\">" +
          row.name + UnitMark(description.unit()) + note_list + "</td><td>" +
          row.value + "</td></tr>\n";
      main += tr;
      if (!official_release && !notes.empty()) {
        highlighted += tr;
        has_highlighted = true;
      }
    }
  }
  highlighted += "</table><h2>All Metrics</h2>";
  main += "</table>";
  return has_highlighted ? toggle + highlighted + main : toggle + main;
}

MetricsStatusPage* MetricsStatusPage::Get() {
  static NoDestructor<MetricsStatusPage> page;
  return page.get();
}

MetricsStatusPage::MetricsStatusPage()
    : StatusServerPage("/metrics", "Monitoring Metrics") {
  if (MetricsEnabled())
    CoarseClockGauge().Set(Clock::Get()->UsesCoarseClocks() ? 1 : 0);
}

std::string MetricsStatusPage::GetCss() {
  if (IsOfficialRelease()) {
    return DefaultCss() +
           "td ul.notelist {display: none; font-size: smaller; list-style: "
           "none;}";
  }
  return DefaultCss() +
         "tr.Info:nth-child(1n) {background: rgb(150,255,150);}"
         "tr.Warning:nth-child(1n) {background: rgb(255,255,150);}"
         "tr.Error:nth-child(1n) {background: rgb(255,150,150);}"
         "tr.Emergency:nth-child(1n) {background: rgb(255,0,0);}"
         "td ul.notelist {display: inline; font-size: smaller; list-style: "
         "none;}tr.zero {display: none;}";
}

std::string MetricsStatusPage::GenerateStatusPage(const std::string& sub_path) {
  if (sub_path == "/reset") {
    MetricRegistry::Get()->ResetAll();
    return "Called reset on all registered metrics.";
  }
  if (!MetricsEnabled()) return "Metrics are disabled.";
  MetricRegistry::ReadScope scope;
  return RenderMetricsTable(MetricRegistry::Get()->Snapshot(),
                            IsOfficialRelease());
}

}  // namespace varnelo
