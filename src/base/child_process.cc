// Copyright the libvarnelo authors.

#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include "base/scoped_fd.h"
#include "base/string_utils.h"
#include "base/log.h"

extern char** environ;

namespace varnelo {
namespace {

using MonotonicClock = std::chrono::steady_clock;

constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr auto kTerminationGrace = std::chrono::milliseconds(500);
// Without a process descriptor the end of the child is polled this often.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);

// Both ends close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 1 and 2 never meets one of them.
int MakePipe(ScopedFd* read_end, ScopedFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end->Reset(fds[0]);
  write_end->Reset(fds[1]);
  for (ScopedFd* end : {read_end, write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    end->Reset(moved);
  }
  return 0;
}

std::string JoinCommand(const std::vector<std::string>& command) {
  std::string joined;
  for (const std::string& word : command) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

int RemainingMillis(MonotonicClock::time_point deadline) {
  const auto left = deadline - MonotonicClock::now();
  if (left <= MonotonicClock::duration::zero()) return 0;
  // Rounded up so that a wake-up never comes before the deadline.
  const auto millis =
      std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(millis, INT_MAX));
}

// The started program, until it has been collected. Whatever way the call
// is left, a program not yet collected is terminated and reaped.
class Child {
 public:
  explicit Child(pid_t pid)
      : pid_(pid),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!collected_) TerminateAndReap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Readable once the program has ended; invalid on kernels without
  // process descriptors.
  int pidfd() const { return pidfd_.get(); }

  // 1 when the program has ended (it is not reaped), 0 while it runs,
  // otherwise the negated error number.
  int HasEnded() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
      return -errno;
    }
    return info.si_pid != 0 ? 1 : 0;
  }

  // Waits for the end of the program until `deadline` (none: for ever) and
  // reaps it. Returns 0 with its wait status, ETIMEDOUT or an error number.
  int Collect(std::optional<MonotonicClock::time_point> deadline, int* status) {
    for (;;) {
      const int ended = HasEnded();
      if (ended < 0 && ended != -EINTR) return Reap(status);
      if (ended > 0) return Reap(status);
      if (deadline && MonotonicClock::now() >= *deadline) return ETIMEDOUT;
      WaitForEnd(deadline ? RemainingMillis(*deadline) : -1);
    }
  }

 private:
  int Reap(int* status) {
    pid_t result;
    do {
      result = ::waitpid(pid_, status, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
      const int error = errno;
      // Somebody else reaped it; its number may belong to another process
      // by now, so it is never signalled.
      if (error == ECHILD) collected_ = true;
      return error;
    }
    collected_ = true;
    return 0;
  }

  // Returns after the program ended or about `millis` (-1: no limit).
  void WaitForEnd(int millis) const {
    if (pidfd_.valid()) {
      struct pollfd poll_fd = {pidfd_.get(), POLLIN, 0};
      ::poll(&poll_fd, 1, millis);
      return;
    }
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
        kExitPollInterval);
    if (millis >= 0) pause = std::min(pause, std::chrono::milliseconds(millis));
    std::this_thread::sleep_for(pause);
  }

  void Signal(int signal) const {
    if (pidfd_.valid()) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0);
    } else {
      ::kill(pid_, signal);
    }
  }

  void TerminateAndReap() {
    Signal(SIGTERM);
    int status = 0;
    if (Collect(MonotonicClock::now() + kTerminationGrace, &status) !=
        ETIMEDOUT)
      return;
    // SIGKILL cannot be ignored: the wait for the end is short.
    Signal(SIGKILL);
    Collect(std::nullopt, &status);
  }

  const pid_t pid_;
  const ScopedFd pidfd_;
  bool collected_ = false;
};

// Spawn attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup(int stdout_fd, int stderr_fd) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO);
    ::posix_spawnattr_init(&attr_);
    // The calling thread may block signals, the application may ignore
    // SIGTERM: the program must still end when it is told to.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// One pipe from the program and the text it has delivered.
struct Stream {
  ScopedFd fd;
  std::string* text;
};

// Reads once from `stream`. Returns false when the stream is finished
// (end of file or a read error, which is logged).
bool ReadOnce(Stream* stream, const std::string& command, std::string* buffer) {
  const ssize_t got = ::read(stream->fd.get(), buffer->data(), buffer->size());
  if (got > 0) {
    stream->text->append(buffer->data(), static_cast<size_t>(got));
    return true;
  }
  if (got == 0) return false;
  if (errno == EINTR || errno == EAGAIN) return true;
  const int error = errno;
  VN_LOG(kLogWarning) << "Failed reading pipe from " << command
                      << ", aborting: " << ErrnoToString(error);
  return false;
}

// Takes what is buffered in `stream` without waiting.
void Drain(Stream* stream, const std::string& command, std::string* buffer) {
  while (stream->fd.valid()) {
    const ssize_t got =
        ::read(stream->fd.get(), buffer->data(), buffer->size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN) {
        const int error = errno;
        VN_LOG(kLogWarning) << "Failed reading pipe from " << command
                            << ", aborting: " << ErrnoToString(error);
      }
      return;
    }
    stream->text->append(buffer->data(), static_cast<size_t>(got));
  }
}

ExecResult Failure(int code) {
  ExecResult result;
  result.code = code;
  return result;
}

int32_t CodeOfWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by a signal has not succeeded.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

ExecResult ExecAndGetOutput(const std::vector<std::string>& command,
                            int time_limit_s) {
  VN_CHECK(command.size() > 0);
  const std::string joined = JoinCommand(command);

  ScopedFd stdout_write;
  ScopedFd stderr_write;
  ExecResult collected;
  Stream streams[2] = {{ScopedFd(), &collected.output},
                       {ScopedFd(), &collected.error_output}};
  if (const int error = MakePipe(&streams[0].fd, &stdout_write); error != 0) {
    VN_LOG(kLogError) << "Failed to create a pipe for stdout to execute "
                      << joined << ": " << ErrnoToString(error);
    return Failure(error);
  }
  if (const int error = MakePipe(&streams[1].fd, &stderr_write); error != 0) {
    VN_LOG(kLogError) << "Failed to create a pipe for stderr to execute "
                      << joined << ": " << ErrnoToString(error);
    return Failure(error);
  }

  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawn_error;
  {
    SpawnSetup setup(stdout_write.get(), stderr_write.get());
    spawn_error = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(),
                                 argv.data(), environ);
  }
  if (spawn_error == EAGAIN || spawn_error == ENOMEM) {
    VN_LOG(kLogError) << "Failed to fork to execute " << joined << ": "
                      << ErrnoToString(spawn_error);
    return Failure(spawn_error);
  }
  if (spawn_error != 0) {
    // The program could not be executed; the spawn has already reaped the
    // child.
    ExecResult result = Failure(spawn_error);
    result.error_output = "Failed executing command " + joined + ": " +
                          ErrnoToString(spawn_error) + "\n";
    return result;
  }
  Child child(pid);
  stdout_write.Reset();
  stderr_write.Reset();
  for (Stream& stream : streams) ::fcntl(stream.fd.get(), F_SETFL, O_NONBLOCK);

  ScopedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    const int error = errno;
    VN_LOG(kLogError) << "Failed to create epoll for command " << joined << ": "
                      << ErrnoToString(error);
    return Failure(error);
  }
  constexpr uint64_t kChildEnded = 2;
  for (uint64_t i = 0; i <= kChildEnded; ++i) {
    const int fd = i < kChildEnded ? streams[i].fd.get() : child.pidfd();
    if (fd < 0) continue;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      const int error = errno;
      VN_LOG(kLogError) << "Failed to add pipe to epoll for command " << joined
                        << ": " << ErrnoToString(error);
      return Failure(error);
    }
  }

  std::optional<MonotonicClock::time_point> deadline;
  if (time_limit_s > 0)
    deadline = MonotonicClock::now() + std::chrono::seconds(time_limit_s);
  std::string buffer(kReadChunkBytes, '\0');
  bool child_ended = false;
  // Read until both pipes are at their end. Once the program has ended
  // everything it wrote is in the pipes: take that and stop, even when a
  // process it started keeps a pipe open.
  while ((streams[0].fd.valid() || streams[1].fd.valid()) && !child_ended) {
    int timeout = deadline ? RemainingMillis(*deadline) : -1;
    if (child.pidfd() < 0) {
      const int poll_millis = static_cast<int>(kExitPollInterval.count());
      timeout = timeout < 0 ? poll_millis : std::min(timeout, poll_millis);
    }
    struct epoll_event events[3];
    const int ready = ::epoll_wait(epoll.get(), events, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      VN_LOG(kLogWarning) << "Failed to epoll on pipe: "
                          << ErrnoToString(error);
      VN_LOG(kLogWarning) << "ExecAndGetOutput(" << joined << ", "
                          << time_limit_s << "s) = " << error;
      return Failure(error);
    }
    if (deadline && MonotonicClock::now() >= *deadline)
      return Failure(ETIMEDOUT);
    if (ready == 0) {
      if (child.pidfd() < 0 && child.HasEnded() > 0) child_ended = true;
      continue;
    }
    for (int i = 0; i < ready; ++i) {
      const uint64_t which = events[i].data.u64;
      if (which == kChildEnded) {
        child_ended = true;
        continue;
      }
      Stream& stream = streams[which];
      if (stream.fd.valid() && !ReadOnce(&stream, joined, &buffer))
        stream.fd.Reset();
    }
  }
  for (Stream& stream : streams) Drain(&stream, joined, &buffer);
  epoll.Reset();
  for (Stream& stream : streams) stream.fd.Reset();

  int status = 0;
  if (const int error = child.Collect(deadline, &status); error != 0)
    return Failure(error);
  collected.code = CodeOfWaitStatus(status);
  return collected;
}

}  // namespace varnelo
