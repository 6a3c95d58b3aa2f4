// Copyright the libvarnelo authors.

#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

using ::testing::HasSubstr;
using MonotonicClock = std::chrono::steady_clock;

double SecondsSince(MonotonicClock::time_point start) {
  return std::chrono::duration<double>(MonotonicClock::now() - start).count();
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(::getpid())))
      .string();
}

TEST(ExecAndGetOutputTest, ResultsOfFinishedPrograms) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string output;
    std::string error_output;
    int code;
  };
  const std::vector<Case> cases = {
      {"both streams and a status",
       {"sh", "-c", "echo out; echo err >&2; exit 3"},
       "out\n",
       "err\n",
       3},
      {"silent success", {"true"}, "", "", 0},
      {"a signal is no success",
       {"sh", "-c", "kill -KILL $$"},
       "",
       "",
       128 + SIGKILL},
      {"arguments are not shell text",
       {"echo", "a; touch /nonexistent/x", "$(id)", "`id`", "*"},
       "a; touch /nonexistent/x $(id) `id` *\n",
       "",
       0},
      {"output after the other stream closed",
       {"sh", "-c", "exec 2>&-; sleep 0.2; echo late"},
       "late\n",
       "",
       0},
      {"output after a pause",
       {"sh", "-c", "echo early; sleep 0.3; echo late"},
       "early\nlate\n",
       "",
       0},
  };
  for (const Case& c : cases) {
    const ExecResult result = ExecAndGetOutput(c.command, 0);
    EXPECT_EQ(c.output, result.output) << c.name;
    EXPECT_EQ(c.error_output, result.error_output) << c.name;
    EXPECT_EQ(c.code, result.code) << c.name;
  }
}

TEST(ExecAndGetOutputTest, ProgramThatDoesNotExist) {
  const ExecResult result =
      ExecAndGetOutput({"varnelo-no-such-program", "--flag"}, 5);
  EXPECT_EQ("", result.output);
  EXPECT_EQ(
      "Failed executing command varnelo-no-such-program --flag: 2: No such "
      "file or directory\n",
      result.error_output);
  EXPECT_EQ(ENOENT, result.code);
}

TEST(ExecAndGetOutputTest, LargeOutputsOnBothStreamsArriveWhole) {
  // Each stream holds more than a pipe buffer, so a reader that waits for
  // one stream while the program blocks on the other would hang.
  const ExecResult result =
      ExecAndGetOutput({"sh", "-c",
                        "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 "
                        "/dev/zero | tr '\\0' b >&2; "
                        "head -c 100000 /dev/zero | tr '\\0' c"},
                       20);
  EXPECT_EQ(0, result.code);
  EXPECT_EQ(std::string(300000, 'a') + std::string(100000, 'c'), result.output);
  EXPECT_EQ(std::string(200000, 'b'), result.error_output);
}

TEST(ExecAndGetOutputTest, TimeLimitEndsAndReapsTheProgram) {
  const std::string pid_file = TempPath("exec-timeout-pid");
  const auto start = MonotonicClock::now();
  // Three seconds: the shell must have written its process id before the
  // limit ends it, which took over a second on a machine running two dozen
  // sanitizer tests at once.
  const ExecResult result = ExecAndGetOutput(
      {"sh", "-c", "echo $$ > " + pid_file + "; echo partial; exec sleep 30"},
      3);
  const double elapsed = SecondsSince(start);
  EXPECT_EQ(ETIMEDOUT, result.code);
  EXPECT_EQ("", result.output);
  EXPECT_EQ("", result.error_output);
  EXPECT_GE(elapsed, 2.9);
  EXPECT_LT(elapsed, 4.5);

  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  std::filesystem::remove(pid_file);
  ASSERT_GT(pid, 0);
  // Reaped, not a zombie: the process id no longer exists.
  EXPECT_EQ(-1, ::kill(pid, 0));
  EXPECT_EQ(ESRCH, errno);
}

TEST(ExecAndGetOutputTest, TimeLimitCoversTheWaitForTheEnd) {
  // The program closes both pipes and lives on.
  const auto start = MonotonicClock::now();
  const ExecResult result =
      ExecAndGetOutput({"sh", "-c", "exec >&- 2>&-; exec sleep 30"}, 1);
  EXPECT_EQ(ETIMEDOUT, result.code);
  EXPECT_LT(SecondsSince(start), 2.5);
}

TEST(ExecAndGetOutputTest, ProgramThatIgnoresTerminationIsKilled) {
  const auto start = MonotonicClock::now();
  const ExecResult result = ExecAndGetOutput(
      {"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}, 1);
  EXPECT_EQ(ETIMEDOUT, result.code);
  EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(ExecAndGetOutputTest, WithoutLimitWaitsForTheProgram) {
  const auto start = MonotonicClock::now();
  const ExecResult result =
      ExecAndGetOutput({"sh", "-c", "sleep 0.5; echo done"}, 0);
  EXPECT_EQ("done\n", result.output);
  EXPECT_EQ(0, result.code);
  EXPECT_GE(SecondsSince(start), 0.45);
}

TEST(ExecAndGetOutputTest, BackgroundProcessKeepingThePipeDoesNotHoldTheCall) {
  const auto start = MonotonicClock::now();
  const ExecResult result =
      ExecAndGetOutput({"sh", "-c", "sleep 3 & echo started"}, 0);
  EXPECT_EQ("started\n", result.output);
  EXPECT_EQ(0, result.code);
  EXPECT_LT(SecondsSince(start), 2.0);
}

// The descriptors of this process that a program would inherit, by number,
// with what they refer to.
std::map<int, std::string> InheritableDescriptors() {
  std::map<int, std::string> inheritable;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    std::error_code error;
    inheritable[fd] =
        std::filesystem::read_symlink(entry.path(), error).string();
  }
  return inheritable;
}

TEST(ExecAndGetOutputTest, NoDescriptorOfTheLibraryReachesTheProgram) {
  const std::map<int, std::string> inheritable = InheritableDescriptors();
  const ExecResult result = ExecAndGetOutput({"ls", "-l", "/proc/self/fd"}, 10);
  ASSERT_EQ(0, result.code) << result.error_output;
  std::istringstream lines(result.output);
  std::string line;
  int listed = 0;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t number_start = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(number_start, arrow - number_start));
    const std::string target = line.substr(arrow + 4);
    ++listed;
    if (fd == 1 || fd == 2) {
      EXPECT_THAT(target, HasSubstr("pipe:")) << line;
    } else if (fd > 2 &&
               !(target.starts_with("/proc/") && target.ends_with("/fd"))) {
      // Only what the application itself left inheritable (and the
      // listing's own directory).
      const auto parent = inheritable.find(fd);
      EXPECT_TRUE(parent != inheritable.end() && parent->second == target)
          << line;
    }
  }
  EXPECT_GE(listed, 3) << result.output;
}

TEST(ExecAndGetOutputTest, ConcurrentCallsDoNotWaitForEachOther) {
  // A slow program started first must not hold the pipes of a quick one
  // started while it runs.
  std::thread slow([] {
    EXPECT_EQ(0, ExecAndGetOutput({"sleep", "2"}, 0).code);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = MonotonicClock::now();
  std::vector<std::thread> quick;
  for (int i = 0; i < 4; ++i) {
    quick.emplace_back([i] {
      const ExecResult result =
          ExecAndGetOutput({"echo", std::to_string(i)}, 0);
      EXPECT_EQ(std::to_string(i) + "\n", result.output);
    });
  }
  for (std::thread& thread : quick) thread.join();
  EXPECT_LT(SecondsSince(start), 1.5);
  slow.join();
}

TEST(ExecAndGetOutputDeathTest, EmptyCommandIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ExecAndGetOutput({}, 0),
               "Assertion has failed command.size\\(\\) > 0");
}

}  // namespace
}  // namespace varnelo
