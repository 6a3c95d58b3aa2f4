// Copyright the libvarnelo authors.

#include "tasks/timer_status_page.h"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "tasks/registered_timer.h"
#include "tasks/timer_wheel_executor.h"

namespace varnelo {
namespace {

struct TimerRow {
  std::string name;
  int64_t due_in_ms;
};

// The scheduled timers of the process-wide wheel, soonest first.
std::vector<TimerRow> ScheduledTimers() {
  std::vector<TimerRow> rows;
  auto* wheel = dynamic_cast<TimerWheelExecutor*>(GetDefaultTimer());
  if (wheel == nullptr) return rows;
  std::vector<TimerWheelExecutor::TimerStatus> timers =
      wheel->ListScheduledTimers();
  // The wheel lists its timers in due order; one reading of the clock
  // keeps the rows in that order.
  const int64_t now = MonotonicMillis();
  for (const TimerWheelExecutor::TimerStatus& timer : timers) {
    rows.push_back({timer.name, timer.due_ms - now});
  }
  return rows;
}

}  // namespace

TimerStatusPage* TimerStatusPage::Get() {
  // Never freed: the wheel it lists lives until the process ends too.
  static NoDestructor<TimerStatusPage> page;
  return page.get();
}

TimerStatusPage::TimerStatusPage() : StatusServerPage("/timers", "Timers") {}

PageFormat TimerStatusPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string TimerStatusPage::GenerateStatusPage(const std::string& sub_path) {
  std::string html =
      "<table class=\"mainTable\">\n<tr class=\"mainTable\" "
      "style=\"font-weight: bold\"><td>Timer</td><td>Due in (ms)</td></tr>\n";
  for (const TimerRow& timer : ScheduledTimers()) {
    html += "<tr class=\"mainTable\">" + HtmlCell(HtmlEscape(timer.name)) +
            HtmlCell(std::to_string(timer.due_in_ms)) + "</tr>\n";
  }
  html += "</table>";
  return html;
}

std::string TimerStatusPage::GenerateJson(const std::string& sub_path) {
  nlohmann::json timers = nlohmann::json::array();
  for (const TimerRow& timer : ScheduledTimers()) {
    timers.push_back({{"name", timer.name}, {"due_in_ms", timer.due_in_ms}});
  }
  nlohmann::json doc = {{"timers", std::move(timers)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varnelo
