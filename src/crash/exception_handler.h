// Copyright the libvarnelo authors.
//
// Catches the fatal signals (SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS and
// SIGTRAP) on an alternate stack, writes a minidump of the crashing thread
// (minidump_writer.h) into a directory or an open file, and calls back with
// the dump's path and whether it was written. WriteMinidump does the same
// on demand, without a crash.
//
//   MinidumpDescriptor descriptor("/home/u/.varnelo/minidumps");
//   ExceptionHandler handler(descriptor, &OnDump, this, /*install=*/true);
//
// After the dump the signal goes on to the handlers that were installed
// before: the previous actions are restored and a fault re-executes into
// them, while a signal that was sent (kill, raise, abort) or a trap is
// raised again. So an application's own handler still runs, and without one
// the process ends with the signal's default action.
//
// Several handlers may be installed (a library context set up again while
// the old one still exists); the one installed last writes the dumps, and
// the signal actions are given back when the last one goes.
//
// Dump files in a directory are created with O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0600, under a random name ending in ".dmp", relative to a descriptor
// of the directory opened at construction.
//
// Thread-safety: construction and destruction from any thread; one dump is
// written at a time process-wide (a crash on a second thread waits for the
// first). The callback runs on the crashing thread inside the signal
// handler, where it may only use async-signal-safe calls; the descriptor
// tells it which case it is in.

#ifndef VARNELO_CRASH_EXCEPTION_HANDLER_H_
#define VARNELO_CRASH_EXCEPTION_HANDLER_H_

#include <limits.h>
#include <signal.h>

#include <string>

#include "crash/minidump_writer.h"

namespace varnelo {

// Where a dump goes: a directory (a new file in it) or an open descriptor
// (truncated, then written from its start).
class MinidumpDescriptor {
 public:
  explicit MinidumpDescriptor(const std::string& directory);
  explicit MinidumpDescriptor(int fd);

  bool IsFD() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& directory() const { return directory_; }
  // The file of the last dump written into the directory; "" before one
  // was written or for a descriptor.
  const char* path() const { return path_; }
  // True while the callback runs inside the crash signal handler.
  bool in_signal_handler() const { return in_signal_handler_; }

 private:
  friend class ExceptionHandler;

  std::string directory_;
  int fd_ = -1;
  char path_[PATH_MAX] = {};
  bool in_signal_handler_ = false;
};

// Called after each dump attempt; its answer is WriteMinidump's.
using MinidumpCallback = bool (*)(const MinidumpDescriptor& descriptor,
                                  void* context, bool succeeded);

class ExceptionHandler {
 public:
  static constexpr int kHandledSignals[] = {SIGSEGV, SIGABRT, SIGFPE,
                                            SIGILL,  SIGBUS,  SIGTRAP};
  // The alternate stack given to the installing thread when it has none
  // or a smaller one.
  static constexpr size_t kAlternateStackBytes = 256 * 1024;

  // `callback` may be null. With `install_handler` the signal handlers are
  // installed until destruction.
  ExceptionHandler(const MinidumpDescriptor& descriptor,
                   MinidumpCallback callback, void* callback_context,
                   bool install_handler);
  ~ExceptionHandler();

  ExceptionHandler(const ExceptionHandler&) = delete;
  ExceptionHandler& operator=(const ExceptionHandler&) = delete;

  // Writes a dump of the calling thread as it is now and calls the
  // callback; returns the callback's answer, or whether the dump was
  // written when there is no callback. Not for signal handlers.
  bool WriteMinidump();

  const MinidumpDescriptor& descriptor() const { return descriptor_; }

 private:
  static void HandleSignal(int signal, siginfo_t* info, void* ucontext);

  // Opens the next dump file in the directory, or returns -1.
  int CreateDumpFile();
  // Writes the dump of `crash` to the descriptor's target; false when it
  // could not be written completely.
  bool WriteDump(const minidump::CrashContext& crash);

  MinidumpDescriptor descriptor_;
  const MinidumpCallback callback_;
  void* const callback_context_;
  const bool installed_;
  int directory_fd_ = -1;
};

}  // namespace varnelo

#endif  // VARNELO_CRASH_EXCEPTION_HANDLER_H_
