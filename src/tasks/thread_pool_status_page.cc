// Copyright the libvarnelo authors.

#include "tasks/thread_pool_status_page.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "tasks/thread_pool_executor.h"

namespace varnelo {
ThreadPoolStatusPage* ThreadPoolStatusPage::Get() {
  // Never freed: the pools it lists live until the process ends too.
  static NoDestructor<ThreadPoolStatusPage> page;
  return page.get();
}

ThreadPoolStatusPage::ThreadPoolStatusPage()
    : StatusServerPage("/threadpools", "Thread pools") {}

PageFormat ThreadPoolStatusPage::GetFormat(const std::string& sub_path) {
  return sub_path == "/json" ? kJson : kHtml;
}

std::string ThreadPoolStatusPage::GenerateStatusPage(
    const std::string& sub_path) {
  std::string html =
      "<table class=\"mainTable\">\n<tr class=\"mainTable\" "
      "style=\"font-weight: bold\"><td>Pool</td><td>Threads</td>"
      "<td>Running tasks</td><td>Queued tasks</td></tr>\n";
  for (const ThreadPoolExecutor::Status& pool : GetThreadPoolStatuses()) {
    // Pool names are made from outside text too (channel factory and
    // asynchronous-I/O context names).
    html += "<tr class=\"mainTable\">" + HtmlCell(HtmlEscape(pool.name)) +
            HtmlCell(std::to_string(pool.thread_count)) +
            HtmlCell(std::to_string(pool.running)) +
            HtmlCell(std::to_string(pool.queued)) + "</tr>\n";
  }
  html += "</table>";
  return html;
}

std::string ThreadPoolStatusPage::GenerateJson(const std::string& sub_path) {
  nlohmann::json pools = nlohmann::json::array();
  for (const ThreadPoolExecutor::Status& pool : GetThreadPoolStatuses()) {
    pools.push_back({{"name", pool.name},
                     {"threads", pool.thread_count},
                     {"running_tasks", pool.running},
                     {"queued_tasks", pool.queued}});
  }
  nlohmann::json doc = {{"thread_pools", std::move(pools)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace varnelo
