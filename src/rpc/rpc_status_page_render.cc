// Copyright the libvarnelo authors.
//
// The "/rpc" page: HTML and JSON renderings of the call records, and the
// verbosity switch.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/global_constant.h"
#include "base/string_utils.h"
#include "base/time_format.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_status_page.h"
#include "time/clock.h"

namespace varnelo {
namespace {

struct Level {
  int32_t value;
  const char* sub_path;
  const char* link;
  const char* label;
  const char* description;
};

constexpr std::array<Level, 4> kLevels = {{
    {RpcStatusPage::kVerbosityOff, "/off", "off", "disabled",
     "All recording of RPCs is disabled"},
    {RpcStatusPage::kVerbosityRetried, "/retried", "retried", "retried",
     "RPCs are recorded that were retried at least once"},
    {RpcStatusPage::kVerbosityOnDemand, "/ondemand", "ondemand", "on-demand",
     "All RPCs are recorded with limited details which are filled on demand "
     "(page generation)"},
    {RpcStatusPage::kVerbosityEverything, "/verbose", "verbose", "everything",
     "All RPCs are recorded with full detail"},
}};

constexpr char kToggleScript[] =
    "for (i = 0; i != protobufs.length; i++) {"
    "  if (protobufs[i].style.whiteSpace === 'pre') {"
    "    protobufs[i].style.whiteSpace = 'nowrap';"
    "    protobufs[i].style.backgroundColor = 'rgb(255,255,255)';"
    "  } else {"
    "    protobufs[i].style.whiteSpace = 'pre';"
    "    protobufs[i].style.backgroundColor = 'rgb(240,240,240)';"
    "  }"
    "}return false;";

// A link that switches the protobuf blocks inside it between one line and
// their full text.
std::string ToggleLink(const std::string& classes, const std::string& text) {
  return std::string(
             "<a href=\"#\" onclick=\"var protobufs = "
             "this.getElementsByClassName('rpc_protobuf');") +
         kToggleScript + "\"><div class=\"" + classes + "\">" +
         HtmlEscape(text) + "</div></a>";
}

std::string HeaderText(const RpcStatusInfo& info) {
  if (info.request == nullptr) return "";
  return rpc::SecretReplacedDebugString(info.request->header(),
                                        /*single_line=*/false);
}

uint32_t InterfaceId(const RpcStatusInfo& info) {
  return info.request == nullptr ? 0 : info.request->interface_id();
}

uint32_t ProcId(const RpcStatusInfo& info) {
  return info.request == nullptr ? 0 : info.request->proc_id();
}

// One record as HTML, under its stripe lock.
std::string RenderEntry(const RpcStatusInfo& info, int64_t now,
                        int64_t realtime_offset) {
  if (info.attempts.empty()) return "";
  const RpcStatusInfo::Attempt& first = info.attempts.front();
  const RpcStatusInfo::Attempt& last = info.attempts.back();
  const int64_t end = last.end_ns == 0 ? now : last.end_ns;

  std::string html = "<div class=\"rpc_title\">";
  html += HtmlEscape(info.name == nullptr ? "" : info.name);
  html += " (" + std::to_string(InterfaceId(info)) + "/" +
          std::to_string(ProcId(info));
  if (info.streaming) html += ", streaming RPC";
  html += ") (duration: " + FormatDuration(end - first.start_ns) + ")</div>";

  html += "<div class=\"rpc_content\"><table>";
  html += "<tr><td>Header:</td><td>" +
          ToggleLink("rpc_header rpc_protobuf", HeaderText(info)) +
          "</td></tr>";
  if (!info.request_text.empty()) {
    html += "<tr><td>Request:</td><td>" +
            ToggleLink("rpc_request rpc_protobuf", info.request_text) +
            "</td></tr>";
  }
  if (info.data_size >= 0) {
    html += "<tr><td>Data Size:</td><td>" + std::to_string(info.data_size) +
            "</td></tr>";
  }
  html += "<tr><td>Attempts(" + std::to_string(info.attempts.size()) +
          "):</td><td><div class=\"rpc_attempts\">";
  for (size_t i = 0; i < info.attempts.size(); ++i) {
    const RpcStatusInfo::Attempt& attempt = info.attempts[i];
    std::string text =
        "Attempt " + std::to_string(i + 1) + ", CallId " +
        std::to_string(attempt.call_id) + ": " + attempt.target + ", " +
        FormatTimestampNanos(attempt.start_ns + realtime_offset) + "\n -> ";
    const int64_t timeout_ns = attempt.timeout_ms * 1000000;
    if (attempt.end_ns != 0) {
      text +=
          (attempt.error.empty() ? std::string("success") : attempt.error) +
          " (duration: " + FormatDuration(attempt.end_ns - attempt.start_ns) +
          ", timeout " + FormatDuration(timeout_ns) + ")\n";
    } else {
      text += "waiting for response, timeout in " +
              FormatDuration(timeout_ns - (now - attempt.start_ns));
    }
    text += "\n";
    html += ToggleLink("rpc_attempt rpc_protobuf", text) + "<br>";
  }
  html += "</div></td></tr>";
  if (!info.response_text.empty()) {
    html += std::string("<tr><td>") + (info.streaming ? "Last " : "") +
            "Response:</td><td>" +
            ToggleLink("rpc_response rpc_protobuf", info.response_text) +
            "</td></tr>";
  }
  html += "</table></div>";
  return html;
}

struct RenderedEntry {
  int64_t start_time;
  std::string html;
};

std::string JoinNewestFirst(std::vector<RenderedEntry>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const RenderedEntry& a, const RenderedEntry& b) {
                     return a.start_time > b.start_time;
                   });
  std::string html;
  for (const RenderedEntry& entry : *entries) html += entry.html;
  return html;
}

}  // namespace

PageFormat RpcStatusPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string RpcStatusPage::GenerateStatusPage(const std::string& sub_path) {
  if (sub_path == "/off") {
    SwitchOff();
  } else {
    for (const Level& level : kLevels) {
      if (level.value != kVerbosityOff && sub_path == level.sub_path) {
        SetVerbosity(level.value);
      }
    }
  }

  std::vector<RenderedEntry> in_flight;
  std::vector<RenderedEntry> with_retries;
  std::vector<RenderedEntry> without_retries;
  int64_t count = 0;
  calls_.Iterate([&](RpcStatusInfo* info, const CallIdPlusStartTime& key) {
    ++count;
    if (info->InFlight() && !info->HasRequestText()) info->FillRequest();
    info->MakeTexts();
    Clock* clock = Clock::Get();
    const int64_t now = clock->SteadyNanos();
    const int64_t realtime_offset =
        clock->RealtimeNanos() - clock->SteadyNanos();
    RenderedEntry entry{key.start_time.value(),
                        RenderEntry(*info, now, realtime_offset)};
    if (info->InFlight()) {
      in_flight.push_back(std::move(entry));
    } else if (info->HasRetriesOrError()) {
      with_retries.push_back(std::move(entry));
    } else {
      without_retries.push_back(std::move(entry));
    }
  });

  const int32_t current = verbosity();
  const std::string history = std::to_string(rpc_trace_size.Get());
  std::string html = "<div>RPCs, sorted by performance degradation (" +
                     std::to_string(count) + " RPCs):</div>";
  html += "<table>";
  for (const Level& level : kLevels) {
    html += "<tr><td>";
    if (level.value == current) {
      html += std::string("<b>") + level.label + "</b>";
    } else {
      html += std::string("<a href=\"/rpc/") + level.link + "\">" +
              level.label + "</a>";
    }
    html += std::string("</td><td><small>") + level.description +
            "</small></td></tr>";
  }
  html += "</table>";
  html += std::string(
              "<hr><a href=\"/rpc/json\">JSON</a><br><a href=\"#\" "
              "onclick=\"var protobufs = "
              "document.getElementsByClassName('rpc_protobuf');") +
          kToggleScript +
          "\"><div>Full report (show all hidden protobufs)</div></a>";
  html += "<div><h3> Stuck RPCs</h3></div>";
  html += "<div><h3>RPCs in flight</h3>" + JoinNewestFirst(&in_flight) +
          "<h3>Last " + history + " finished RPCs with retries or error</h3>" +
          JoinNewestFirst(&with_retries) + "</div>";
  html += "<div><h3>Last " + history + " finished RPCs w/o retries</h3>" +
          JoinNewestFirst(&without_retries) + "</div>";
  return html;
}

std::string RpcStatusPage::GenerateJson(const std::string& /*sub_path*/) {
  nlohmann::json page = {{"in-flight", nlohmann::json::array()},
                         {"finished-with-error", nlohmann::json::array()},
                         {"finished-success", nlohmann::json::array()}};
  calls_.Iterate([&](RpcStatusInfo* info, const CallIdPlusStartTime& /*key*/) {
    if (info->InFlight() && !info->HasRequestText()) info->FillRequest();
    info->MakeTexts();
    Clock* clock = Clock::Get();
    const int64_t realtime_offset =
        clock->RealtimeNanos() - clock->SteadyNanos();
    nlohmann::json record = {{"name", info->name == nullptr ? "" : info->name},
                             {"header", HeaderText(*info)},
                             {"interface-id", InterfaceId(*info)},
                             {"proc-id", ProcId(*info)}};
    if (!info->request_text.empty()) record["request"] = info->request_text;
    if (!info->response_text.empty()) record["response"] = info->response_text;
    nlohmann::json attempts = nlohmann::json::array();
    for (const RpcStatusInfo::Attempt& attempt : info->attempts) {
      nlohmann::json entry = {{"callid", attempt.call_id},
                              {"target", attempt.target},
                              {"start-ns", attempt.start_ns + realtime_offset}};
      if (attempt.end_ns != 0) {
        entry["end-ns"] = attempt.end_ns + realtime_offset;
      } else {
        entry["request-timeout-ns"] = attempt.timeout_ms * 1000000;
      }
      if (!attempt.error.empty()) entry["error"] = attempt.error;
      attempts.push_back(std::move(entry));
    }
    record["attempts"] = std::move(attempts);
    const char* state = info->InFlight()            ? "in-flight"
                        : info->HasRetriesOrError() ? "finished-with-error"
                                                    : "finished-success";
    page[state].push_back(std::move(record));
  });
  // Texts from services need not be UTF-8; a bad byte must not fail the
  // page.
  return page.dump(-1, ' ', /*ensure_ascii=*/false,
                   nlohmann::json::error_handler_t::replace);
}

}  // namespace varnelo
