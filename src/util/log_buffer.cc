// Copyright the libvarnelo authors.

#include "util/log_buffer.h"

#include "base/global_constant.h"
#include "base/journal_css.h"
#include "base/string_utils.h"

namespace varnelo {
namespace util {
namespace {

GlobalConstant<int> log_buffer_size("log-buffer-size", 1000,
                                    "Size of internal log buffer");

}  // namespace

LogBuffer* LogBuffer::Get() {
  static LogBuffer* const buffer = new LogBuffer(log_buffer_size.Get());
  return buffer;
}

LogBuffer::LogBuffer(int64_t capacity)
    : StatusServerPage("/log", "Logging Page"),
      capacity_(capacity < 1 ? 1 : capacity) {}

LogBuffer::~LogBuffer() = default;

void LogBuffer::SetServiceUuid(const std::string& uuid) {
  MutexLock lock(&mu_);
  service_uuid_ = uuid;
}

void LogBuffer::Log(const std::string& line) {
  MutexLock lock(&mu_);
  while (static_cast<int64_t>(lines_.size()) >= capacity_) lines_.pop_front();
  lines_.push_back(line);
}

std::list<std::string> LogBuffer::GetLines() {
  MutexLock lock(&mu_);
  return lines_;
}

std::string LogBuffer::RingAsText() {
  std::string text;
  for (const std::string& line : GetLines()) text += line + "\n";
  return text;
}

std::string LogBuffer::GetCss() {
  return StatusServerPage::GetCss() + JournalCss();
}

int LogBuffer::GetFormat(const std::string& sub_path) {
  if (sub_path.find("raw") == std::string::npos) return kHtml;
  return sub_path.find("json") != std::string::npos ? kJson : kText;
}

std::string LogBuffer::GenerateStatusPage(const std::string& sub_path) {
  // No journal reader in this build: the ring is what the page shows.
  std::list<std::string> lines = GetLines();
  std::string html = "Showing the last " + std::to_string(capacity_) +
                     " entries from the client log.<br>";
  if (lines.empty()) return html + "<br><b>No errors.</b>\n";
  html += "<pre style=\"font-size: 10pt\">";
  // Log lines carry outside text (paths, names, peer messages).
  for (const std::string& line : lines) html += HtmlEscape(line) + "\n";
  html += "</pre>";
  return html;
}

std::string LogBuffer::GenerateText(const std::string& sub_path) {
  return RingAsText();
}

std::string LogBuffer::GenerateJson(const std::string& sub_path) {
  return RingAsText();
}

}  // namespace util
}  // namespace varnelo
