// Copyright the libvarnelo authors.
//
// Child processes crash with each fatal signal; the dump they leave is read
// back by an independent reader of the minidump format
// (testdata/read_minidump.py).

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "crash/break_pad.h"
#include "crash/crash_test_util.h"

namespace varnelo {
namespace {

using ::testing::HasSubstr;

// ---- the child ----

constexpr int kAppHandlerExitBase = 40;
// A write here faults with this address as the exception address.
constexpr uintptr_t kFaultAddress = 0x1234;

void AppHandler(int signal, siginfo_t*, void*) {
  ::_exit(kAppHandlerExitBase + signal);
}

// Each crash in a function of its own that the stack section must name.
__attribute__((noinline)) void CrashWithSegv() {
  volatile int* volatile unmapped =
      reinterpret_cast<volatile int*>(kFaultAddress);
  *unmapped = 1;
}

__attribute__((noinline)) void CrashWithFpe() {
  // In assembly: the compiler's checks for division by zero would report
  // it before the processor does.
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::
                   : "eax", "ecx", "edx");
}

__attribute__((noinline)) void CrashWithIll() { __builtin_trap(); }

__attribute__((noinline)) void CrashWithTrap() { asm volatile("int3"); }

__attribute__((noinline)) void CrashWithAbort() { std::abort(); }

__attribute__((noinline)) void CrashWithBus(const std::string& directory) {
  // Touching a page of a file mapping that lies past the file's end.
  const std::string path = directory + "/empty-file";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  std::printf("%d\n", *static_cast<volatile char*>(mapped));
}

constexpr int kWaitingThreads = 3;

// Starts kWaitingThreads threads that wait in read(2) for good, and
// returns once each of them waits there; then writes every thread of the
// process, one id a line, to `path`.
void StartWaitingThreadsAndListThem(const std::string& path) {
  int never_written[2];
  if (::pipe(never_written) != 0) ::_exit(98);
  std::atomic<int> started{0};
  pid_t tids[kWaitingThreads] = {};
  for (int i = 0; i < kWaitingThreads; ++i) {
    std::thread([&started, &tids, i, fd = never_written[0]] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      started.fetch_add(1);
      char byte;
      while (::read(fd, &byte, 1) != 0) {
      }
    }).detach();
  }
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_in_read = [&] {
    if (started.load() < kWaitingThreads) return false;
    for (pid_t tid : tids) {
      std::ifstream syscall("/proc/self/task/" + std::to_string(tid) +
                            "/syscall");
      int number = -1;
      if (!(syscall >> number) || number != SYS_read) return false;
    }
    return true;
  };
  while (!all_in_read()) {
    if (std::chrono::steady_clock::now() > give_up) ::_exit(97);
    std::this_thread::yield();
  }
  std::ofstream out(path);
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    out << entry.path().filename().string() << "\n";
  }
}

volatile bool g_stop_recursion = false;

// Runs into the guard page below the stack: the handler must run on its
// own stack.
__attribute__((noinline)) int OverflowStack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_stop_recursion) return frame[0];
  return OverflowStack(depth + 1) + frame[0];
}

TEST(CrashChild, DISABLED_CrashesAsTold) {
  const char* signal_text = std::getenv("VARNELO_CRASH_CHILD_SIGNAL");
  const char* directory = std::getenv("VARNELO_CRASH_CHILD_DIR");
  ASSERT_NE(nullptr, signal_text);
  ASSERT_NE(nullptr, directory);
  struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (std::getenv("VARNELO_CRASH_CHILD_APP_HANDLER") != nullptr) {
    struct sigaction action {};
    action.sa_sigaction = &AppHandler;
    action.sa_flags = SA_SIGINFO;
    for (int signal : ExceptionHandler::kHandledSignals) {
      ::sigaction(signal, &action, nullptr);
    }
  }
  BreakPad crash_handler(directory, false, true, nullptr);
  ASSERT_TRUE(crash_handler.catches_signals());
  crash_handler.SetHostname("child-host");
  crash_handler.SetClientUuid("child\"uuid");
  {
    std::ofstream tid(std::string(directory) + "/../tid");
    tid << ::syscall(SYS_gettid);
  }
  if (std::string(signal_text) == "overflow") OverflowStack(0);
  if (std::string(signal_text) == "threads") {
    StartWaitingThreadsAndListThem(std::string(directory) + "/../tids");
    CrashWithSegv();
  }
  switch (std::atoi(signal_text)) {
    case SIGSEGV:
      CrashWithSegv();
      break;
    case SIGFPE:
      CrashWithFpe();
      break;
    case SIGILL:
      CrashWithIll();
      break;
    case SIGTRAP:
      CrashWithTrap();
      break;
    case SIGABRT:
      CrashWithAbort();
      break;
    case SIGBUS:
      CrashWithBus(std::string(directory) + "/..");
      break;
  }
  ::_exit(99);  // did not crash
}

// ---- the parent ----

struct CrashCase {
  int signal;
  const char* function;
  // Whether the instruction pointer is in the crashing function itself,
  // not in the C library (abort).
  bool fault_in_function;
};

const CrashCase kCases[] = {
    {SIGSEGV, "CrashWithSegv", true}, {SIGABRT, "CrashWithAbort", false},
    {SIGFPE, "CrashWithFpe", true},   {SIGILL, "CrashWithIll", true},
    {SIGBUS, "CrashWithBus", true},   {SIGTRAP, "CrashWithTrap", true},
};

class CrashChildTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTestDirectory("crash_dump"); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs the child; its exit code.
  int RunChild(int signal, bool app_handler) {
    return RunChild(std::to_string(signal), app_handler);
  }
  int RunChild(const std::string& signal, bool app_handler) {
    const std::string directory = root_ + "/dumps";
    std::vector<std::string> command = {
        "env",
        "VARNELO_CRASH_CHILD_SIGNAL=" + signal,
        "VARNELO_CRASH_CHILD_DIR=" + directory,
        // The memory checker's own fault handlers stand where an
        // application's default action would.
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
        "handle_abort=0:handle_sigill=0:handle_sigtrap=0:detect_leaks=0",
    };
    if (app_handler) command.push_back("VARNELO_CRASH_CHILD_APP_HANDLER=1");
    command.insert(command.end(),
                   {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                    "--gtest_filter=CrashChild.DISABLED_CrashesAsTold"});
    // The parent is /proc/self/exe only in this process: resolve it here.
    command[command.size() - 3] =
        std::filesystem::read_symlink("/proc/self/exe").string();
    const ExecResult result = ExecAndGetOutput(command, 120);
    child_output_ = result.output + result.error_output;
    return result.code;
  }

  std::string root_;
  std::string child_output_;
};

class CrashDumpTest
    : public CrashChildTest,
      public ::testing::WithParamInterface<std::tuple<CrashCase, bool>> {};

TEST_P(CrashDumpTest, LeavesAReadableDumpAndPassesTheSignalOn) {
  const auto& [crash, app_handler] = GetParam();
  const int code = RunChild(crash.signal, app_handler);
  // The application's handler ran after the dump, or the signal's default
  // action ended the process.
  EXPECT_EQ(
      app_handler ? kAppHandlerExitBase + crash.signal : 128 + crash.signal,
      code)
      << child_output_;

  const std::vector<std::string> dumps = ListFiles(root_ + "/dumps", ".dmp");
  ASSERT_EQ(1u, dumps.size()) << child_output_;
  struct stat status;
  ASSERT_EQ(0, ::stat(dumps[0].c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);

  std::string error;
  const nlohmann::json dump = ReadMinidump(dumps[0], &error);
  ASSERT_TRUE(error.empty()) << error;

  std::ifstream tid_file(root_ + "/tid");
  int64_t tid = 0;
  tid_file >> tid;
  ASSERT_EQ(1u, dump["threads"].size());
  const nlohmann::json& thread = dump["threads"][0];
  EXPECT_EQ(tid, thread["tid"]);
  EXPECT_EQ(tid, dump["exception"]["tid"]);
  EXPECT_EQ(crash.signal, dump["exception"]["code"]);
  EXPECT_EQ(9, dump["system"]["arch"]);

  // The registers are the crashed thread's: its stack pointer lies in the
  // stack slice, its instruction pointer in a listed module (the test
  // program itself for a fault of ours).
  const uint64_t rsp = thread["registers"]["rsp"];
  const uint64_t rip = thread["registers"]["rip"];
  const uint64_t stack_start = thread["stack_start"];
  EXPECT_GT(thread["stack_size"].get<uint64_t>(), 0u);
  EXPECT_LE(stack_start, rsp);
  EXPECT_LT(rsp, stack_start + thread["stack_size"].get<uint64_t>());
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe").string();
  std::string module_of_rip;
  bool lists_self = false;
  for (const auto& module : dump["modules"]) {
    const uint64_t base = module["base"];
    if (base <= rip && rip < base + module["size"].get<uint64_t>()) {
      module_of_rip = module["name"];
    }
    lists_self = lists_self || module["name"] == self;
  }
  EXPECT_TRUE(lists_self);
  if (crash.fault_in_function) {
    EXPECT_EQ(self, module_of_rip);
  } else {
    EXPECT_THAT(module_of_rip, HasSubstr("libc"));
  }
  if (crash.signal == SIGSEGV) {
    EXPECT_EQ(kFaultAddress, dump["exception"]["address"]);
  }
  if (crash.signal == SIGILL || crash.signal == SIGFPE) {
    EXPECT_EQ(rip, dump["exception"]["address"]);
  }

  // The crash information behind the dump: the basic information kept
  // ready before the crash, and the stack naming the crashing function.
  const std::string trailer = dump["trailer"];
  EXPECT_THAT(trailer,
              ::testing::StartsWith(
                  "\n=============== VARNELO_SPECIFIC_SECTION ===============\n"
                  "=============== VARNELO_SECTION: basic_information.json"));
  EXPECT_THAT(
      trailer,
      HasSubstr(
          "\"hostname\": \"child-host\",\"client-uuid\": \"child\\\"uuid\""));
  EXPECT_THAT(
      trailer,
      HasSubstr("=============== VARNELO_SECTION: internal_stackdump.txt"));
  EXPECT_THAT(trailer, HasSubstr(crash.function));
  EXPECT_THAT(trailer,
              ::testing::EndsWith(
                  "=============== VARNELO_SECTION_END ===============\n"));
}

TEST_F(CrashChildTest, StackOverflowIsDumpedFromTheAlternateStack) {
  EXPECT_EQ(128 + SIGSEGV, RunChild("overflow", false)) << child_output_;
  const std::vector<std::string> dumps = ListFiles(root_ + "/dumps", ".dmp");
  ASSERT_EQ(1u, dumps.size()) << child_output_;
  std::string error;
  const nlohmann::json dump = ReadMinidump(dumps[0], &error);
  ASSERT_EQ("", error);
  EXPECT_EQ(SIGSEGV, dump["exception"]["code"]);
  EXPECT_THAT(dump["trailer"].get<std::string>(), HasSubstr("OverflowStack"));
}

// The build id that `readelf -n` finds in the file, in hex; empty if none.
std::string BuildIdOf(const std::string& path) {
  const ExecResult result = ExecAndGetOutput({"readelf", "-n", path}, 60);
  const std::string kLabel = "Build ID: ";
  const size_t at = result.output.find(kLabel);
  if (result.code != 0 || at == std::string::npos) return "";
  const size_t start = at + kLabel.size();
  return result.output.substr(start, result.output.find('\n', start) - start);
}

TEST_F(CrashChildTest, DumpHoldsEveryThreadAndEachModulesBuildId) {
  EXPECT_EQ(128 + SIGSEGV, RunChild("threads", false)) << child_output_;
  const std::vector<std::string> dumps = ListFiles(root_ + "/dumps", ".dmp");
  ASSERT_EQ(1u, dumps.size()) << child_output_;
  std::string error;
  const nlohmann::json dump = ReadMinidump(dumps[0], &error);
  ASSERT_EQ("", error);

  // Every thread the child had when it crashed, the crashing one first;
  // those that wait in read(2) with their stack pointer in their slice.
  std::ifstream tid_file(root_ + "/tid");
  int64_t crashed = 0;
  tid_file >> crashed;
  std::set<int64_t> expected;
  std::ifstream tids_file(root_ + "/tids");
  for (int64_t tid; tids_file >> tid;) expected.insert(tid);
  ASSERT_GE(expected.size(), size_t{kWaitingThreads + 1});
  std::set<int64_t> listed;
  for (const auto& thread : dump["threads"])
    listed.insert(thread["tid"].get<int64_t>());
  EXPECT_EQ(expected, listed);
  ASSERT_FALSE(dump["threads"].empty());
  EXPECT_EQ(crashed, dump["threads"][0]["tid"]);
  for (const auto& thread : dump["threads"]) {
    SCOPED_TRACE(thread["tid"].dump());
    const uint64_t rsp = thread["registers"]["rsp"];
    const uint64_t start = thread["stack_start"];
    const uint64_t size = thread["stack_size"];
    EXPECT_GT(size, 0u);
    EXPECT_LE(start, rsp);
    EXPECT_LT(rsp, start + size);
    EXPECT_NE(0u, thread["registers"]["rip"].get<uint64_t>());
  }

  // Each module's CodeView record carries the build id of its file.
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe").string();
  bool self_has_one = false;
  for (const auto& module : dump["modules"]) {
    const std::string name = module["name"];
    SCOPED_TRACE(name);
    const std::string build_id = BuildIdOf(name);
    if (build_id.empty()) {
      EXPECT_TRUE(module["build_id"].is_null());
    } else {
      EXPECT_EQ(build_id, module["build_id"]);
    }
    self_has_one = self_has_one || (name == self && !build_id.empty());
  }
  EXPECT_TRUE(self_has_one) << "the test binary has no build id to compare";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashDumpTest,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<CrashDumpTest::ParamType>& info) {
      return std::string(std::get<0>(info.param).function) +
             (std::get<1>(info.param) ? "WithAppHandler" : "Alone");
    });

}  // namespace
}  // namespace varnelo
