// Copyright the libvarnelo authors.
//
// The private temporary folder of a benchmark program. While it lives,
// $TMPDIR points at it, so every store the test cluster makes during the
// run (a data service keeps hundreds of MiB) lands inside it. It is made
// below $TMPDIR when that is set, else in memory (/dev/shm) when there is
// one, else below /tmp: the test data service replaces its state files by
// renaming, and on a disk mounted with discard every such rename waits for
// the device, which would put the machine's disk into figures meant for
// the client. It goes with its contents however the program ends:
//  - the destructor removes it on a normal end and while an exception
//    unwinds main;
//  - a watcher process forked by the constructor removes it once the
//    program is gone without running destructors (a failed internal check,
//    a fatal signal, Ctrl-C): it waits for the end of a pipe whose only
//    writer is this program, and terminal signals do not reach it.
//
//   int main(int argc, char** argv) {
//     bench::ScopedTempStore store;  // before anything makes a store
//     ...
//   }
//
// Thread-safety: made and destroyed on the main thread while no other
// thread reads $TMPDIR.

#ifndef VARNELO_BENCH_SCOPED_TEMP_STORE_H_
#define VARNELO_BENCH_SCOPED_TEMP_STORE_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace varnelo::bench {

class ScopedTempStore {
 public:
  // Throws std::system_error when no folder can be made. Without a watcher
  // (no pipe or process to be had) only the destructor removes the folder.
  ScopedTempStore() {
    if (const char* tmp = getenv("TMPDIR"); tmp != nullptr) old_tmpdir_ = tmp;
    std::string parent = "/tmp";
    if (old_tmpdir_.has_value() && !old_tmpdir_->empty()) {
      parent = *old_tmpdir_;
    } else if (access("/dev/shm", W_OK | X_OK) == 0) {
      parent = "/dev/shm";
    }
    std::vector<char> pattern(parent.begin(), parent.end());
    const std::string leaf = "/varnelo_bench.XXXXXX";
    pattern.insert(pattern.end(), leaf.begin(), leaf.end());
    pattern.push_back('\0');
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern.data();
    StartWatcher();
    setenv("TMPDIR", path_.c_str(), 1);
  }

  ~ScopedTempStore() {
    if (old_tmpdir_.has_value()) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (watcher_ > 0) {
      // The watcher wakes, finds nothing left and ends.
      close(watcher_pipe_);
      while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  ScopedTempStore(const ScopedTempStore&) = delete;
  ScopedTempStore& operator=(const ScopedTempStore&) = delete;

  const std::string& path() const { return path_; }

 private:
  void StartWatcher() {
    int fds[2];
    // Close-on-exec: service processes the benchmark starts must not keep
    // the watcher waiting after the benchmark is gone.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: other threads may
    // exist, so the child calls only async-signal-safe functions.
    const char* const argv[] = {"rm", "-rf", "--", path_.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      signal(SIGQUIT, SIG_IGN);
      close(fds[1]);
      for (;;) {
        char byte;
        const ssize_t n = read(fds[0], &byte, 1);
        if (n == 0) break;
        // A pipe fails only when something is badly wrong: leave the
        // folder rather than remove it under a program that may still run.
        if (n < 0 && errno != EINTR) _exit(1);
      }
      execv("/bin/rm", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
      close(fds[1]);
      return;
    }
    watcher_ = pid;
    watcher_pipe_ = fds[1];
  }

  std::optional<std::string> old_tmpdir_;
  std::string path_;
  pid_t watcher_ = -1;
  int watcher_pipe_ = -1;
};

// The main of a bench whose data services keep their store in a
// ScopedTempStore: runs the benchmarks the command line names, calls
// `teardown` (which stops the services) while the store still exists,
// and turns a failure into an exit status instead of an abort.
inline int RunBenchmarksInTempStore(int argc, char** argv,
                                    const std::function<void()>& teardown) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  {
    ScopedTempStore store;
    benchmark::AddCustomContext("temporary store", store.path());
    try {
      benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
      fprintf(stderr, "benchmark failed: %s\n", e.what());
      status = 1;
    } catch (...) {
      fprintf(stderr, "benchmark failed\n");
      status = 1;
    }
    teardown();
  }
  benchmark::Shutdown();
  return status;
}

}  // namespace varnelo::bench

#endif  // VARNELO_BENCH_SCOPED_TEMP_STORE_H_
