// Copyright the libvarnelo authors.

#include "base/journal.h"

#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "base/log.h"

namespace varnelo {
namespace {

using Json = nlohmann::json;

// Journal priorities are small numbers; a larger bound selects nothing
// more, so the number of matches stays bounded whatever the caller asks.
constexpr int kHighestPriorityMatch = 255;

// The trusted fields that the user-field JSON keeps.
const std::set<std::string>& KeptTrustedFields() {
  static const NoDestructor<std::set<std::string>> fields(
      std::set<std::string>{"_SOURCE_REALTIME_TIMESTAMP", "_PID", "_BOOT_ID"});
  return *fields;
}

class SystemdJournalSource : public JournalSource {
 public:
  explicit SystemdJournalSource(sd_journal* journal) : journal_(journal) {}
  ~SystemdJournalSource() override { sd_journal_close(journal_); }
  SystemdJournalSource(const SystemdJournalSource&) = delete;
  SystemdJournalSource& operator=(const SystemdJournalSource&) = delete;

  int AddMatch(const std::string& match) override {
    return sd_journal_add_match(journal_, match.data(), match.size());
  }
  int SeekHead() override { return sd_journal_seek_head(journal_); }
  int SeekTail() override { return sd_journal_seek_tail(journal_); }
  int SeekRealtimeUsec(uint64_t usec) override {
    return sd_journal_seek_realtime_usec(journal_, usec);
  }
  int PreviousSkip(uint64_t skip) override {
    return sd_journal_previous_skip(journal_, skip);
  }
  int Next() override { return sd_journal_next(journal_); }

  int GetData(std::vector<std::string>* data) override {
    data->clear();
    sd_journal_restart_data(journal_);
    const void* datum = nullptr;
    size_t length = 0;
    int result;
    while ((result = sd_journal_enumerate_available_data(journal_, &datum,
                                                         &length)) > 0) {
      data->emplace_back(static_cast<const char*>(datum), length);
    }
    return std::min(result, 0);
  }
  int GetRealtimeUsec(uint64_t* usec) override {
    return sd_journal_get_realtime_usec(journal_, usec);
  }
  int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) override {
    sd_id128_t boot;
    const int result = sd_journal_get_monotonic_usec(journal_, usec, &boot);
    if (result < 0) return result;
    char text[SD_ID128_STRING_MAX];
    *boot_id = sd_id128_to_string(boot, text);
    return result;
  }
  int GetCursor(std::string* cursor) override {
    char* text = nullptr;
    const int result = sd_journal_get_cursor(journal_, &text);
    if (result < 0) return result;
    *cursor = text;
    std::free(text);
    return result;
  }

 private:
  sd_journal* const journal_;
};

std::vector<std::string> Matches(bool own_software_only, int pid,
                                 const std::string& service_uuid,
                                 int max_priority, bool kernel_only) {
  std::vector<std::string> matches;
  if (!service_uuid.empty())
    matches.push_back("VARNELO_SERVICE_UUID=" + service_uuid);
  if (pid > 0) matches.push_back("_PID=" + std::to_string(pid));
  if (own_software_only) matches.push_back("SOFTWARE=varnelo");
  if (kernel_only) matches.push_back("_TRANSPORT=kernel");
  for (int priority = 0;
       priority <= std::min(max_priority, kHighestPriorityMatch); ++priority) {
    matches.push_back("PRIORITY=" + std::to_string(priority));
  }
  return matches;
}

// Fills `entry` with the fields of the current entry. False when the entry
// is to be left out.
bool CollectEntry(JournalSource* journal, Journalctl::JsonType json_type,
                  Json* entry) {
  std::vector<std::string> data;
  if (const int result = journal->GetData(&data); result < 0) {
    VN_LOG(kLogInfo) << "Failed to read a journal entry "
                     << ErrnoToString(-result);
    return false;
  }
  for (const std::string& datum : data) {
    const size_t equals = datum.find('=');
    if (equals == std::string::npos) {
      VN_LOG(kLogInfo) << "Failed to split a log field " << datum;
      continue;
    }
    std::string name = datum.substr(0, equals);
    if (json_type == Journalctl::JSON && name[0] == '_' &&
        !KeptTrustedFields().count(name)) {
      continue;
    }
    (*entry)[name] = datum.substr(equals + 1);
  }
  if (json_type == Journalctl::JSON) return true;

  uint64_t realtime = 0;
  uint64_t monotonic = 0;
  std::string boot_id;
  std::string cursor;
  int result = journal->GetRealtimeUsec(&realtime);
  if (result >= 0) result = journal->GetMonotonicUsec(&monotonic, &boot_id);
  if (result >= 0) result = journal->GetCursor(&cursor);
  if (result < 0) {
    VN_LOG(kLogInfo) << "Failed to get systemd internal log fields "
                     << ErrnoToString(-result);
    return false;
  }
  (*entry)["__REALTIME_TIMESTAMP"] = std::to_string(realtime);
  (*entry)["__MONOTONIC_TIMESTAMP"] = std::to_string(monotonic);
  (*entry)["__BOOT_ID"] = boot_id;
  (*entry)["__CURSOR"] = cursor;
  return true;
}

// A whole decimal number, as the journal stores numbers in text fields.
int64_t ParseDecimal(const Json& value, const char* name) {
  const std::string& text = value.get_ref<const std::string&>();
  int64_t number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() ||
      text.empty()) {
    throw std::invalid_argument(std::string(name) +
                                " is not a decimal number: " + text);
  }
  return number;
}

const char* LevelClass(int64_t level) {
  switch (level) {
    case 0:
      return "emerg";
    case 3:
      return "error";
    case 4:
      return "warning";
    case 6:
      return "info";
    default:
      return "other";
  }
}

// An optional text member; null when it is absent.
const std::string* OptionalText(const Json& entry, const char* name) {
  const auto it = entry.find(name);
  return it == entry.end() ? nullptr : &it->get_ref<const std::string&>();
}

// Appends one rendered entry to `out`; throws when the line is unusable.
void FormatEntry(const std::string& line, const std::string& json_text,
                 bool html, std::string* out) {
  const Json entry = Json::parse(json_text);
  const Json& time = entry.contains("_SOURCE_REALTIME_TIMESTAMP")
                         ? entry.at("_SOURCE_REALTIME_TIMESTAMP")
                         : entry.at("__REALTIME_TIMESTAMP");
  const int64_t usec = ParseDecimal(time, "time");
  int64_t thread = 0;
  if (entry.contains("TID")) {
    thread = ParseDecimal(entry.at("TID"), "TID");
  } else if (entry.contains("_PID")) {
    thread = ParseDecimal(entry.at("_PID"), "_PID");
  }
  const int64_t level = ParseDecimal(entry.at("PRIORITY"), "PRIORITY");
  const std::string* identifier = OptionalText(entry, "SYSLOG_IDENTIFIER");
  const std::string* version = OptionalText(entry, "VARNELO_SHORT_VERSION");

  auto escaped = [html](const std::string& text) {
    return html ? HtmlEscape(text) : text;
  };
  if (html) *out += "<div class=\"logmessage\"><div class=\"metadata\"><pre>";
  *out += escaped(FormatLogPrefix(
      static_cast<long>(usec / 1000000), static_cast<long>(usec % 1000000),
      static_cast<unsigned>(thread),
      version != nullptr ? version->c_str() : nullptr,
      identifier != nullptr ? identifier->c_str() : nullptr,
      static_cast<int>(level)));
  if (html) {
    *out += "</pre><div class=\"fullmessage\"><pre>";
    for (const auto& [name, value] : entry.items()) {
      if (name == "MESSAGE" || name == "__CURSOR") continue;
      const std::string text =
          value.is_string() ? value.get<std::string>() : value.dump();
      *out += HtmlEscape(name) + ": " + HtmlEscape(text) + "\n";
    }
    *out += "</pre></div></div><pre class=\"";
    *out += LevelClass(level);
    *out += "\">";
  }
  const Json& message = entry.at("MESSAGE");
  if (message.is_string()) {
    *out += escaped(message.get<std::string>());
  } else {
    *out += escaped("JOURNALD MESSAGE IS NOT A STRING: " +
                    std::string(message.type_name()) + ", from " + line);
  }
  if (html) *out += "</pre></div>";
  *out += '\n';
}

}  // namespace

int OpenLocalJournal(std::unique_ptr<JournalSource>* source) {
  sd_journal* journal = nullptr;
  const int result = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
  if (result < 0) return result;
  source->reset(new SystemdJournalSource(journal));
  return 0;
}

std::string Journalctl::GetLog(int64_t max_entries, bool own_software_only,
                               JsonType json_type, bool html, int pid,
                               const std::string& service_uuid,
                               int max_priority, bool kernel_only,
                               int64_t since_usec) {
  return GetLog(OpenLocalJournal, max_entries, own_software_only, json_type,
                html, pid, service_uuid, max_priority, kernel_only, since_usec);
}

std::string Journalctl::GetLog(const JournalOpener& open, int64_t max_entries,
                               bool own_software_only, JsonType json_type,
                               bool html, int pid,
                               const std::string& service_uuid,
                               int max_priority, bool kernel_only,
                               int64_t since_usec) {
  std::unique_ptr<JournalSource> journal;
  if (const int result = open(&journal); result < 0 || journal == nullptr) {
    VN_LOG(kLogWarning) << "Failed to open journal " << ErrnoToString(-result);
    return std::string();
  }
  for (const std::string& match : Matches(own_software_only, pid, service_uuid,
                                          max_priority, kernel_only)) {
    if (const int result = journal->AddMatch(match); result < 0) {
      VN_LOG(kLogInfo) << "Failed to add matches for journal "
                       << ErrnoToString(-result);
      return std::string();
    }
  }

  const int64_t limit =
      max_entries > 0 ? std::min(max_entries, kMaxEntries) : kMaxEntries;
  // After stepping back from the tail the journal stands on the first entry
  // to take; after a seek it stands between entries.
  bool on_entry = false;
  int result;
  if (since_usec > 0) {
    result = journal->SeekRealtimeUsec(static_cast<uint64_t>(since_usec));
  } else if (max_entries >= 1) {
    result = journal->SeekTail();
    if (result >= 0) {
      result = journal->PreviousSkip(static_cast<uint64_t>(limit));
      on_entry = result > 0;
    }
  } else {
    result = journal->SeekHead();
  }
  if (result < 0) {
    VN_LOG(kLogError) << "Failed to seek journal " << ErrnoToString(-result);
    return std::string();
  }

  const bool as_json = json_type != NO_JSON;
  std::string text = as_json ? "[\n" : "";
  bool first = true;
  for (int64_t taken = 0; taken < limit && text.size() < kMaxResultBytes;
       ++taken) {
    if (!on_entry && journal->Next() <= 0) break;
    on_entry = false;
    Json entry = Json::object();
    if (!CollectEntry(journal.get(), json_type, &entry)) continue;
    if (!first) text += as_json ? ",\n" : "\n";
    first = false;
    // Journal fields are bytes; text that is not UTF-8 is shown, not refused.
    text += entry.dump(as_json ? 2 : -1, ' ', false,
                       Json::error_handler_t::replace);
  }
  if (!as_json) return FormatEntries(text, html);
  text += "\n]";
  return html ? "<pre>" + HtmlEscape(text) + "</pre>" : text;
}

std::string Journalctl::FormatEntries(const std::string& text, bool html) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::string json_text =
        line.back() == ',' ? line.substr(0, line.size() - 1) : line;
    try {
      FormatEntry(line, json_text, html, &out);
    } catch (const std::exception& e) {
      VN_LOG(kLogInfo) << "Failed to parse journalctl log entry: " << e.what()
                       << "\n"
                       << line;
    }
  }
  return out;
}

}  // namespace varnelo
