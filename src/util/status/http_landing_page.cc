// Copyright the libvarnelo authors.

#include "util/status/http_landing_page.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/string_utils.h"
#include "base/time_format.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace {

std::string MetricValue(const std::map<std::string, Metric*>& metrics,
                        const std::string& path) {
  auto it = metrics.find(path);
  if (it == metrics.end() || it->second == nullptr) return "unknown";
  std::string value;
  for (const auto& pair : it->second->ToKeyValue()) value += pair.second + " ";
  return value;
}

// Milliseconds as a formatted time; nothing when the text starts with no
// number, or with one out of range.
std::optional<std::string> MillisAsTime(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double ms = strtod(begin, &end);
  if (end == begin || errno == ERANGE || !(ms > -9.2e12 && ms < 9.2e12)) {
    return std::nullopt;
  }
  return FormatTimestampNanos(static_cast<int64_t>(ms) * 1000000);
}

// The metric texts the page shows, copied out while a read scope keeps
// the metrics from being destroyed under the reader.
struct LandingMetrics {
  std::string mount_point;
  std::string volumes;
  std::string global_now;
  std::string version;
  std::string start_time;
  std::string hostname;
  std::string kernel_version;
  std::string status_url;
};

LandingMetrics ReadLandingMetrics() {
  MetricRegistry::ReadScope scope;
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  LandingMetrics values;
  values.mount_point = MetricValue(metrics, "/client/mount_point");
  values.volumes = MetricValue(metrics, "/client/mounted_volume_uuid");
  values.global_now = MetricValue(metrics, "/metrics/global_now_millis");
  values.version = MetricValue(metrics, "/client/version");
  values.start_time = MetricValue(metrics, "/metrics/global_starttime_millis");
  values.hostname = MetricValue(metrics, "/client/hostname");
  values.kernel_version = MetricValue(metrics, "/client/kernel_version");
  values.status_url = MetricValue(metrics, "/client/status_url");
  return values;
}

std::string Row(const std::string& label, const std::string& value) {
  return "<tr class=\"mainTable\"><td>" + label + "</td><td>" + value +
         "</td></tr>";
}

}  // namespace

HttpLandingPage::HttpLandingPage(StatusServer* status_server,
                                 const std::string& uri,
                                 const std::string& client_uuid,
                                 bool show_hidden)
    : StatusServerPage(uri, "Client Status"),
      status_server_(status_server),
      client_uuid_(client_uuid),
      show_hidden_(show_hidden) {}

PageFormat HttpLandingPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

bool HttpLandingPage::IsHidden() { return true; }

std::string HttpLandingPage::GenerateJson(const std::string& sub_path) {
  nlohmann::json doc = {{"status_page_paths",
                         status_server_->GetPageListJson(show_hidden_, true)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HttpLandingPage::GenerateStatusPage(const std::string& sub_path) {
  std::string html = "<table><tr><td valign='top'>";
  html += status_server_->GetMenuHtml(show_hidden_);
  html += "</td><td style=\"vertical-align:top;\"><table class=\"mainTable\">";

  const LandingMetrics metrics = ReadLandingMetrics();
  // Metric texts come from outside (mount points, host names, versions):
  // they are escaped like every other outside text.
  const std::string& mount_point = metrics.mount_point;
  if (!mount_point.empty()) html += Row("Mount point", HtmlEscape(mount_point));
  if (!client_uuid_.empty())
    html += Row("Client UUID", HtmlEscape(client_uuid_));
  std::string volumes;
  for (const std::string& piece : SplitString(metrics.volumes, " ", false)) {
    if (!volumes.empty()) volumes += "<br />";
    volumes += HtmlEscape(piece);
  }
  html += Row("Open volumes", volumes);
  if (auto now = MillisAsTime(metrics.global_now)) {
    html += Row("Varnelo: Global time", HtmlEscape(*now));
  }
  html += Row("Varnelo: Release", HtmlEscape(metrics.version));
  const std::string& start = metrics.start_time;
  std::string start_trimmed = !start.empty() && start.back() == ' '
                                  ? start.substr(0, start.size() - 1)
                                  : start;
  if (start_trimmed != "0") {
    if (auto time = MillisAsTime(start)) {
      html += Row("Varnelo: Start time", HtmlEscape(*time));
    }
  }
  html += Row("Hostname", HtmlEscape(metrics.hostname));
  html += Row("PID", std::to_string(getpid()));
  html += Row("Kernel version", HtmlEscape(metrics.kernel_version));
  const std::string& url = metrics.status_url;
  if (!url.empty() && url != " ")
    html += Row("Status page URL", HtmlEscape(url));
  html += "</table></td></tr></table>";
  return html;
}

}  // namespace varnelo
