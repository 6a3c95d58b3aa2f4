// Copyright the libvarnelo authors.

#include "util/status/log_buffer.h"

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/journal_memory_source.h"
#include "base/system_info.h"

namespace varnelo {
namespace util {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Entry = InMemoryJournalSource::Entry;

Entry JournalEntry(int number, int priority, const std::string& message) {
  Entry entry;
  entry.data = {"MESSAGE=" + message, "PRIORITY=" + std::to_string(priority),
                "SOFTWARE=varnelo", "_PID=" + std::to_string(GetPid()),
                "_SOURCE_REALTIME_TIMESTAMP=" +
                    std::to_string(1700000000000000LL + number)};
  entry.realtime_usec = 1700000000000000ULL + static_cast<uint64_t>(number);
  entry.cursor = "s=" + std::to_string(number);
  return entry;
}

// A journal in memory that records the matches each request added.
class RecordingSource : public InMemoryJournalSource {
 public:
  RecordingSource(std::vector<Entry> entries,
                  std::vector<std::string>* recorded)
      : InMemoryJournalSource(std::move(entries)), recorded_(recorded) {}
  ~RecordingSource() override { *recorded_ = matches(); }

 private:
  std::vector<std::string>* recorded_;
};

class LogBufferJournalTest : public ::testing::Test {
 protected:
  LogBuffer MakeBuffer() {
    return LogBuffer(3, [this](std::unique_ptr<JournalSource>* source) {
      ++opens_;
      source->reset(new RecordingSource(entries_, &matches_));
      return 0;
    });
  }

  std::vector<Entry> entries_;
  std::vector<std::string> matches_;
  int opens_ = 0;
};

TEST(LogBufferQueryTest, SubPathWords) {
  struct Case {
    std::string sub_path;
    int64_t count;
    bool product_wide;
    int json_type;
    int max_level;
    bool kernel;
    int64_t since_usec;
  };
  const int64_t kMax = LogBuffer::kMaxCount;
  const Case cases[] = {
      {"", 100, false, 0, 6, false, 0},
      {"/raw", 100, false, 0, 6, false, 0},
      {"/50/warning", 50, false, 0, 4, false, 0},
      {"/varnelo/json-full/debug/dmesg", 100, true, 2, 7, true, 0},
      {"/json/error", 100, false, 1, 3, false, 0},
      {"/error/debug/json/json-full", 100, false, 2, 7, false, 0},
      {"/since=1700000000000000", 100, false, 0, 6, false, 1700000000000000},
      {"/since=12abc", 100, false, 0, 6, false, 12},
      {"/since=0", 100, false, 0, 6, false, 0},
      {"/since=abc", 100, false, 0, 6, false, 0},
      {"/since=1=2", 100, false, 0, 6, false, 0},
      {"/since=99999999999999999999", 100, false, 0, 6, false, 0},
      {"/abc", 100, false, 0, 6, false, 0},
      {"/7x/20", 20, false, 0, 6, false, 0},
      {"/-5", -5, false, 0, 6, false, 0},
      {"/ +8", 8, false, 0, 6, false, 0},
      // Counts from the request are bounded; numbers that do not fit are
      // ignored.
      {"/50000", kMax, false, 0, 6, false, 0},
      {"/-9223372036854775808", -kMax, false, 0, 6, false, 0},
      {"/9223372036854775807", kMax, false, 0, 6, false, 0},
      {"/9223372036854775808", 100, false, 0, 6, false, 0},
  };
  for (const Case& c : cases) {
    LogBuffer::JournalQuery q = LogBuffer::ParseQuery(c.sub_path);
    EXPECT_EQ(c.count, q.count) << c.sub_path;
    EXPECT_EQ(c.product_wide, q.product_wide) << c.sub_path;
    EXPECT_EQ(c.json_type, q.json_type) << c.sub_path;
    EXPECT_EQ(c.max_level, q.max_level) << c.sub_path;
    EXPECT_EQ(c.kernel, q.kernel) << c.sub_path;
    EXPECT_EQ(c.since_usec, q.since_usec) << c.sub_path;
  }
}

TEST(LogBufferQueryTest, Links) {
  EXPECT_EQ(
      "<a style=\"padding: 5px;\" href=\"/log/-3/json/varnelo/debug/\">x</a>",
      LogBuffer::MakeLink("x", 2, true, -3, 7));
  EXPECT_EQ("<a style=\"padding: 5px;\" href=\"/log/10/\">y</a>",
            LogBuffer::MakeLink("y", 0, false, 10, 5));
}

TEST(LogBufferQueryTest, FormatBySubPath) {
  LogBuffer buffer(3);
  EXPECT_EQ(kHtml, buffer.GetFormat(""));
  EXPECT_EQ(kHtml, buffer.GetFormat("/json"));
  EXPECT_EQ(kText, buffer.GetFormat("/raw"));
  EXPECT_EQ(kJson, buffer.GetFormat("/raw/json"));
  EXPECT_EQ(kJson, buffer.GetFormat("/json/raw"));
}

TEST_F(LogBufferJournalTest, SelectsThisProcessAtTheRequestedLevels) {
  entries_ = {JournalEntry(1, 3, "first"), JournalEntry(2, 6, "info only"),
              JournalEntry(3, 4, "second")};
  LogBuffer buffer = MakeBuffer();
  std::string html = buffer.RenderJournal("/50/warning", true);
  EXPECT_THAT(matches_, ElementsAre("_PID=" + std::to_string(GetPid()),
                                    "PRIORITY=0", "PRIORITY=1", "PRIORITY=2",
                                    "PRIORITY=3", "PRIORITY=4"));
  EXPECT_THAT(html, HasSubstr("first"));
  EXPECT_THAT(html, HasSubstr("second"));
  EXPECT_THAT(html, Not(HasSubstr("info only")));
  // The links come first, in order, each keeping the other settings.
  EXPECT_EQ(0u,
            html.find("<a style=\"padding: 5px;\" href=\"/log/50/varnelo/"
                      "warning/\">Varnelo logs</a>"
                      "<a style=\"padding: 5px;\" href=\"/log/100/warning/\">"
                      "More entries</a>"
                      "<a style=\"padding: 5px;\" href=\"/log/50/\">"
                      "Infos and above</a>"
                      "<a style=\"padding: 5px;\" href=\"/log/50/error/\">"
                      "Errors and above</a>"
                      "<a style=\"padding: 5px;\" href=\"/log/50/json/"
                      "warning/\">JSON output</a><div class=\"logmessage\">"));
  EXPECT_THAT(html, Not(HasSubstr("Warnings and above")));

  std::string text = buffer.RenderJournal("/50/warning", false);
  EXPECT_THAT(text, Not(HasSubstr("<a ")));
  EXPECT_THAT(text, HasSubstr("first\n"));
}

TEST_F(LogBufferJournalTest, ServiceProductAndKernelSelection) {
  entries_ = {JournalEntry(1, 6, "m")};
  entries_[0].data.push_back("VARNELO_SERVICE_UUID=svc-1");
  LogBuffer buffer = MakeBuffer();

  buffer.RenderJournal("/varnelo/json", false);
  EXPECT_THAT(matches_, Contains("SOFTWARE=varnelo"));
  EXPECT_THAT(matches_, Not(Contains(HasSubstr("_PID="))));

  buffer.SetServiceUuid("svc-1");
  std::string json = buffer.RenderJournal("/json", false);
  EXPECT_EQ("VARNELO_SERVICE_UUID=svc-1", matches_.front());
  EXPECT_THAT(matches_, Not(Contains(HasSubstr("_PID="))));
  nlohmann::json parsed = nlohmann::json::parse(json);
  ASSERT_EQ(1u, parsed.size());
  EXPECT_EQ("m", parsed[0]["MESSAGE"]);

  buffer.RenderJournal("/dmesg", false);
  EXPECT_THAT(matches_, Contains("_TRANSPORT=kernel"));
  EXPECT_THAT(matches_, Not(Contains(HasSubstr("VARNELO_SERVICE_UUID"))));
}

TEST_F(LogBufferJournalTest, HtmlPageEscapesJournalText) {
  entries_ = {JournalEntry(1, 3, "<script>alert(1)</script>")};
  entries_[0].data.push_back("CODE_FILE=<b>.cc");
  LogBuffer buffer = MakeBuffer();
  for (const char* sub_path : {"", "/json", "/json-full"}) {
    std::string html = buffer.GenerateStatusPage(sub_path);
    EXPECT_EQ(0u, html.find("<div class=\"journalctl\"><a ")) << sub_path;
    EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"))
        << sub_path;
    EXPECT_THAT(html, Not(HasSubstr("<script>"))) << sub_path;
    EXPECT_THAT(html, Not(HasSubstr("<b>"))) << sub_path;
  }
}

TEST_F(LogBufferJournalTest, HugeCountIsReadAsTheCap) {
  entries_ = {JournalEntry(1, 6, "m")};
  LogBuffer buffer = MakeBuffer();
  std::string html = buffer.RenderJournal("/99999999999/json", true);
  EXPECT_THAT(html, HasSubstr("href=\"/log/10000/json/\">More entries"));
}

// Without entries the page shows the ring: for a journal that cannot be
// opened, one that is empty (the JSON forms would otherwise answer an empty
// array) and one that cannot be positioned.
TEST(LogBufferFallbackTest, RingWhenTheJournalYieldsNothing) {
  const JournalOpener openers[] = {
      [](std::unique_ptr<JournalSource>*) { return -ENOENT; },
      [](std::unique_ptr<JournalSource>* source) {
        source->reset(new InMemoryJournalSource({}));
        return 0;
      },
      [](std::unique_ptr<JournalSource>* source) {
        auto journal = std::make_unique<InMemoryJournalSource>(
            std::vector<Entry>{JournalEntry(1, 3, "x")});
        journal->seek_error = -EIO;
        *source = std::move(journal);
        return 0;
      },
  };
  for (const JournalOpener& open : openers) {
    LogBuffer buffer(3, open);
    EXPECT_EQ(
        "Showing the last 3 entries from the client log.<br>"
        "<br><b>No errors.</b>\n",
        buffer.GenerateStatusPage(""));
    for (int i = 1; i <= 4; ++i) buffer.Log("line " + std::to_string(i));
    buffer.Log("a <tag> & more");
    EXPECT_EQ("line 3\nline 4\na <tag> & more\n", buffer.GenerateText("/raw"));
    EXPECT_EQ("line 3\nline 4\na <tag> & more\n",
              buffer.GenerateJson("/raw/json"));
    EXPECT_EQ("line 3\nline 4\na <tag> & more\n",
              buffer.GenerateJson("/raw/json-full"));
    EXPECT_EQ(
        "Showing the last 3 entries from the client log.<br>"
        "<pre style=\"font-size: 10pt\">line 3\nline 4\n"
        "a &lt;tag&gt; &amp; more\n</pre>",
        buffer.GenerateStatusPage("/json"));
  }
}

TEST(LogBufferRingTest, KeepsTheNewestLinesUpToCapacity) {
  LogBuffer buffer(1000,
                   [](std::unique_ptr<JournalSource>*) { return -ENOENT; });
  EXPECT_EQ(1000, buffer.capacity());
  for (int i = 1; i <= 1001; ++i) buffer.Log(std::to_string(i));
  std::list<std::string> lines = buffer.GetLines();
  ASSERT_EQ(1000u, lines.size());
  EXPECT_EQ("2", lines.front());
  EXPECT_EQ("1001", lines.back());
  EXPECT_EQ(1, LogBuffer(-4).capacity());
}

// Loggers append while the page renders from copies; the ring keeps its
// bound and every rendered line is one that was logged whole.
TEST(LogBufferConcurrentTest, LoggingWhileRendering) {
  LogBuffer buffer(50, [](std::unique_ptr<JournalSource>*) { return -ENOENT; });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&buffer, t] {
      for (int i = 0; i < 500; ++i) {
        buffer.Log("thread " + std::to_string(t) + " line " +
                   std::to_string(i));
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    std::list<std::string> lines = buffer.GetLines();
    EXPECT_LE(lines.size(), 50u);
    for (const std::string& line : lines) EXPECT_EQ(0u, line.find("thread "));
    buffer.GenerateText("/raw");
  }
  for (std::thread& logger : loggers) logger.join();
  EXPECT_EQ(50u, buffer.GetLines().size());
}

}  // namespace
}  // namespace util
}  // namespace varnelo
