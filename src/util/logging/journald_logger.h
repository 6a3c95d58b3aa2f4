// Copyright the libvarnelo authors.
//
// Sends lines of level Info and more severe to the systemd journal as
// structured entries: MESSAGE, PRIORITY, VARNELO_CATEGORY (the directory
// of the source file), the service fields, versions and TID.

#ifndef VARNELO_UTIL_LOGGING_JOURNALD_LOGGER_H_
#define VARNELO_UTIL_LOGGING_JOURNALD_LOGGER_H_

#include <memory>
#include <string>
#include <vector>

#include "util/logging/logger.h"

namespace varnelo {

// A journal connection that takes one entry as a list of "NAME=value"
// fields. Send results are ignored by the logger.
// Thread-safety: Send may be called from any thread.
class JournalWriter {
 public:
  virtual ~JournalWriter() = default;
  virtual void Send(const std::vector<std::string>& fields) = 0;
};

// The system journal (sd_journal_sendv).
std::unique_ptr<JournalWriter> NewSystemJournalWriter();

// Thread-safety: no mutable state of its own; the writer must be safe to
// call from any thread.
class JournaldLogger : public Logger {
 public:
  JournaldLogger(const std::string& service_type,
                 const std::string& service_uuid,
                 const std::string& mount_point,
                 std::unique_ptr<JournalWriter> writer);

  void Log(int level, const char* file, const char* function, int line,
           const std::string& prefix, const std::string& message,
           const std::string& extra) override;
  void Flush(FlushReason) override {}

  // "util" for "cpp/src/util/logging"; "unknown" without two levels.
  static std::string CategoryOf(const char* file);

 private:
  const std::string uuid_field_;
  const std::string mountpoint_field_;
  const std::string type_field_;
  const std::string identifier_field_;
  const std::unique_ptr<JournalWriter> writer_;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_LOGGING_JOURNALD_LOGGER_H_
