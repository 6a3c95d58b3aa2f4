// Copyright the libvarnelo authors.
//
// "/client-minidump.dmp": writes a minidump of the running client, with
// its crash information, into a new file in the temporary directory and
// names the file. At most one dump a minute; each new dump replaces the
// page's previous file.
//
// The file name is "mount.varnelo.", the page's name, "." and a random
// number, ending in ".dmp", made with O_CREAT | O_EXCL | O_NOFOLLOW and
// mode 0600: the temporary directory is shared with every other user, who
// must not be able to guess the name and plant a link under it.
//
// The dump goes through the current crash handler (BreakPad::Current), so
// the page stays usable when the library context is set up again.
//
// Thread-safety: requests may come from any thread; they are serialised by
// the page's mutex.

#ifndef VARNELO_CRASH_BREAK_PAD_STATUS_PAGE_H_
#define VARNELO_CRASH_BREAK_PAD_STATUS_PAGE_H_

#include <cstdint>
#include <string>

#include "base/status_server_page.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class BreakPad;

class BreakPadStatusPage : public StatusServerPage {
 public:
  static constexpr int64_t kMinimumIntervalSeconds = 60;

  BreakPadStatusPage(const std::string& name, BreakPad* crash_handler);
  ~BreakPadStatusPage() override;

  // The process-wide page, made by the first call with its arguments;
  // later calls ignore theirs.
  static BreakPadStatusPage* Get(const std::string& name,
                                 BreakPad* crash_handler);

  PageFormat GetFormat(const std::string& sub_path) override;
  std::string GenerateStatusPage(const std::string& sub_path) override;
  // The dump itself, without the interval check.
  std::string GenerateBinary(const std::string& sub_path) override;
  bool IsListedInJson() override;

  // The file of the last dump; empty before the first.
  std::string last_dump_path();

 private:
  // Writes a new dump file; the error text in *error when that failed.
  bool WriteDumpUnmutexed(std::string* error) REQUIRES(mutex_);

  const std::string name_;
  Mutex mutex_;
  std::string dump_path_ GUARDED_BY(mutex_);
  int64_t last_dump_seconds_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CRASH_BREAK_PAD_STATUS_PAGE_H_
