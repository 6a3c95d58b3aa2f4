// Copyright the libvarnelo authors.

#include "util/logging/logging.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/version.h"
#include "util/logging/buffered_logger.h"
#include "util/logging/deduplicating_logger.h"
#include "util/logging/file_logger.h"
#include "util/logging/journald_logger.h"
#include "util/logging/logger.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets a fixed time zone for the duration of a test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_;
  std::string old_;
};

// Restores the process-wide thresholds that a test changes.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { Logging::Get()->SetLevel(kLogInfo); }
};

struct PrefixCase {
  long seconds;
  long microseconds;
  unsigned tid;
  const char* version;
  const char* label;
  int level;
  const char* expected;
};

TEST(LogPrefixTest, GoldenPrefixes) {
  ScopedTimeZone utc("UTC");
  // 2026-12-05 09:03:07 UTC and 2026-03-21 23:59:59 UTC.
  const long kDec5 = 1796461387;
  const long kMar21 = 1774137599;
  const PrefixCase cases[] = {
      {kDec5, 42000, 812, "2.3", nullptr, kLogWarning,
       "[ W | 12/ 5 09:03:07.042 | 812   | 2.3 ] "},
      {kDec5, 999999, 812, "2.3", nullptr, kLogEmergency,
       "[ e | 12/ 5 09:03:07.999 | 812   | 2.3 ] "},
      {kMar21, 0, 1234567, nullptr, nullptr, kLogTrace,
       "[ T |  3/21 23:59:59.000 | 1234567 ] "},
      {kMar21, 5000, 7, "3.0.0", "varnelo-client", kLogInfo,
       "[ I |  3/21 23:59:59.005 | 7     |       varnelo-client | 3.0.0 ] "},
      {kDec5, 0, 1, nullptr, nullptr, 9, "[ U | 12/ 5 09:03:07.000 | 1     ] "},
      {kDec5, 0, 1, nullptr, nullptr, -1,
       "[ U | 12/ 5 09:03:07.000 | 1     ] "},
  };
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(FormatLogPrefix(c.seconds, c.microseconds, c.tid, c.version,
                              c.label, c.level),
              c.expected);
  }
  // The letters of all nine levels.
  std::string letters;
  for (int level = kLogEmergency; level <= kLogTrace; ++level) {
    letters += FormatLogPrefix(kDec5, 0, 1, nullptr, nullptr, level)[2];
  }
  EXPECT_EQ(letters, "eACEWNIDT");
}

TEST(LogPrefixTest, UsesLocalTime) {
  ScopedTimeZone berlin("Europe/Berlin");
  // 09:03:07 UTC is 10:03:07 CET in December.
  EXPECT_EQ(
      FormatLogPrefix(1796461387, 42000, 812, "2.3", nullptr, kLogWarning),
      "[ W | 12/ 5 10:03:07.042 | 812   | 2.3 ] ");
}

TEST(LogLevelTest, NamesAndParsing) {
  EXPECT_STREQ(LogLevelName(kLogEmergency), "Emergency");
  EXPECT_STREQ(LogLevelName(kLogNotice), "Notice");
  EXPECT_STREQ(LogLevelName(kLogTrace), "Trace");
  EXPECT_STREQ(LogLevelName(9), "Unknown");
  EXPECT_STREQ(LogLevelName(-1), "Unknown");

  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"warn", kLogWarning}, {"Warn", kLogWarning},  {"WARN", kLogWarning},
      {"error", kLogError},  {"INFO", kLogInfo},     {"debug", kLogDebug},
      {"TRACE", kLogTrace},  {"WARNING", kLogAlert}, {"4", kLogAlert},
      {"", kLogAlert},       {"Notice", kLogAlert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLogLevel(c.text, kLogAlert), c.expected) << c.text;
  }
}

TEST_F(LoggingTest, LevelThresholds) {
  Logging* logging = Logging::Get();
  logging->SetLevel(kLogError);
  // Info and more severe are always produced (journal and ring get them).
  EXPECT_TRUE(logging->IsLevelEnabled(kLogInfo));
  EXPECT_FALSE(logging->IsLevelEnabled(kLogDebug));
  logging->SetLevel(kLogTrace);
  EXPECT_TRUE(logging->IsLevelEnabled(kLogTrace));
  logging->SetLevelFromString("debug", kLogWarning);
  EXPECT_TRUE(logging->IsLevelEnabled(kLogDebug));
  EXPECT_FALSE(logging->IsLevelEnabled(kLogTrace));
}

// One recorded call of Logger::Log.
struct Line {
  int level;
  std::string file;
  std::string prefix;
  std::string message;
};

class RecordingLogger : public Logger {
 public:
  explicit RecordingLogger(std::vector<Line>* lines,
                           std::vector<FlushReason>* flushes = nullptr)
      : lines_(lines), flushes_(flushes) {}
  void Log(int level, const char* file, const char*, int,
           const std::string& prefix, const std::string& message,
           const std::string&) override {
    lines_->push_back({level, file, prefix, message});
  }
  void Flush(FlushReason reason) override {
    if (flushes_ != nullptr) flushes_->push_back(reason);
  }

 private:
  std::vector<Line>* lines_;
  std::vector<FlushReason>* flushes_;
};

std::vector<std::string> Messages(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) out.push_back(line.message);
  return out;
}

// A sequence of messages, a flush written as "|P" (periodic) or "|S"
// (after a severe line), and the messages that must come out.
struct DedupCase {
  const char* name;
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

TEST(DeduplicatingLoggerTest, SequenceTable) {
  const std::string s1 = " `-> suppressed previous message 1 time";
  auto sup = [](int n) {
    return " `-> suppressed previous message " + std::to_string(n) + " times";
  };
  std::vector<std::string> hundred(101, "x");
  hundred.push_back("y");
  std::vector<std::string> two_fifty(251, "x");
  two_fifty.push_back("y");
  const DedupCase cases[] = {
      {"distinct", {"a", "b", "a"}, {"a", "b", "a"}},
      {"five times then other",
       {"a", "a", "a", "a", "a", "b"},
       {"a", sup(4), "b"}},
      {"one repeat", {"a", "a", "b"}, {"a", s1, "b"}},
      {"periodic flush", {"a", "a", "a", "a", "a", "|P"}, {"a", sup(4)}},
      {"periodic flush forgets the message",
       {"a", "a", "|P", "a"},
       {"a", s1, "a"}},
      {"severe flush keeps counting",
       {"a", "a", "|S", "a", "b"},
       {"a", sup(2), "b"}},
      {"exactly 100 repeats", hundred, {"x", sup(100), "y"}},
      {"250 repeats", two_fifty, {"x", sup(100), sup(200), sup(250), "y"}},
  };
  for (const DedupCase& c : cases) {
    std::vector<Line> lines;
    DeduplicatingLogger dedup(std::make_unique<RecordingLogger>(&lines));
    for (const std::string& message : c.input) {
      if (message == "|P") {
        dedup.Flush(kPeriodic);
      } else if (message == "|S") {
        dedup.Flush(kAfterSevereLine);
      } else {
        dedup.Log(kLogWarning, "f", "", 1, "[p] ", message, "");
      }
    }
    EXPECT_EQ(Messages(lines), c.expected) << c.name;
  }
}

TEST(DeduplicatingLoggerTest, SummaryCarriesLevelOfFirstRepeat) {
  std::vector<Line> lines;
  DeduplicatingLogger dedup(std::make_unique<RecordingLogger>(&lines));
  dedup.Log(kLogWarning, "f", "", 1, "", "a", "");
  dedup.Log(kLogError, "f", "", 1, "", "a", "");
  dedup.Log(kLogWarning, "f", "", 1, "", "a", "");
  dedup.Log(kLogWarning, "f", "", 1, "", "b", "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_EQ(lines[1].prefix.substr(0, 4), "[ E ");
  EXPECT_EQ(lines[1].file, "");
}

class RecordingJournal : public JournalWriter {
 public:
  explicit RecordingJournal(std::vector<std::vector<std::string>>* entries)
      : entries_(entries) {}
  void Send(const std::vector<std::string>& fields) override {
    entries_->push_back(fields);
  }

 private:
  std::vector<std::vector<std::string>>* entries_;
};

TEST(JournaldLoggerTest, FieldsOfOneEntry) {
  std::vector<std::vector<std::string>> entries;
  JournaldLogger journal("libvarnelo", "uuid-1", "/mnt",
                         std::make_unique<RecordingJournal>(&entries));
  journal.Log(kLogWarning, "cpp/src/util/logging", "", 3, "[prefix] ", "hello",
              "");
  journal.Log(kLogEmergency, "logging.cc", "f", 3, "", "dead", "[[\"a\"]]");
  journal.Log(kLogDebug, "a/b/c", "", 3, "", "debug", "");
  journal.Log(kLogTrace, "a/b/c", "", 3, "", "trace", "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(
      entries[0],
      ElementsAre("VARNELO_CATEGORY=util", "MESSAGE=hello", "PRIORITY=4",
                  "VARNELO_MOUNTPOINT=/mnt", "VARNELO_SERVICE_UUID=uuid-1",
                  "VARNELO_SERVICE_TYPE=libvarnelo",
                  "SYSLOG_IDENTIFIER=varnelo-libvarnelo",
                  "VARNELO_VERSION=" + GetFullVersionString(),
                  "VARNELO_SHORT_VERSION=" + GetShortVersionString(),
                  "SOFTWARE=varnelo",
                  "TID=" + std::to_string(GetLoggingThreadId())));
  // The full text with its build id, and the release version alone.
  EXPECT_THAT(entries[0][7], StartsWith("VARNELO_VERSION=3.0.0 ("));
  EXPECT_EQ(entries[0][8], "VARNELO_SHORT_VERSION=3.0.0");
  ASSERT_EQ(entries[1].size(), 12u);
  EXPECT_EQ(entries[1][0], "VARNELO_CATEGORY=unknown");
  EXPECT_EQ(entries[1][2], "PRIORITY=0");
  EXPECT_EQ(entries[1][11], "DUMPED_OBJECTS_JSON=[[\"a\"]]");
}

TEST(JournaldLoggerTest, Category) {
  EXPECT_EQ(JournaldLogger::CategoryOf("cpp/src/util/logging"), "util");
  EXPECT_EQ(JournaldLogger::CategoryOf("src/metrics/metric.cc"), "metrics");
  EXPECT_EQ(JournaldLogger::CategoryOf("util/logging.cc"), "unknown");
  EXPECT_EQ(JournaldLogger::CategoryOf("logging.cc"), "unknown");
  EXPECT_EQ(JournaldLogger::CategoryOf(""), "unknown");
}

TEST(BufferedLoggerTest, ReplaysInOrderThenPassesThrough) {
  std::vector<Line> lines;
  BufferedLogger buffer;
  buffer.Log(kLogInfo, "f", "", 1, "p1 ", "first", "");
  buffer.Log(kLogError, "f", "", 2, "p2 ", "second", "");
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(buffer.ReplayInto(std::make_unique<RecordingLogger>(&lines)));
  buffer.Log(kLogInfo, "f", "", 3, "p3 ", "third", "");
  EXPECT_THAT(Messages(lines), ElementsAre("first", "second", "third"));
  EXPECT_EQ(lines[0].prefix, "p1 ");
}

TEST(BufferedLoggerTest, StoreIsBounded) {
  std::vector<Line> lines;
  BufferedLogger buffer(/*max_records=*/3, /*max_bytes=*/1 << 20);
  for (int i = 0; i < 5; ++i) {
    // Appended rather than prefixed: g++ 12 at -O3 sees a false overlap in
    // the insert that "m" + std::string makes.
    std::string message = "m";
    message += std::to_string(i);
    buffer.Log(kLogInfo, "f", "", i, "", message, "");
  }
  EXPECT_EQ(buffer.dropped(), 2u);
  buffer.ReplayInto(std::make_unique<RecordingLogger>(&lines));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0].message, HasSubstr("Dropped 2 log lines"));
  const std::vector<std::string> messages = Messages(lines);
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 1, messages.end()),
              ElementsAre("m2", "m3", "m4"));

  BufferedLogger by_bytes(1000, 4096);
  for (int i = 0; i < 10; ++i) {
    by_bytes.Log(kLogInfo, "f", "", i, "", std::string(1000, 'x'), "");
  }
  EXPECT_GE(by_bytes.dropped(), 6u);
}

TEST(BufferedLoggerTest, ConcurrentLinesAreNeitherLostNorReordered) {
  std::vector<Line> lines;
  BufferedLogger buffer;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      buffer.Log(kLogInfo, "f", "", i, "", std::to_string(i), "");
    }
  });
  buffer.ReplayInto(std::make_unique<RecordingLogger>(&lines));
  writer.join();
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(lines[i].message, std::to_string(i));
}

TEST(FileLoggerTest, PlainLinesAndPermanentFailure) {
  char path[] = "/tmp/varnelo_file_logger_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    FileLogger logger(fopen(path, "a"), false);
    logger.Log(kLogError, "f", "", 1, "[ E ] ", "message", "");
    logger.Flush(kPeriodic);
  }
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "[ E ] message\n");
  unlink(path);

  FILE* full = fopen("/dev/full", "a");
  ASSERT_NE(full, nullptr);
  FileLogger failing(full, false);
  failing.Log(kLogError, "f", "", 1, "[ E ] ", "message", "");
  try {
    failing.Flush(kAfterSevereLine);
    FAIL() << "no failure reported";
  } catch (const LoggerPermanentFailureException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Logging to file failed with error: 28: "));
  }
  // Switched off for good: nothing more is attempted or thrown.
  failing.Log(kLogError, "f", "", 1, "[ E ] ", "message", "");
  failing.Flush(kAfterSevereLine);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class LoggingChainTest : public LoggingTest {
 protected:
  void SetUp() override {
    logging_ = std::make_unique<Logging>(
        [this] { return std::make_unique<RecordingJournal>(&entries_); });
    char path[] = "/tmp/varnelo_logging_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
  }
  void TearDown() override {
    logging_.reset();
    unlink(path_.c_str());
    LoggingTest::TearDown();
  }
  void Write(int level, const std::string& message) {
    logging_->WriteToLog(level, "src/util/x.cc", "", 1,
                         FormatLogPrefixNow(level), message, "");
  }
  std::vector<std::string> JournalMessages() {
    std::vector<std::string> out;
    for (const auto& fields : entries_) out.push_back(fields[1]);
    return out;
  }

  std::vector<std::vector<std::string>> entries_;
  std::unique_ptr<Logging> logging_;
  std::string path_;
};

TEST_F(LoggingChainTest, LinesBeforeInitializeAreReplayedInOrder) {
  logging_->SetLevel(kLogWarning);
  Write(kLogWarning, "early warning");
  Write(kLogInfo, "early info");
  EXPECT_TRUE(entries_.empty());
  logging_->Initialize(false, path_, "NA", "uuid", "libvarnelo");
  Write(kLogError, "later error");
  Write(kLogInfo, "later info");
  logging_->Flush();
  const std::string file = ReadFile(path_);
  EXPECT_THAT(file, HasSubstr("early warning\n"));
  EXPECT_THAT(file, HasSubstr("later error\n"));
  EXPECT_LT(file.find("early warning"), file.find("later error"));
  // The level limits the file, not the journal.
  EXPECT_THAT(file, ::testing::Not(HasSubstr("info")));
  EXPECT_THAT(JournalMessages(),
              ElementsAre("MESSAGE=early warning", "MESSAGE=early info",
                          "MESSAGE=later error", "MESSAGE=later info"));
}

TEST_F(LoggingChainTest, DebugLinesReachTheFileButNotTheJournal) {
  logging_->SetLevel(kLogDebug);
  logging_->Initialize(false, path_, "NA", "uuid", "libvarnelo");
  Write(kLogDebug, "debug line");
  logging_->Flush();
  EXPECT_THAT(ReadFile(path_), HasSubstr("debug line\n"));
  EXPECT_THAT(JournalMessages(),
              ::testing::Not(::testing::Contains("MESSAGE=debug line")));
}

TEST_F(LoggingChainTest, FailingLogFileIsReportedOnceAndLoggingGoesOn) {
  logging_->Initialize(false, "/dev/full", "NA", "uuid", "libvarnelo");
  Write(kLogWarning, "first");   // flushed after a severe line: fails
  Write(kLogWarning, "second");  // the file sink is off now
  Write(kLogWarning, "third");
  int reports = 0;
  for (const std::string& message : JournalMessages()) {
    if (message.find("A log sink failed") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_THAT(JournalMessages(), ::testing::Contains("MESSAGE=third"));
}

TEST_F(LoggingChainTest, UnopenableLogFileFallsBackToStdout) {
  testing::internal::CaptureStderr();
  logging_->Initialize(false, "/nonexistent/dir/log", "NA", "uuid", "t");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to open logfile /nonexistent/dir/log: 2: "));
}

TEST_F(LoggingChainTest, HookGetsInfoAndMoreSevere) {
  struct Ring : LogHook {
    void Log(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
  } ring;
  logging_->SetLogHook(&ring);
  Write(kLogInfo, "info");
  Write(kLogDebug, "debug");
  ASSERT_EQ(ring.lines.size(), 1u);
  EXPECT_EQ(ring.lines[0].substr(0, 4), "[ I ");
  EXPECT_THAT(ring.lines[0], ::testing::EndsWith(" ] info"));
  logging_->SetLogHook(nullptr);
}

TEST(LoggingDeathTest, EmergencyLineAbortsWithTwoStderrLines) {
  EXPECT_DEATH(
      { VN_LOG(kLogEmergency) << "the end"; },
      "\\] the end\nFatal error at [0-9a-f]+:[0-9a-f]+:[0-9]+\\. Aborting "
      "process\\.");
  EXPECT_DEATH({ VN_CHECK(1 + 1 == 3) << "detail"; },
               "Assertion has failed 1 \\+ 1 == 3: detail");
}

}  // namespace
}  // namespace varnelo
