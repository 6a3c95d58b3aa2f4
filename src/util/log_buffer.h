// Copyright the libvarnelo authors.
//
// The log ring: the most recent log lines of the process (Info and more
// severe), kept in memory and shown on the status page "/log". The page
// answers "/log/raw" as text and "/log/raw/json" as JSON with the same
// lines.
//
// Thread-safety: Log may be called from any thread; mu_ guards lines_ and is
// held only for the list operation itself, so rendering never blocks
// logging.

#ifndef VARNELO_UTIL_LOG_BUFFER_H_
#define VARNELO_UTIL_LOG_BUFFER_H_

#include <cstdint>
#include <list>
#include <string>

#include "threads/mutex.h"
#include "util/logging.h"
#include "util/status_server_page.h"

namespace varnelo {
namespace util {

class LogBuffer : public StatusServerPage, public LogHook {
 public:
  // The process-wide ring, sized by the tunable "log-buffer-size".
  static LogBuffer* Get();

  // capacity below 1 keeps one line.
  explicit LogBuffer(int64_t capacity);
  ~LogBuffer() override;

  void SetServiceUuid(const std::string& uuid) EXCLUDES(mu_);

  void Log(const std::string& line) override EXCLUDES(mu_);
  std::list<std::string> GetLines() EXCLUDES(mu_);
  std::string RingAsText();
  int64_t capacity() const { return capacity_; }

  std::string GetCss() override;
  int GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  std::string GenerateText(const std::string& sub_path) override;
  std::string GenerateJson(const std::string& sub_path) override;

 private:
  const int64_t capacity_;
  Mutex mu_;
  std::list<std::string> lines_ GUARDED_BY(mu_);
  std::string service_uuid_ GUARDED_BY(mu_);
};

}  // namespace util
}  // namespace varnelo

#endif  // VARNELO_UTIL_LOG_BUFFER_H_
