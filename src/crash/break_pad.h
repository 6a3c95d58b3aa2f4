// Copyright the libvarnelo authors.
//
// The crash handler of a library context. It turns the death of the
// hosting process into a minidump in the dump directory (by default
// $HOME/.varnelo/minidumps) with the library's crash information appended
// behind the binary dump data, writes such dumps on demand, and offers
// HandleUncaughtExceptionsAndMaybeExit, through which every catch-all site
// reports an exception nobody could handle before the process ends.
//
// The crash information is a block of text sections, each between marker
// lines:
//
//   =============== VARNELO_SPECIFIC_SECTION ===============
//   =============== VARNELO_SECTION: basic_information.json ===============
//   {"version": "3.0.0","version-long": ...}
//   =============== VARNELO_SECTION_END ===============
//   ... one section per status page, the stack of the writing thread ...
//
// A dump written on demand gets the whole block. A dump written from the
// crash signal handler gets what can be written there without allocating
// or locking: the basic information (kept current in a buffer built before
// the crash by the setters) and the crashing thread's stack. The status
// page sections are left out of crash dumps, as they are when no status
// server is attached: rendering a page allocates and takes locks that the
// crashed thread may hold.
//
// Dump files are made with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600,
// under random names, in a directory that the process's user owns; the
// handler is not installed for a directory owned by someone else.
//
// Thread-safety: the setters may be called from any thread at any time;
// CreateDump and WriteCrashInfo from any thread. The dump callback runs on
// the crashing thread or on the thread that asked for the dump.

#ifndef VARNELO_CRASH_BREAK_PAD_H_
#define VARNELO_CRASH_BREAK_PAD_H_

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "crash/exception_handler.h"
#include "crash/minidump_upload.h"
#include "threads/mutex.h"

namespace varnelo {

class StatusServer;
class SignalSafeWriter;

class BreakPad {
 public:
  // `dump_directory` is the option "minidump-path" (empty: the default
  // directory). `callback`, when set, runs after the crash information was
  // appended to a dump; for a crash it runs inside the signal handler and
  // must be async-signal-safe.
  BreakPad(const std::string& dump_directory, bool upload_enabled,
           bool catch_signals, std::function<void()> callback);
  ~BreakPad();

  BreakPad(const BreakPad&) = delete;
  BreakPad& operator=(const BreakPad&) = delete;

  // False (with an Info line) when VARNELO_DISABLE_BREAKPAD is set, to any
  // value, or the build is not an official release.
  static bool IsEnabled();

  // Writes a dump of the running process into `fd` when it is above 0
  // (truncating the file), else into a new file in `directory`; one of the
  // two must be given (an internal check).
  void CreateDump(const std::string& directory, int fd);

  // The callback of the exception handler; `context` is the BreakPad, or
  // null for a dump without crash information.
  static bool DumpCallback(const MinidumpDescriptor& descriptor, void* context,
                           bool succeeded);

  // Writes a dump through the current crash handler into `directory`, or,
  // when it is empty, into a new file in the temporary directory, and
  // tells the user where (Error line).
  static void WriteMinidump(const std::string& directory);

  // The crash handler constructed last and not yet destroyed, or null.
  static BreakPad* Current();

  // The whole crash information block.
  void WriteCrashInfo(std::ostream& out);
  // The section "basic_information.json".
  void WriteBasicInformation(std::ostream& out);
  // The section of one status page; nothing without a status server.
  void WriteStatusPageSection(const std::string& name, const std::string& path,
                              std::ostream& out);

  void SetStatusServer(StatusServer* status_server);
  void SetHostname(std::string hostname);
  void SetClientUuid(std::string client_uuid);
  void SetMountPoint(std::string mount_point);
  void SetClusterUuid(std::string cluster_uuid);
  // Switches the upload of old dumps on or off.
  void SetUploadEnabled(bool enabled);

  // The directory as configured ("minidump-path", possibly empty), which
  // the upload starts from.
  const std::string& configured_dump_directory() const {
    return configured_dump_directory_;
  }
  // The directory dumps go to (the default when none was configured).
  const std::string& dump_directory() const { return dump_directory_; }
  // Whether the signal handlers are installed.
  bool catches_signals() const { return exception_handler_ != nullptr; }
  const MinidumpUpload& minidump_upload() const { return minidump_upload_; }

 private:
  // The basic information around its one value that changes at the crash,
  // the date; rebuilt by every setter.
  struct SignalSafeInfo {
    std::string before_date;
    std::string after_date;
  };

  // The JSON line of the basic information with `crash_date_ms` as date.
  std::string BasicInformationJson(const std::string& crash_date_ms);
  void RefreshSignalSafeInfo();
  // The block as far as it can be written inside the signal handler.
  void WriteCrashInfoSignalSafe(SignalSafeWriter* out);

  const std::string configured_dump_directory_;
  std::string dump_directory_;
  std::unique_ptr<ExceptionHandler> exception_handler_;
  const std::function<void()> callback_;
  std::atomic<StatusServer*> status_server_{nullptr};
  // Destroyed before the exception handler: its timer and a running
  // upload stop first.
  MinidumpUpload minidump_upload_;

  Mutex info_mutex_;
  std::string hostname_ GUARDED_BY(info_mutex_);
  std::string client_uuid_ GUARDED_BY(info_mutex_);
  std::string cluster_uuid_ GUARDED_BY(info_mutex_);
  std::string mount_point_ GUARDED_BY(info_mutex_);
  const std::string os_name_;
  // Every version stays alive until destruction: the signal handler may
  // be reading an older one while a setter publishes a newer one.
  std::vector<std::unique_ptr<SignalSafeInfo>> signal_safe_infos_
      GUARDED_BY(info_mutex_);
  std::atomic<const SignalSafeInfo*> signal_safe_info_{nullptr};
};

// Every double quote preceded by a backslash; nothing else changes.
std::string EscapeQuotes(const std::string& text);

// Reports the current exception (if any) and the current stack to standard
// error and the log at `level`. At kLogEmergency, what every caller
// passes, the logging layer then aborts the process, which the crash
// handler turns into a dump. An allocation failure or a resource shortage
// (ENOMEM, EAGAIN) ends the process at once with status 1 and one Error
// line instead. Works without a crash handler.
void HandleUncaughtExceptionsAndMaybeExit(int level);

}  // namespace varnelo

#endif  // VARNELO_CRASH_BREAK_PAD_H_
