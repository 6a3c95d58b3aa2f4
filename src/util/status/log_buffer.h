// Copyright the libvarnelo authors.
//
// The log ring: the most recent log lines of the process (Info and more
// severe), kept in memory, and the status page "/log". The page prefers the
// systemd journal: it shows this process's journal entries, selected by
// words of the sub-path, and falls back to the ring when the journal yields
// no entry (no journal running, or nothing logged there).
//
// Sub-path words (later words override earlier ones): a number (how many
// entries, capped at kMaxCount), "varnelo" (every process of the product),
// "json" / "json-full", "debug" / "warning" / "error" (most verbose level
// shown; Info otherwise), "dmesg" (kernel messages), "since=<usec>"
// (entries from that wall-clock time on). "raw" answers text, or JSON with
// "json", instead of HTML.
//
// Thread-safety: Log may be called from any thread; mu_ guards lines_ and
// service_uuid_ and is held only for the list operation itself, so
// rendering never blocks logging. The page operations run on any thread.

#ifndef VARNELO_UTIL_STATUS_LOG_BUFFER_H_
#define VARNELO_UTIL_STATUS_LOG_BUFFER_H_

#include <cstdint>
#include <list>
#include <string>

#include "base/journal.h"
#include "threads/mutex.h"
#include "util/logging/logging.h"
#include "base/status_server_page.h"

namespace varnelo {
namespace util {

class LogBuffer : public StatusServerPage, public LogHook {
 public:
  // Entry counts asked for by a sub-path are cut to this magnitude; the
  // journal reader reads no more per request anyway.
  static constexpr int64_t kMaxCount = Journalctl::kMaxEntries;

  // The request settings a sub-path selects.
  struct JournalQuery {
    int64_t count = 100;
    bool product_wide = false;
    int json_type = Journalctl::NO_JSON;
    int max_level = 6;  // Info
    bool kernel = false;
    int64_t since_usec = 0;
  };

  // The process-wide ring, sized by the tunable "log-buffer-size", reading
  // the local journal.
  static LogBuffer* Get();

  // A capacity below 1 keeps one line. `open_journal` yields the journal
  // that the page reads.
  explicit LogBuffer(int64_t capacity,
                     JournalOpener open_journal = OpenLocalJournal);
  ~LogBuffer() override;

  void SetServiceUuid(const std::string& uuid) EXCLUDES(mu_);

  void Log(const std::string& line) override EXCLUDES(mu_);
  std::list<std::string> GetLines() EXCLUDES(mu_);
  // Every line of the ring followed by a newline.
  std::string RingAsText();
  int64_t capacity() const { return capacity_; }

  // The settings of a sub-path; unknown words and malformed numbers are
  // ignored.
  static JournalQuery ParseQuery(const std::string& sub_path);
  // The journal's entries for the sub-path, preceded by navigation links
  // when `with_links`; empty when the journal yields no entry.
  std::string RenderJournal(const std::string& sub_path, bool with_links)
      EXCLUDES(mu_);
  // One navigation link to "/log/..." with these settings.
  static std::string MakeLink(const std::string& label, int json_type,
                              bool product_wide, int64_t count, int max_level);

  std::string GetCss() override;
  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateText(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;

 private:
  std::string Links(const JournalQuery& query);

  const int64_t capacity_;
  const JournalOpener open_journal_;
  Mutex mu_;
  std::list<std::string> lines_ GUARDED_BY(mu_);
  std::string service_uuid_ GUARDED_BY(mu_);
};

}  // namespace util
}  // namespace varnelo

#endif  // VARNELO_UTIL_STATUS_LOG_BUFFER_H_
