// Copyright the libvarnelo authors.

#include "net/endpoint_monitor_status_page.h"

#include <exception>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "net/endpoint_monitor.h"

namespace varnelo::rpc {

namespace {

constexpr const char* kHeaderCells[] = {
    "<th>IP</th>",
    "<th>Port</th>",
    "<th>Alive</th>",
    "<th>Service Start Time</th>",
    "<th># Requests in flight</th>",
    "<th># Conns</th>",
    "<th>Local Address</th>",
    "<th>Target</th>",
    "<th title=\"Number of TCP RTO timeouts\">Retrans</th>",
    "<th title=\"Number of TCP outgoing retransmits\">Retrans Out</th>",
    "<th title=\"Number of total TCP retransmits\">Total Retrans</th>",
    "<th title=\"Number of TCP reorderings\">Reorders</th>",
    "<th title=\"TCP Retransmission Timeout\">RTO</th>",
    "<th width=\"120px\" colspan=\"2\" title=\"TCP Round Trip Time\">RTT</th>",
    "<th width=\"90px\" title=\"TCP delivery rate for the last tranmission. "
    "'(NL)' means the rate was limited by the network or connection, not the "
    "application. (Linux >= 4.9.0)\">Delivery Rate</th>",
    "<th title=\"TCP time spent to send (Linux >= 4.10.0)\">Sendtime</th>",
    "<th width=\"90px\" title=\"Successfully received bytes (Linux >= "
    "4.2.0)\">Received</th>",
    "<th width=\"90px\" title=\"Bytes that were acked (Linux >= "
    "4.2.0)\">Transmitted</th>",
    "<th title=\"TCP receive window time limit (Linux >= 4.10.0)\">Receive "
    "window limit</th>",
    "<th title=\"TCP send buffer time limit (Linux >= 4.10.0)\">Send buffer "
    "limit</th>",
    "<th title=\"Connection Security Mode:&#013;Plaintext: Plain TCP Socket; "
    "&#013;Authenticate: TLS to authenticate, then drop to plaintext (2.x); "
    "&#013;Negotiate: TLS Cipher Suite decides "
    "encryption/plaintext\">Mode</th>",
    "<th title=\"Connection Encrypted?\">Enc?</th>",
    "<th title=\"TLS Negotiated Cipher\">Cipher</th>",
    "<th title=\"TLS Peer Certificate\">Peer Cert</th>",
};

}  // namespace

EndpointMonitorStatusPage* EndpointMonitorStatusPage::Get() {
  static NoDestructor<EndpointMonitorStatusPage> page;
  return page.get();
}

EndpointMonitorStatusPage::EndpointMonitorStatusPage()
    : StatusServerPage("/connections", "Connections") {}

EndpointMonitorStatusPage::~EndpointMonitorStatusPage() = default;

void EndpointMonitorStatusPage::RegisterMonitor(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.insert(monitor);
}

void EndpointMonitorStatusPage::UnregisterMonitor(EndpointMonitor* monitor) {
  MutexLock lock(&mutex_);
  monitors_.erase(monitor);
}

std::string EndpointMonitorStatusPage::GetCss() {
  return StatusServerPage::GetCss() +
         "tr.mainTable td {  text-align:right;  font-size: smaller;}"
         "table.mainTable th {  font-size: smaller;}";
}

PageFormat EndpointMonitorStatusPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string EndpointMonitorStatusPage::GenerateStatusPage(
    const std::string& /*sub_path*/) {
  MutexLock lock(&mutex_);
  EndpointMonitor::HtmlRows rows;
  for (EndpointMonitor* monitor : monitors_) {
    monitor->RefreshTcpStatistics();
  }
  for (EndpointMonitor* monitor : monitors_) {
    monitor->GenerateHtml(&rows);
  }
  std::ostringstream html;
  html << "<table class=\"mainTable\">";
  for (const auto& [host, ports] : rows) {
    html << "<tr>";
    for (const char* cell : kHeaderCells) html << cell;
    html << "</tr>";
    html << "<tr><th>" << HtmlEscape(host) << "</th>"
         << "<th colspan=\"24\" style=\"background: white\"></th></tr>";
    for (const auto& [port, texts] : ports) {
      for (const std::string& text : texts) html << text;
    }
  }
  html << "</table>";
  return html.str();
}

std::string EndpointMonitorStatusPage::GenerateJson(
    const std::string& /*sub_path*/) {
  MutexLock lock(&mutex_);
  try {
    nlohmann::json result = nlohmann::json::array();
    for (EndpointMonitor* monitor : monitors_) {
      nlohmann::json value;
      monitor->GenerateJson(&value);
      result.push_back(std::move(value));
    }
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    VN_LOG(kLogError) << "Failed to generate json connections status page: "
                      << error.what();
    return "";
  }
}

}  // namespace varnelo::rpc
