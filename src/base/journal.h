// Copyright the libvarnelo authors.
//
// Reads log entries back from the systemd journal for the log page, as
// JSON or as lines shaped like the library's own log lines (optionally as
// HTML, with every text from the journal escaped).
//
// The journal is reached through JournalSource, whose only production
// implementation uses libsystemd's sd-journal; tests feed entries through
// an in-memory source instead.
//
// Thread-safety: every call opens its own source; calls from several
// threads are independent. A JournalSource is used by one thread.

#ifndef VARNELO_BASE_JOURNAL_H_
#define VARNELO_BASE_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnelo {

// A cursor over the entries of a journal, with the semantics of sd-journal:
// seeking puts the cursor between entries, Next and Previous move onto
// entries. Every int result is 0 (or a count) on success and a negated
// error number on failure.
class JournalSource {
 public:
  virtual ~JournalSource() = default;

  // "FIELD=value". Matches of one field select any of their values;
  // matches of different fields must all hold.
  virtual int AddMatch(const std::string& match) = 0;
  virtual int SeekHead() = 0;
  virtual int SeekTail() = 0;
  virtual int SeekRealtimeUsec(uint64_t usec) = 0;
  // Moves back up to `skip` entries; returns the number moved.
  virtual int PreviousSkip(uint64_t skip) = 0;
  // Moves onto the next entry; returns 1, or 0 at the end.
  virtual int Next() = 0;

  // Every datum ("NAME=value") of the current entry.
  virtual int GetData(std::vector<std::string>* data) = 0;
  virtual int GetRealtimeUsec(uint64_t* usec) = 0;
  // The monotonic time and the boot it counts from, as 32 lower-case
  // hexadecimal digits.
  virtual int GetMonotonicUsec(uint64_t* usec, std::string* boot_id) = 0;
  virtual int GetCursor(std::string* cursor) = 0;
};

// Opens a source; returns 0 or a negated error number.
using JournalOpener = std::function<int(std::unique_ptr<JournalSource>*)>;

// The journal of the local machine through libsystemd.
int OpenLocalJournal(std::unique_ptr<JournalSource>* source);

class Journalctl {
 public:
  enum JsonType {
    NO_JSON = 0,    // rendered log lines
    JSON = 1,       // an array of entries with the user fields only
    JSON_FULL = 2,  // an array of entries with every field and bookkeeping
  };

  // At most this many entries are read per call, also when `max_entries`
  // asks for more or for all (0).
  static constexpr int64_t kMaxEntries = 10000;
  // Reading stops once the result has grown beyond this size.
  static constexpr size_t kMaxResultBytes = 32 * 1024 * 1024;

  // The newest `max_entries` matching entries, oldest first (every entry
  // from `since_usec` on when it is positive; from the beginning when
  // `max_entries` is 0). Selection: own software only, the process `pid`
  // (when > 0), `service_uuid` (when not empty), kernel messages only, and
  // priorities 0 to `max_priority` (-1: any). Empty when the journal cannot
  // be opened, filtered or positioned.
  static std::string GetLog(int64_t max_entries, bool own_software_only,
                            JsonType json_type, bool html, int pid,
                            const std::string& service_uuid, int max_priority,
                            bool kernel_only, int64_t since_usec);
  // The same on the journal that `open` yields.
  static std::string GetLog(const JournalOpener& open, int64_t max_entries,
                            bool own_software_only, JsonType json_type,
                            bool html, int pid, const std::string& service_uuid,
                            int max_priority, bool kernel_only,
                            int64_t since_usec);

  // Renders text of one compact JSON entry per line (a trailing "," is
  // ignored) as log lines; with `html` as marked-up, escaped blocks.
  static std::string FormatEntries(const std::string& text, bool html);
};

}  // namespace varnelo

#endif  // VARNELO_BASE_JOURNAL_H_
