// Copyright the libvarnelo authors.

#include "crash/exception_handler.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/no_destructor.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

constexpr int kSignalCount =
    sizeof(ExceptionHandler::kHandledSignals) / sizeof(int);
constexpr int kMaxInstalledHandlers = 8;
// How long a crash on a second thread waits for the dump of the first
// before it goes on to the previous handlers.
constexpr int kWaitForOtherDumpMillis = 30000;
constexpr int kCreateAttempts = 8;

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void SleepMillis(long millis) {
  struct timespec delay = {millis / 1000, (millis % 1000) * 1000000};
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// The thread that is writing a dump, 0 when none: dumps share the
// writer's static buffers, and a crash on one thread must not race the
// dump of another.
std::atomic<pid_t> g_dumping_tid{0};

// The installed handlers, most recent last, read by the signal handler
// without a lock. Installing and removing is serialised by InstallMutex.
std::atomic<ExceptionHandler*> g_handlers[kMaxInstalledHandlers];
std::atomic<int> g_handler_count{0};
struct sigaction g_previous_actions[kSignalCount];

Mutex& InstallMutex() {
  static NoDestructor<Mutex> mutex;
  return *mutex;
}

ExceptionHandler* TopHandler() {
  const int count = g_handler_count.load(std::memory_order_acquire);
  return count > 0 ? g_handlers[count - 1].load(std::memory_order_acquire)
                   : nullptr;
}

// Gives every handled signal back to the action it had before we came.
// An ignored fault would re-execute forever, so it gets the default.
void RestorePreviousActions() {
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction action = g_previous_actions[i];
    if (action.sa_handler == SIG_IGN) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
    }
    ::sigaction(ExceptionHandler::kHandledSignals[i], &action, nullptr);
  }
}

// Returning from a fault re-executes the faulting instruction, which then
// reaches the restored action with the kernel's own information. A signal
// that was sent, and a trap (the instruction pointer is already past it),
// do not come back by themselves: they are sent again, to be delivered
// once this handler returns.
void PassOnSignal(int signal, const siginfo_t* info, pid_t tid) {
  if (info == nullptr || info->si_code <= 0 || signal == SIGTRAP) {
    ::syscall(SYS_tgkill, ::getpid(), tid, signal);
  }
}

// One alternate stack for the process, made once and never freed: a
// thread may still be running on it.
void EnsureAlternateStack() {
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 &&
      (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= ExceptionHandler::kAlternateStackBytes) {
    return;
  }
  static void* memory = nullptr;
  if (memory == nullptr) {
    void* mapped =
        ::mmap(nullptr, ExceptionHandler::kAlternateStackBytes,
               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    memory = mapped;
  }
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = ExceptionHandler::kAlternateStackBytes;
  ::sigaltstack(&stack, nullptr);
}

// Hex digits of random bytes, for file names nobody can guess.
void RandomName(char* out /* 36 + 5 bytes */) {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof(bytes))) {
    // Early in boot the pool may not be ready; the name must still not
    // collide, the exclusive create makes it safe.
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^
                   (static_cast<uint64_t>(now.tv_sec) << 30) ^
                   (static_cast<uint64_t>(CurrentTid()) << 48);
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  static const char kHex[] = "0123456789abcdef";
  size_t used = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[used++] = '-';
    out[used++] = kHex[bytes[i] >> 4];
    out[used++] = kHex[bytes[i] & 0xf];
  }
  std::memcpy(out + used, ".dmp", 5);
}

// Takes the process-wide dump slot for this thread; false when a crash in
// the middle of this thread's own dump is what brought it here again.
bool AcquireDumpSlot(pid_t tid) {
  for (long waited = 0;; waited += 10) {
    pid_t expected = 0;
    if (g_dumping_tid.compare_exchange_strong(expected, tid)) return true;
    if (expected == tid || waited >= kWaitForOtherDumpMillis) return false;
    SleepMillis(10);
  }
}

void ReleaseDumpSlot() { g_dumping_tid.store(0); }

}  // namespace

MinidumpDescriptor::MinidumpDescriptor(const std::string& directory)
    : directory_(directory) {}

MinidumpDescriptor::MinidumpDescriptor(int fd) : fd_(fd) {}

ExceptionHandler::ExceptionHandler(const MinidumpDescriptor& descriptor,
                                   MinidumpCallback callback,
                                   void* callback_context, bool install_handler)
    : descriptor_(descriptor),
      callback_(callback),
      callback_context_(callback_context),
      installed_(install_handler) {
  if (!descriptor_.IsFD()) {
    directory_fd_ = ::open(descriptor_.directory_.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  minidump::PrepareMinidumpWriter();
  if (!installed_) return;
  MutexLock lock(InstallMutex());
  const int count = g_handler_count.load();
  if (count == kMaxInstalledHandlers) return;
  g_handlers[count].store(this);
  g_handler_count.store(count + 1);
  if (count > 0) return;
  EnsureAlternateStack();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // Another fatal signal during the dump waits until it is written.
  for (int signal : kHandledSignals) sigaddset(&action.sa_mask, signal);
  action.sa_sigaction = &ExceptionHandler::HandleSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int i = 0; i < kSignalCount; ++i) {
    ::sigaction(kHandledSignals[i], &action, &g_previous_actions[i]);
  }
}

ExceptionHandler::~ExceptionHandler() {
  if (installed_) {
    MutexLock lock(InstallMutex());
    const int count = g_handler_count.load();
    int at = 0;
    while (at < count && g_handlers[at].load() != this) ++at;
    if (at < count) {
      for (int i = at; i + 1 < count; ++i)
        g_handlers[i].store(g_handlers[i + 1].load());
      g_handlers[count - 1].store(nullptr);
      g_handler_count.store(count - 1);
      if (count == 1) {
        // Only where the actions are still ours: an application that
        // installed its own handler after us keeps it.
        for (int i = 0; i < kSignalCount; ++i) {
          struct sigaction current;
          if (::sigaction(kHandledSignals[i], nullptr, &current) == 0 &&
              (current.sa_flags & SA_SIGINFO) != 0 &&
              current.sa_sigaction == &ExceptionHandler::HandleSignal) {
            ::sigaction(kHandledSignals[i], &g_previous_actions[i], nullptr);
          }
        }
      }
    }
  }
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

void ExceptionHandler::HandleSignal(int signal, siginfo_t* info,
                                    void* ucontext) {
  const int saved_errno = errno;
  const pid_t tid = CurrentTid();
  if (AcquireDumpSlot(tid)) {
    ExceptionHandler* handler = TopHandler();
    if (handler != nullptr) {
      // Static rather than on the alternate stack: the context is large
      // and the slot makes this the only user.
      static minidump::CrashContext crash;
      crash = minidump::CrashContext();
      minidump::FillCrashContextFromSignal(signal, info, ucontext, &crash);
      const bool written = handler->WriteDump(crash);
      handler->descriptor_.in_signal_handler_ = true;
      if (handler->callback_ != nullptr) {
        handler->callback_(handler->descriptor_, handler->callback_context_,
                           written);
      }
    }
    ReleaseDumpSlot();
  }
  RestorePreviousActions();
  PassOnSignal(signal, info, tid);
  errno = saved_errno;
}

int ExceptionHandler::CreateDumpFile() {
  if (directory_fd_ < 0) return -1;
  const std::string& directory = descriptor_.directory_;
  char name[48];
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    RandomName(name);
    const int fd =
        ::openat(directory_fd_, name,
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    const size_t directory_size = directory.size();
    const size_t name_size = std::strlen(name);
    char* path = descriptor_.path_;
    if (directory_size + 1 + name_size + 1 <= sizeof(descriptor_.path_)) {
      std::memcpy(path, directory.data(), directory_size);
      path[directory_size] = '/';
      std::memcpy(path + directory_size + 1, name, name_size + 1);
    } else {
      path[0] = '\0';
    }
    return fd;
  }
  return -1;
}

bool ExceptionHandler::WriteDump(const minidump::CrashContext& crash) {
  if (descriptor_.IsFD()) {
    return ::ftruncate(descriptor_.fd_, 0) == 0 &&
           minidump::WriteMinidump(descriptor_.fd_, crash);
  }
  descriptor_.path_[0] = '\0';
  const int fd = CreateDumpFile();
  if (fd < 0) return false;
  const bool written = minidump::WriteMinidump(fd, crash);
  return ::close(fd) == 0 && written;
}

bool ExceptionHandler::WriteMinidump() {
  const pid_t tid = CurrentTid();
  if (!AcquireDumpSlot(tid)) return false;
  static minidump::CrashContext crash;
  crash = minidump::CrashContext();
  crash.tid = tid;
  ucontext_t context;
  ::getcontext(&context);
  std::memcpy(&crash.context, &context, sizeof(context));
  if (context.uc_mcontext.fpregs != nullptr) {
    std::memcpy(crash.float_state, context.uc_mcontext.fpregs,
                sizeof(crash.float_state));
    crash.has_float_state = true;
  }
  crash.context.uc_mcontext.fpregs = nullptr;
  const bool written = WriteDump(crash);
  // The callback may render pages and take locks: the slot is given up
  // before it runs; the dump itself is complete.
  ReleaseDumpSlot();
  descriptor_.in_signal_handler_ = false;
  if (callback_ == nullptr) return written;
  return callback_(descriptor_, callback_context_, written);
}

}  // namespace varnelo
