// Copyright the libvarnelo authors.

#include "crash/break_pad.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_fd.h"
#include "base/status_server_page.h"
#include "base/version.h"
#include "crash/break_pad_status_page.h"
#include "crash/crash_test_util.h"
#include "time/fake_clock.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

using test_support::LoggedBy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kSectionPrefix[] = "=============== VARNELO_SECTION: ";

// Sets an environment variable for the scope, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The section names of a crash information block, in order.
std::vector<std::string> SectionNames(const std::string& block) {
  std::vector<std::string> names;
  std::istringstream lines(block);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kSectionPrefix, 0) != 0) continue;
    names.push_back(
        line.substr(sizeof(kSectionPrefix) - 1,
                    line.size() - (sizeof(kSectionPrefix) - 1) - 16));
  }
  return names;
}

// The text of one section, between its header and end marker.
std::string SectionText(const std::string& block, const std::string& name) {
  const std::string header = kSectionPrefix + name + " ===============\n";
  const size_t start = block.find(header);
  if (start == std::string::npos) return "<missing>";
  const size_t end = block.find(
      "=============== VARNELO_SECTION_END ===============\n", start);
  return block.substr(start + header.size(), end - start - header.size());
}

class BreakPadTest : public ::testing::Test {
 protected:
  void SetUp() override { directory_ = MakeTestDirectory("break_pad"); }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Dumps `crash_handler` into a new file and returns what the reader
  // makes of it.
  nlohmann::json DumpToFile(BreakPad* crash_handler) {
    const std::string path = directory_ + "/dump-" + std::to_string(++dumps_);
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    EXPECT_TRUE(fd.valid());
    crash_handler->CreateDump("", fd.get());
    std::string error;
    nlohmann::json dump = ReadMinidump(path, &error);
    EXPECT_EQ("", error);
    return dump;
  }

  std::string directory_;
  int dumps_ = 0;
};

TEST_F(BreakPadTest, EmptyDisableVariableStillDisables) {
  ScopedEnv disable("VARNELO_DISABLE_BREAKPAD", "");
  const std::string dumps = directory_ + "/dumps";
  const std::string log = LoggedBy([&] {
    BreakPad crash_handler(dumps, false, true, nullptr);
    EXPECT_FALSE(crash_handler.catches_signals());
  });
  EXPECT_THAT(log, HasSubstr("Breakpad disabled by environment variable "
                             "VARNELO_DISABLE_BREAKPAD\n"));
  EXPECT_FALSE(std::filesystem::exists(dumps));
}

TEST_F(BreakPadTest, DefaultDirectoryIsMadePrivateBelowHome) {
  ScopedEnv disable("VARNELO_DISABLE_BREAKPAD", nullptr);
  ScopedEnv home("HOME", directory_.c_str());
  const std::string expected = directory_ + "/.varnelo/minidumps";
  const std::string log = LoggedBy([&] {
    BreakPad crash_handler("", false, false, nullptr);
    EXPECT_EQ(expected, crash_handler.dump_directory());
    EXPECT_EQ("", crash_handler.configured_dump_directory());
    EXPECT_FALSE(crash_handler.catches_signals());
  });
  EXPECT_THAT(log, HasSubstr("Breakpad initialized (dumping to " + expected +
                             ") but not catching signals\n"));
  struct stat status;
  ASSERT_EQ(0, ::stat(expected.c_str(), &status));
  EXPECT_EQ(0700u, status.st_mode & 07777);
  // An existing directory is taken as it is, and with signals caught.
  const std::string second = LoggedBy([&] {
    BreakPad crash_handler("", false, true, nullptr);
    EXPECT_TRUE(crash_handler.catches_signals());
  });
  EXPECT_THAT(second, HasSubstr("Breakpad initialized (dumping to " + expected +
                                ")\n"));
}

TEST_F(BreakPadTest, UncreatableDirectoryInstallsNoHandler) {
  std::ofstream(directory_ + "/file") << "x";
  const std::string dumps = directory_ + "/file/dumps";
  const std::string log = LoggedBy([&] {
    BreakPad crash_handler(dumps, false, true, nullptr);
    EXPECT_FALSE(crash_handler.catches_signals());
  });
  EXPECT_THAT(log,
              HasSubstr("The path " + dumps +
                        " for storing minidump files could not be created: "));
  EXPECT_TRUE(BreakPad::IsEnabled());
}

TEST_F(BreakPadTest, DirectoryOfAnotherUserInstallsNoHandler) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const std::string dumps = directory_ + "/foreign";
  ASSERT_EQ(0, ::mkdir(dumps.c_str(), 0777));
  ASSERT_EQ(0, ::chown(dumps.c_str(), 65534, 65534));
  const std::string log = LoggedBy([&] {
    BreakPad crash_handler(dumps, false, true, nullptr);
    EXPECT_FALSE(crash_handler.catches_signals());
  });
  EXPECT_THAT(log, HasSubstr("is not owned by this user"));
}

TEST_F(BreakPadTest, OnDemandDumpWithoutStatusServerHasBasicAndStackOnly) {
  ScopedEnv java_options("_JAVA_OPTIONS", nullptr);
  ScopedEnv classpath("CLASSPATH", "a\"b\\c");
  ScopedEnv java_home("JAVA_HOME", "/opt/j");
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  crash_handler.SetHostname("host\"1");
  crash_handler.SetClusterUuid("c\\1");
  const nlohmann::json dump = DumpToFile(&crash_handler);

  // The dump of the calling thread, without an exception record.
  EXPECT_FALSE(dump.contains("exception"));
  ASSERT_EQ(1u, dump["threads"].size());
  EXPECT_EQ(::syscall(SYS_gettid), dump["threads"][0]["tid"]);
  EXPECT_EQ(::getpid(), dump["pid"]);
  EXPECT_FALSE(dump["modules"].empty());

  const std::string trailer = dump["trailer"];
  EXPECT_EQ(0u,
            trailer.find(
                "\n=============== VARNELO_SPECIFIC_SECTION ===============\n"
                "=============== VARNELO_SECTION: basic_information.json"));
  EXPECT_THAT(SectionNames(trailer),
              ElementsAre("basic_information.json", "internal_stackdump.txt"));
  // Only double quotes are escaped; absent values leave their members out.
  const std::string expected_json =
      "{\"version\": \"" + GetShortVersionString() + "\",\"version-long\": \"" +
      GetFullVersionString() +
      "\",\"crash-date-ms\": \"DATE\",\"env\": {"
      "\"CLASSPATH\": \"a\\\"b\\c\",\"JAVA_HOME\": \"/opt/j\"},"
      "\"hostname\": \"host\\\"1\",\"cluster-uuid\": \"c\\1\", \"os_name\": \"";
  std::string json = SectionText(trailer, "basic_information.json");
  const size_t date = json.find("\"crash-date-ms\": \"") + 18;
  const size_t date_end = json.find('"', date);
  EXPECT_THAT(json.substr(date, date_end - date), MatchesRegex("[0-9]{13}"));
  json.replace(date, date_end - date, "DATE");
  EXPECT_EQ(0u, json.find(expected_json)) << json;
  EXPECT_THAT(json, ::testing::EndsWith("\"}\n"));
  EXPECT_THAT(SectionText(trailer, "internal_stackdump.txt"),
              HasSubstr("varnelo::BreakPad::WriteCrashInfo"));
}

// The reader must not accept just anything, or the dump tests would pass
// for a writer that emits garbage.
TEST_F(BreakPadTest, ReaderRejectsDamagedDumps) {
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  const nlohmann::json dump = DumpToFile(&crash_handler);
  const std::string good = ReadFile(directory_ + "/dump-1");
  const size_t dump_size = dump["dump_size"];
  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::string bad_signature = good;
  bad_signature[0] = 'X';
  std::string bad_directory = good;
  bad_directory[12] = '\xff';  // the directory's offset, past the end
  const Damage damages[] = {
      {"empty", ""},
      {"half a header", good.substr(0, 16)},
      {"header only", good.substr(0, 32)},
      {"cut in the streams", good.substr(0, dump_size / 2)},
      {"cut before the last stream ends", good.substr(0, dump_size - 1)},
      {"signature", bad_signature},
      {"directory offset", bad_directory},
  };
  std::vector<std::string> paths;
  for (const Damage& damage : damages) {
    paths.push_back(directory_ + "/damaged-" + std::to_string(paths.size()));
    std::ofstream(paths.back(), std::ios::binary) << damage.bytes;
  }
  const std::vector<nlohmann::json> verdicts = ReadMinidumps(paths);
  ASSERT_EQ(paths.size(), verdicts.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(verdicts[i].contains("malformed")) << damages[i].what;
  }
}

TEST_F(BreakPadTest, NoRecordedVariablesGiveAnEmptyEnvObject) {
  ScopedEnv java_options("_JAVA_OPTIONS", nullptr);
  ScopedEnv classpath("CLASSPATH", nullptr);
  ScopedEnv java_home("JAVA_HOME", nullptr);
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  std::ostringstream out;
  crash_handler.WriteBasicInformation(out);
  EXPECT_THAT(out.str(), HasSubstr("\",\"env\": {}, \"os_name\": \""));
}

class FixedPage : public StatusServerPage {
 public:
  FixedPage(const std::string& uri, const std::string& text)
      : StatusServerPage(uri, uri), text_(text) {}
  PageFormat GetFormat(const std::string&) override { return kText; }
  std::string GenerateText(const std::string&) override { return text_; }

 private:
  std::string text_;
};

TEST_F(BreakPadTest, StatusServerPagesAreEmbeddedInOrder) {
  StatusServer server;
  FixedPage metrics("/metrics", "metric text");
  FixedPage nfs("/nfs", "nfs text");
  server.Register(&metrics);
  server.Register(&nfs);
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  crash_handler.SetStatusServer(&server);
  const std::string trailer = DumpToFile(&crash_handler)["trailer"];
  EXPECT_THAT(
      SectionNames(trailer),
      ElementsAre("basic_information.json", "log.json", "metrics.html",
                  "metrics.prometheus", "constants.html", "threadpools.html",
                  "internal_stackdump.txt", "rpc_statuspage.html", "oft.html",
                  "resolver.html", "timer.html", "connections.html",
                  "jemalloc.txt", "nfs.html"));
  EXPECT_EQ("metric text\n", SectionText(trailer, "metrics.html"));
  EXPECT_EQ("nfs text\n", SectionText(trailer, "nfs.html"));
  // A page the server does not have: its answer for unknown paths.
  EXPECT_EQ("/rpc not found\n", SectionText(trailer, "rpc_statuspage.html"));

  crash_handler.SetStatusServer(nullptr);
  EXPECT_THAT(SectionNames(DumpToFile(&crash_handler)["trailer"]),
              ElementsAre("basic_information.json", "internal_stackdump.txt"));
}

TEST_F(BreakPadTest, CallbackAppendsOncePerFile) {
  int calls = 0;
  BreakPad crash_handler(directory_ + "/dumps", false, false, [&] { ++calls; });
  ExceptionHandler handler(MinidumpDescriptor(directory_),
                           &BreakPad::DumpCallback, &crash_handler, false);
  EXPECT_TRUE(handler.WriteMinidump());
  EXPECT_EQ(1, calls);
  const std::string path = handler.descriptor().path();
  ASSERT_THAT(path, MatchesRegex(directory_ + "/[0-9a-f-]{36}\\.dmp"));
  const std::string first = ReadFile(path);
  EXPECT_TRUE(
      BreakPad::DumpCallback(handler.descriptor(), &crash_handler, true));
  EXPECT_EQ(first, ReadFile(path));
  EXPECT_EQ(1, calls);
  // A failed dump gets nothing.
  EXPECT_FALSE(
      BreakPad::DumpCallback(handler.descriptor(), &crash_handler, false));
  EXPECT_EQ(1, calls);
  struct stat status;
  ASSERT_EQ(0, ::stat(path.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

TEST_F(BreakPadTest, DumpFilesAreNewEveryTime) {
  // An existing file is never written through, even if it had the name.
  BreakPad crash_handler(directory_ + "/dumps", false, true, nullptr);
  ASSERT_TRUE(crash_handler.catches_signals());
  crash_handler.CreateDump(crash_handler.dump_directory(), -1);
  crash_handler.CreateDump(crash_handler.dump_directory(), -1);
  const std::vector<std::string> dumps =
      ListFiles(crash_handler.dump_directory(), ".dmp");
  ASSERT_EQ(2u, dumps.size());
  for (const std::string& dump : dumps) {
    std::string error;
    ReadMinidump(dump, &error);
    EXPECT_EQ("", error);
  }
}

TEST_F(BreakPadTest, WriteMinidumpWithoutDirectoryUsesTheTemporaryDirectory) {
  ScopedEnv temporary("TMPDIR", directory_.c_str());
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  const std::string log = LoggedBy([] { BreakPad::WriteMinidump(""); });
  const std::vector<std::string> dumps = ListFiles(directory_, ".dmp");
  ASSERT_EQ(1u, dumps.size());
  EXPECT_THAT(dumps[0],
              MatchesRegex(directory_ + "/varnelo-client-" +
                           std::to_string(::getpid()) + "-[0-9]+\\.dmp"));
  EXPECT_THAT(
      log, HasSubstr(
               "Dumped minidump to \"" + dumps[0] +
               "\" . You have to manually send it to Varnelo for analysis.\n"));
  struct stat status;
  ASSERT_EQ(0, ::stat(dumps[0].c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  std::string error;
  EXPECT_THAT(ReadMinidump(dumps[0], &error)["trailer"].get<std::string>(),
              HasSubstr("basic_information.json"));
}

TEST(BreakPadDeathTest, CreateDumpNeedsADirectoryOrADescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BreakPad crash_handler("", false, false, nullptr);
  EXPECT_DEATH(crash_handler.CreateDump("", 0), "Assertion has failed");
}

TEST(EscapeQuotesTest, OnlyDoubleQuotesAreEscaped) {
  EXPECT_EQ("", EscapeQuotes(""));
  EXPECT_EQ("a\\\"b\\\"", EscapeQuotes("a\"b\""));
  EXPECT_EQ("back\\slash\n", EscapeQuotes("back\\slash\n"));
}

// ---- HandleUncaughtExceptionsAndMaybeExit ----

struct UncaughtCase {
  const char* name;
  void (*thrower)();
  // Exits with status 1 rather than aborting.
  bool exits;
  const char* expected;  // in the report on standard error
};

void ReportAfter(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    HandleUncaughtExceptionsAndMaybeExit(kLogEmergency);
  }
}

const UncaughtCase kUncaughtCases[] = {
    {"Varnelo", [] { throw VarneloException("boom"); }, false,
     "EXCEPTION:\nVarneloException: boom\nORIGIN: \n  0 "},
    {"VarneloWithoutBacktrace", [] { throw VarneloException("quiet", true); },
     false, "EXCEPTION:\nVarneloException: quiet\n\nSTACK:\n"},
    {"BrokenPipe",
     [] {
       throw std::system_error(std::make_error_code(std::errc::broken_pipe),
                               "pipe");
     },
     false, "generic:32 pipe: Broken pipe\n"},
    {"Runtime", [] { throw std::runtime_error("rt"); }, false,
     "rt (std::runtime_error)\n"},
    {"Logic", [] { throw std::logic_error("lg"); }, false,
     "lg (std::exception)\n"},
    {"Unknown", [] { throw 42; }, false, "Caught unknown exception\n"},
    {"BadAlloc", [] { throw std::bad_alloc(); }, true,
     "Allocation failed with error std::bad_alloc. System is out of memory, "
     "terminating"},
    {"NoMemory",
     [] {
       throw std::system_error(
           std::make_error_code(std::errc::not_enough_memory));
     },
     true, "System is out of memory, terminating"},
    {"Again",
     [] {
       throw std::system_error(
           std::make_error_code(std::errc::resource_unavailable_try_again));
     },
     true, "Some resource was unavailable, please check process limits."},
};

class UncaughtDeathTest : public ::testing::TestWithParam<UncaughtCase> {};

TEST_P(UncaughtDeathTest, ReportsAndEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const UncaughtCase& c = GetParam();
  // The report itself is checked at a lower level in the test below,
  // where the process goes on.
  if (c.exits) {
    // One Error line, no report, no abort.
    EXPECT_EXIT(ReportAfter(c.thrower), ::testing::ExitedWithCode(1),
                c.expected);
  } else {
    EXPECT_DEATH(ReportAfter(c.thrower), "Abnormal Termination");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UncaughtDeathTest, ::testing::ValuesIn(kUncaughtCases),
    [](const ::testing::TestParamInfo<UncaughtCase>& info) {
      return std::string(info.param.name);
    });

TEST(HandleUncaughtTest, LowerLevelReportsAndReturns) {
  for (const UncaughtCase& c : kUncaughtCases) {
    if (c.exits) continue;
    ::testing::internal::CaptureStderr();
    std::string log;
    try {
      c.thrower();
    } catch (...) {
      log = LoggedBy([] { HandleUncaughtExceptionsAndMaybeExit(kLogError); });
    }
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, report.find("Abnormal Termination\nEXCEPTION:\n")) << c.name;
    EXPECT_THAT(report, HasSubstr(c.expected)) << c.name;
    EXPECT_THAT(report, HasSubstr("\n\nSTACK:\n")) << c.name;
    EXPECT_THAT(log, HasSubstr("Abnormal Termination \nEXCEPTION:\n"))
        << c.name;
  }
  // Without an exception only the stack is reported.
  ::testing::internal::CaptureStderr();
  HandleUncaughtExceptionsAndMaybeExit(kLogError);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, report.find("Abnormal Termination\n\nSTACK:\n")) << report;
  EXPECT_THAT(report, Not(HasSubstr("EXCEPTION")));
}

// ---- the page ----

class BreakPadStatusPageTest : public BreakPadTest {
 protected:
  void SetUp() override {
    BreakPadTest::SetUp();
    FakeClock::Install();
  }
  void TearDown() override {
    FakeClock::Shutdown();
    BreakPadTest::TearDown();
  }
};

TEST_F(BreakPadStatusPageTest, WritesAtMostOneDumpAMinuteUnderAFreshName) {
  ScopedEnv temporary("TMPDIR", directory_.c_str());
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  BreakPadStatusPage page("U", &crash_handler);
  StatusServer server;
  server.Register(&page);
  std::string content_type;
  const std::string refused =
      "<h1>Not generated minidump, you can only use this once every 1m.</h1>";
  // The last dump time starts at 0 on the monotonic clock.
  FakeClock::SetNowSeconds(59);
  EXPECT_EQ(refused, page.GenerateStatusPage(""));
  EXPECT_TRUE(ListFiles(directory_, ".dmp").empty());

  FakeClock::SetNowSeconds(100);
  EXPECT_THAT(server.HandleRequest("/client-minidump.dmp", &content_type),
              HasSubstr("Stored minidump to " + page.last_dump_path()));
  const std::string first = page.last_dump_path();
  EXPECT_THAT(first,
              MatchesRegex(directory_ + "/mount\\.varnelo\\.U\\.[0-9]+\\.dmp"));
  struct stat status;
  ASSERT_EQ(0, ::stat(first.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  std::string error;
  EXPECT_THAT(ReadMinidump(first, &error)["trailer"].get<std::string>(),
              HasSubstr("internal_stackdump.txt"));
  EXPECT_EQ("", error);

  FakeClock::SetNowSeconds(159);
  EXPECT_EQ(refused, page.GenerateStatusPage(""));
  FakeClock::SetNowSeconds(160);
  EXPECT_THAT(page.GenerateStatusPage(""), HasSubstr("Stored minidump to "));
  // The new dump replaces the page's previous file.
  EXPECT_NE(first, page.last_dump_path());
  EXPECT_THAT(ListFiles(directory_, ".dmp"),
              ElementsAre(page.last_dump_path()));
  EXPECT_FALSE(page.IsListedInJson());
  EXPECT_EQ(kHtml, page.GetFormat("/anything"));
  server.Unregister(&page);
}

TEST_F(BreakPadStatusPageTest, UnwritableTemporaryDirectoryIsReported) {
  const std::string missing = directory_ + "/missing";
  ScopedEnv temporary("TMPDIR", missing.c_str());
  BreakPad crash_handler(directory_ + "/dumps", false, false, nullptr);
  BreakPadStatusPage page("U", &crash_handler);
  FakeClock::SetNowSeconds(100);
  EXPECT_THAT(page.GenerateStatusPage(""),
              HasSubstr("Failed to create minidump"));
  // The interval counts from the failed attempt too.
  FakeClock::SetNowSeconds(130);
  EXPECT_THAT(page.GenerateStatusPage(""), HasSubstr("Not generated minidump"));
}

}  // namespace
}  // namespace varnelo
