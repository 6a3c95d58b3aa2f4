// Copyright the libvarnelo authors.
//
// Writes a minidump of the calling process: header, stream directory,
// system information, a thread list of every thread of the process (each
// with a bounded slice of its stack), the memory list of those slices, the
// module list from /proc/self/maps with each module's build id (a CodeView
// record), the process id and, for a crash, the exception record.
//
// Everything here is async-signal-safe: it runs inside the crash signal
// handler, on an alternate stack, while the rest of the process may hold
// any lock. So it allocates nothing and takes no lock: it uses system calls
// (open, read, write, lseek, close), the string functions that the
// standard counts as signal-safe, and static buffers. The buffers make the
// writer single-user: the caller (the exception handler) lets one dump be
// written at a time.
//
// The thread whose context is given comes first, with all its registers.
// The others' registers can only be read by stopping them from outside
// the process; the kernel keeps the stack and instruction pointers of a
// thread that waits in it (/proc/self/task/TID/syscall), and these the
// dump gives, with the stack slice above the stack pointer. A thread that
// runs meanwhile is listed without registers or stack.

#ifndef VARNELO_CRASH_MINIDUMP_WRITER_H_
#define VARNELO_CRASH_MINIDUMP_WRITER_H_

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

namespace varnelo::minidump {

// The bytes of the thread's stack that a dump keeps, from the stack
// pointer upwards (plus the red zone below it).
constexpr size_t kMaxStackBytes = 32 * 1024;
// A process with more mappings of files, or longer paths, loses the rest
// of its module list, not the dump.
constexpr int kMaxModules = 1024;
// A process with more threads loses the rest of its thread list.
constexpr int kMaxThreads = 512;
constexpr size_t kModuleNamePoolBytes = 256 * 1024;

struct CrashContext {
  // The thread whose context this is.
  pid_t tid = 0;
  // A fatal signal: its number and information. Zero for a dump on demand,
  // which gets no exception record.
  int signal = 0;
  siginfo_t siginfo{};
  ucontext_t context{};
  // Where context's floating-point registers lived: the kernel's signal
  // frame or the getcontext area. Copied, as the pointer inside `context`
  // may point into the original structure.
  bool has_float_state = false;
  uint8_t float_state[512]{};
};

// Copies a signal handler's arguments into `out` (async-signal-safe).
void FillCrashContextFromSignal(int signal, const siginfo_t* info,
                                const void* ucontext, CrashContext* out);

// Writes the dump into `fd`, starting at offset 0. Returns false when a
// write failed; the file then holds a partial dump.
bool WriteMinidump(int fd, const CrashContext& crash);

// Called once outside any signal handler, before the first crash can
// happen: keeps what needs calls that are not signal-safe (uname, the
// number of processors).
void PrepareMinidumpWriter();

// A module of the list that the last WriteMinidump read, for the crash
// handler's text of the stack: the module holding `address`, its start
// address and its path. False when no module holds it.
bool FindModuleOfLastDump(uintptr_t address, uintptr_t* base,
                          const char** path);
// The instruction pointer of the thread in the last dump: for a crash,
// the faulting instruction itself, which a listing of the stack must not
// take for a return address.
uintptr_t InstructionPointerOfLastDump();

}  // namespace varnelo::minidump

#endif  // VARNELO_CRASH_MINIDUMP_WRITER_H_
