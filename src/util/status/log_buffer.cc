// Copyright the libvarnelo authors.

#include "util/status/log_buffer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/global_constant.h"
#include "base/journal_css.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "base/system_info.h"

namespace varnelo {
namespace util {
namespace {

const GlobalConstant<int>& LogBufferSize() {
  static const NoDestructor<GlobalConstant<int>> size(
      "log-buffer-size", 1000, "Size of internal log buffer");
  return *size;
}
// Made while the library loads, so that the registry service can set the
// size before the buffer takes its first line.
[[maybe_unused]] const bool kLogBufferSizeRegisteredAtLoad =
    (LogBufferSize(), true);

// Passes every call through and counts the entries read, so that the page
// can tell a journal without entries from one that has some: the JSON forms
// answer an empty array, not an empty text, for no entries.
class EntryCountingSource : public JournalSource {
 public:
  EntryCountingSource(std::unique_ptr<JournalSource> source, int64_t* entries)
      : source_(std::move(source)), entries_(entries) {}

  int AddMatch(const std::string& match) override {
    return source_->AddMatch(match);
  }
  int SeekHead() override { return source_->SeekHead(); }
  int SeekTail() override { return source_->SeekTail(); }
  int SeekRealtimeUsec(uint64_t usec) override {
    return source_->SeekRealtimeUsec(usec);
  }
  int PreviousSkip(uint64_t skip) override {
    return source_->PreviousSkip(skip);
  }
  int Next() override { return source_->Next(); }
  int GetData(std::vector<std::string>* data) override {
    const int result = source_->GetData(data);
    if (result >= 0) ++*entries_;
    return result;
  }
  int GetRealtimeUsec(uint64_t* usec) override {
    return source_->GetRealtimeUsec(usec);
  }
  int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) override {
    return source_->GetMonotonicUsec(usec, boot_id);
  }
  int GetCursor(std::string* cursor) override {
    return source_->GetCursor(cursor);
  }

 private:
  const std::unique_ptr<JournalSource> source_;
  int64_t* const entries_;
};

// A signed decimal number at the start of `text` (leading blanks and a sign
// accepted, reading stops at the first non-digit). False without a digit or
// when the number does not fit.
bool ParseLeadingInt64(const std::string& text, int64_t* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated negatively so that the most negative number fits too.
  int64_t number = 0;
  bool any_digit = false;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (number < (kMin + digit) / 10) return false;
    number = number * 10 - digit;
    any_digit = true;
  }
  if (!any_digit) return false;
  if (!negative) {
    if (number == kMin) return false;
    number = -number;
  }
  *value = number;
  return true;
}

int64_t CapCount(int64_t count) {
  return std::clamp(count, -LogBuffer::kMaxCount, LogBuffer::kMaxCount);
}

}  // namespace

LogBuffer* LogBuffer::Get() {
  static NoDestructor<LogBuffer> buffer(LogBufferSize().Get());
  return buffer.get();
}

LogBuffer::LogBuffer(int64_t capacity, JournalOpener open_journal)
    : StatusServerPage("/log", "Logging Page"),
      capacity_(capacity < 1 ? 1 : capacity),
      open_journal_(std::move(open_journal)) {}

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

LogBuffer::JournalQuery LogBuffer::ParseQuery(const std::string& sub_path) {
  JournalQuery query;
  for (const std::string& part : SplitString(sub_path, "/")) {
    if (part == "varnelo") {
      query.product_wide = true;
    } else if (part.starts_with("since=")) {
      std::vector<std::string> pieces = SplitString(part, "=");
      int64_t since;
      if (pieces.size() == 2 && ParseLeadingInt64(pieces[1], &since)) {
        query.since_usec = since;
      }
    } else if (part == "json-full") {
      query.json_type = Journalctl::JSON_FULL;
    } else if (part == "json") {
      query.json_type = Journalctl::JSON;
    } else if (part == "debug") {
      query.max_level = 7;
    } else if (part == "warning") {
      query.max_level = 4;
    } else if (part == "error") {
      query.max_level = 3;
    } else if (part == "dmesg") {
      query.kernel = true;
    } else {
      int64_t count;
      // The count comes from the request: bounded before anything (the
      // links double it) works with it.
      if (ParseLeadingInt64(part, &count)) query.count = CapCount(count);
    }
  }
  return query;
}

std::string LogBuffer::MakeLink(const std::string& label, int json_type,
                                bool product_wide, int64_t count,
                                int max_level) {
  std::string target = "/log/" + std::to_string(count) + "/";
  if (json_type != Journalctl::NO_JSON) target += "json/";
  if (product_wide) target += "varnelo/";
  if (max_level == 7) target += "debug/";
  if (max_level == 4) target += "warning/";
  if (max_level == 3) target += "error/";
  return "<a style=\"padding: 5px;\" href=\"" + target + "\">" + label + "</a>";
}

std::string LogBuffer::Links(const JournalQuery& q) {
  std::string links;
  if (q.product_wide) {
    links += MakeLink("Service logs", q.json_type, false, q.count, q.max_level);
  } else {
    links += MakeLink("Varnelo logs", q.json_type, true, q.count, q.max_level);
  }
  links += MakeLink("More entries", q.json_type, q.product_wide,
                    CapCount(q.count * 2), q.max_level);
  if (q.max_level != 6) {
    links +=
        MakeLink("Infos and above", q.json_type, q.product_wide, q.count, 6);
  }
  if (q.max_level != 4) {
    links +=
        MakeLink("Warnings and above", q.json_type, q.product_wide, q.count, 4);
  }
  if (q.max_level != 3) {
    links +=
        MakeLink("Errors and above", q.json_type, q.product_wide, q.count, 3);
  }
  if (q.json_type == Journalctl::JSON) {
    links += MakeLink("Normal output", Journalctl::NO_JSON, q.product_wide,
                      q.count, q.max_level);
  } else {
    links += MakeLink("JSON output", Journalctl::JSON_FULL, q.product_wide,
                      q.count, q.max_level);
  }
  return links;
}

std::string LogBuffer::RenderJournal(const std::string& sub_path,
                                     bool with_links) {
  const JournalQuery query = ParseQuery(sub_path);
  std::string service_uuid;
  {
    MutexLock lock(&mu_);
    service_uuid = service_uuid_;
  }
  const int pid = query.product_wide || !service_uuid.empty() ? 0 : GetPid();
  if (query.product_wide || query.kernel) service_uuid.clear();

  int64_t entries = 0;
  JournalOpener counting_open =
      [this, &entries](std::unique_ptr<JournalSource>* source) {
        std::unique_ptr<JournalSource> opened;
        const int result = open_journal_(&opened);
        if (result < 0 || opened == nullptr)
          return result < 0 ? result : -ENOENT;
        source->reset(new EntryCountingSource(std::move(opened), &entries));
        return 0;
      };
  std::string text = Journalctl::GetLog(
      counting_open, query.count, query.product_wide,
      static_cast<Journalctl::JsonType>(query.json_type), with_links, pid,
      service_uuid, query.max_level, query.kernel, query.since_usec);
  if (entries == 0 || text.empty()) return std::string();
  return with_links ? Links(query) + text : text;
}

std::string LogBuffer::GetCss() {
  return StatusServerPage::GetCss() + JournalCss();
}

PageFormat LogBuffer::GetFormat(const std::string& sub_path) {
  if (sub_path.find("raw") == std::string::npos) return kHtml;
  return sub_path.find("json") != std::string::npos ? kJson : kText;
}

std::string LogBuffer::GenerateStatusPage(const std::string& sub_path) {
  // Journal texts arrive escaped from the reader.
  std::string journal = RenderJournal(sub_path, true);
  if (!journal.empty()) {
    return "<div class=\"journalctl\">" + journal + "</div>";
  }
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
  std::string journal = RenderJournal(sub_path, false);
  return journal.empty() ? RingAsText() : journal;
}

std::string LogBuffer::GenerateJson(const std::string& sub_path) {
  std::string journal = RenderJournal(sub_path, false);
  return journal.empty() ? RingAsText() : journal;
}

}  // namespace util
}  // namespace varnelo
