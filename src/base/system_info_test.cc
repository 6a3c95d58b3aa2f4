// Copyright the libvarnelo authors.

#include "base/system_info.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"
#include "base/log.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// A directory tree standing in for /, removed after the test.
class FixtureRoot {
 public:
  FixtureRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sysinfo-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~FixtureRoot() { std::filesystem::remove_all(root_); }

  void Write(const std::string& path, const std::string& content) const {
    const std::filesystem::path full = root_ + path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(root_ + path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

constexpr char kCgroupFile[] = "/sys/fs/cgroup/memory/memory.limit_in_bytes";

using test_support::LoggedBy;

TEST(CgroupMemoryLimitTest, FileContents) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    int64_t limit;
    std::vector<std::string> logged;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, kNoLimit, {}},
      {"unlimited", "9223372036854771712\n", 9223372036854771712, {}},
      {"one gibibyte", "1073741824\n", 1073741824, {}},
      {"incomplete line", "1073741824", kNoLimit, {}},
      {"empty file", "", kNoLimit, {}},
      {"a word",
       "lots\n",
       kNoLimit,
       {"Cannot convert cgroup memory limit lots\n"}},
      {"out of range",
       "99999999999999999999\n",
       kNoLimit,
       {"Cannot convert cgroup memory limit 99999999999999999999"}},
      {"small limit",
       "52428800\n",
       52428800,
       {"The cgroup this program belongs to has 50.00 MiB of memory "
        "configured. "
        "Please make sure to configure at least 80 MiB"}},
  };
  for (const Case& c : cases) {
    FixtureRoot fixture;
    if (c.content != nullptr) fixture.Write(kCgroupFile, c.content);
    int64_t limit = 0;
    const std::string logged =
        LoggedBy([&] { limit = GetCgroupMemoryLimit(fixture.root()); });
    EXPECT_EQ(c.limit, limit) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ("", logged) << c.name;
    }
    for (const std::string& text : c.logged)
      EXPECT_THAT(logged, HasSubstr(text)) << c.name;
  }
}

TEST(CgroupMemoryLimitTest, PhysicalMemoryIsTheSmallerOfLimitAndMachine) {
  const int64_t machine =
      static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  FixtureRoot fixture;
  EXPECT_EQ(machine, GetPhysicalMemory(fixture.root()));
  fixture.Write(kCgroupFile, "104857600\n");
  EXPECT_EQ(std::min<int64_t>(104857600, machine),
            GetPhysicalMemory(fixture.root()));
}

TEST(ProcessInfoTest, CommandAndName) {
  struct Case {
    const char* name;
    std::string cmdline;
    std::string command;
    std::string process_name;
  };
  const std::vector<Case> cases = {
      {"arguments", std::string("/usr/bin/tool\0--flag\0", 21), "/usr/bin/tool",
       "tool"},
      {"kernel thread", "", "", ""},
      {"rewritten with blanks", "worker: idle\0", "worker:", "worker:"},
      {"no directory", std::string("tool\0", 5), "tool", "tool"},
      {"read is bounded", "/" + std::string(300, 'x'),
       "/" + std::string(127, 'x'), std::string(127, 'x')},
  };
  for (const Case& c : cases) {
    FixtureRoot fixture;
    fixture.Write("/proc/42/cmdline", c.cmdline);
    EXPECT_EQ(c.command, GetProcessCommand(42, fixture.root())) << c.name;
    EXPECT_EQ(c.process_name, GetProcessName(42, fixture.root())) << c.name;
  }
  FixtureRoot empty;
  EXPECT_EQ("", GetProcessCommand(42, empty.root()));
  EXPECT_EQ("", GetProcessName(42, empty.root()));
}

TEST(ProcessInfoTest, CommandOfThisProcess) {
  const std::string command = GetProcessCommand(::getpid());
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(std::filesystem::path(command).filename().string(),
            GetProcessName(::getpid()));
}

TEST(ProcessInfoTest, EnvironmentByName) {
  FixtureRoot fixture;
  fixture.Write("/proc/7/environ", std::string("B=1\0AB=2\0C=x=y\0", 15));
  EXPECT_THAT(GetProcessEnvironment({"A", "B", "C", "AB"}, 7, fixture.root()),
              ElementsAre("", "1", "x=y", "2"));

  fixture.Write("/proc/8/environ", std::string("B=1\0B=3\0B\0", 10));
  EXPECT_THAT(GetProcessEnvironment({"B"}, 8, fixture.root()),
              ElementsAre("3"));

  std::vector<std::string> values;
  const std::string logged = LoggedBy(
      [&] { values = GetProcessEnvironment({"A"}, 9, fixture.root()); });
  EXPECT_THAT(values, IsEmpty());
  EXPECT_THAT(logged, HasSubstr("Unable to open " + fixture.root() +
                                "/proc/9/environ"));
}

TEST(ProcessInfoTest, EnvironmentOfThisProcess) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(nullptr, path);
  EXPECT_THAT(GetProcessEnvironment({"PATH"}, ::getpid()), ElementsAre(path));
}

TEST(ProcessInfoTest, KillProcess) {
  EXPECT_EQ(95, KillProcess(::getpid()));
  // Process groups and "every process" are never addressed.
  EXPECT_EQ(-1, KillProcess(0));
  EXPECT_EQ(-1, KillProcess(-1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(0, KillProcess(child));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(OsReleaseTest, PrettyName) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string result;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"quoted", "NAME=\"x\"\nPRETTY_NAME=\"Example Linux 1.0\"\nID=x\n",
       "Example Linux 1.0", false},
      {"comment after the value", "PRETTY_NAME=\"Example\" # the name\n",
       "Example", false},
      {"unquoted", "PRETTY_NAME=Example\n", "Fallback", true},
      {"embedded quote", "PRETTY_NAME=\"Ex\"ample\"\n", "Fallback", true},
      {"first line decides", "PRETTY_NAME=bad\nPRETTY_NAME=\"good\"\n",
       "Fallback", true},
      {"no pretty name", "NAME=\"x\"\n", "Fallback", false},
      {"no final newline", "PRETTY_NAME=\"Last\"", "Last", false},
      {"no file", nullptr, "Fallback", false},
  };
  for (const Case& c : cases) {
    FixtureRoot fixture;
    if (c.content != nullptr) fixture.Write("/etc/os-release", c.content);
    std::string name;
    const std::string logged =
        LoggedBy([&] { name = GetOsPrettyName("Fallback", fixture.root()); });
    EXPECT_EQ(c.result, name) << c.name;
    EXPECT_EQ(
        c.warns,
        logged.find("Unexpected format of /etc/os-release: PRETTY_NAME") !=
            std::string::npos)
        << c.name << ": " << logged;
  }
}

TEST(OsReleaseTest, LinuxDistribution) {
  FixtureRoot fixture;
  std::string name;
  const std::string logged =
      LoggedBy([&] { name = GetLinuxDistribution(fixture.root()); });
  EXPECT_EQ("Linux", name);
  EXPECT_THAT(logged, HasSubstr("Unable to determine Linux distribution"));

  fixture.Write("/etc/os-release", "PRETTY_NAME=\"Example Linux 1.0\"\n");
  EXPECT_EQ("Example Linux 1.0", GetLinuxDistribution(fixture.root()));
}

TEST(KernelVersionTest, ReleaseNumbers) {
  using system_info_internal::ParseKernelRelease;
  EXPECT_THAT(ParseKernelRelease("5.15.0-91-generic"), ElementsAre(5, 15, 0));
  EXPECT_THAT(ParseKernelRelease("6.1..2"), ElementsAre(6, 1, 2));
  EXPECT_THAT(ParseKernelRelease("4.x.3"), ElementsAre(4));
  EXPECT_THAT(ParseKernelRelease("3.99999999999.1"), ElementsAre(3));
  EXPECT_THAT(ParseKernelRelease(""), IsEmpty());
  EXPECT_GE(GetKernelVersion().size(), 2u);
}

TEST(OomScoreAdjTest, WritesOnlyValuesInRange) {
  FixtureRoot fixture;
  fixture.Write("/proc/self/oom_score_adj", "0");
  EXPECT_EQ(
      "Illegal parameter for oom_score_adj which has to be between -1000 and "
      "1000: 1001",
      SetOomScoreAdj(1001, fixture.root()));
  EXPECT_EQ(
      "Illegal parameter for oom_score_adj which has to be between -1000 and "
      "1000: -1001",
      SetOomScoreAdj(-1001, fixture.root()));
  EXPECT_EQ("0", fixture.Read("/proc/self/oom_score_adj"));

  EXPECT_EQ(std::nullopt, SetOomScoreAdj(-1000, fixture.root()));
  EXPECT_EQ("-1000", fixture.Read("/proc/self/oom_score_adj"));

  FixtureRoot empty;
  EXPECT_EQ(
      "Failed to open /proc/self/oom_score_adj to set it to 5. Error was: 2: "
      "No such file or "
      "directory",
      SetOomScoreAdj(5, empty.root()));
}

TEST(IdentityTest, ProcessThreadAndUser) {
  EXPECT_EQ(::getpid(), GetPid());
  EXPECT_EQ(::getpid(), GetCachedPid());
  EXPECT_EQ(::getpid(), GetTid());  // The main thread.
  pid_t other = 0;
  std::thread([&] { other = GetTid(); }).join();
  EXPECT_NE(0, other);
  EXPECT_NE(::getpid(), other);

  struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry->pw_name, GetUserName());
  EXPECT_EQ(::geteuid() == 0, IsRoot());
  EXPECT_EQ(0u, GetSystemDescription().find("Linux "));
}

TEST(IdentityTest, EnvironmentDrivenAnswers) {
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home != nullptr ? saved_home : "";
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ("/somewhere/else", GetHomeDirectory());
  ::setenv("HOME", "", 1);
  EXPECT_EQ("", GetHomeDirectory());
  ::unsetenv("HOME");
  EXPECT_EQ(::getpwuid(::getuid())->pw_dir, GetHomeDirectory());
  if (saved_home != nullptr) ::setenv("HOME", home.c_str(), 1);

  ::unsetenv("INVOCATION_ID");
  EXPECT_FALSE(IsRunningAsSystemdUnit());
  ::setenv("INVOCATION_ID", "", 1);
  EXPECT_TRUE(IsRunningAsSystemdUnit());
  ::unsetenv("INVOCATION_ID");
}

TEST(IdentityTest, UmaskIsReadWithoutChange) {
  const mode_t saved = ::umask(0027);
  EXPECT_EQ(0027u, GetUmask());
  EXPECT_EQ(0027u, ::umask(saved));
}

TEST(IdentityTest, NotASocketOrTerminal) {
  EXPECT_EQ(-1, GetSocketIncomingCpu(-1));
  std::FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  EXPECT_FALSE(IsTerminal(file));
  EXPECT_EQ(-1, GetSocketIncomingCpu(::fileno(file)));
  std::fclose(file);
}

TEST(CpuTest, UsableCpusFitTheSet) {
  const int set_size = GetCpuSetSize();
  EXPECT_GE(set_size, 1);
  const std::vector<int> cpus = GetUsableCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_TRUE(std::is_sorted(cpus.begin(), cpus.end()));
  EXPECT_LT(cpus.back(), set_size);
  EXPECT_EQ(static_cast<int>(cpus.size()), GetNumberOfUsableCpus());
}

// Binding changes the calling thread only, so it runs on a thread of its own.
TEST(CpuTest, BindingOnAThreadOfItsOwn) {
  const std::vector<int> before = GetUsableCpus();
  std::thread([&] {
    const int first = before.front();
    EXPECT_TRUE(PinToCpu(first));
    EXPECT_THAT(GetUsableCpus(), ElementsAre(first));
    EXPECT_FALSE(PinToCpu(-1));
    EXPECT_FALSE(PinToCpu(GetCpuSetSize() + 4096));
    EXPECT_THAT(GetUsableCpus(),
                ElementsAre(first));  // A failed binding changes nothing.
    EXPECT_TRUE(PinToCpus({GetCpuSetSize() + 4096, first, -3}));
    EXPECT_THAT(GetUsableCpus(), ElementsAre(first));
    PinToAllOnlineCpus();
    EXPECT_GE(GetUsableCpus().size(), 1u);
  }).join();
  EXPECT_EQ(before, GetUsableCpus());
}

}  // namespace
}  // namespace varnelo
