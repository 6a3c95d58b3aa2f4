// Copyright the libvarnelo authors.

#include "base/journal.h"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/journal_memory_source.h"
#include "base/string_utils.h"
#include "base/log_capture_for_testing.h"
#include "base/log.h"

namespace varnelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Entry = InMemoryJournalSource::Entry;
using Json = nlohmann::json;

// An entry as the library's logger writes it.
Entry LibraryEntry(int number, int priority = 6) {
  Entry entry;
  entry.data = {"MESSAGE=message " + std::to_string(number),
                "PRIORITY=" + std::to_string(priority),
                "SOFTWARE=varnelo",
                "SYSLOG_IDENTIFIER=tool",
                "_PID=4242",
                "_UID=1000",
                "_BOOT_ID=b00700000000000000000000000000b0",
                "_SOURCE_REALTIME_TIMESTAMP=" +
                    std::to_string(1700000000000000LL + number)};
  entry.realtime_usec = 1700000000000100ULL + static_cast<uint64_t>(number);
  entry.monotonic_usec = 5000 + static_cast<uint64_t>(number);
  entry.cursor = "s=cursor" + std::to_string(number);
  return entry;
}

std::vector<Entry> LibraryEntries(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(LibraryEntry(i, i % 8));
  return entries;
}

struct Query {
  int64_t max_entries = 0;
  bool own_software_only = false;
  Journalctl::JsonType json_type = Journalctl::JSON;
  bool html = false;
  int pid = 0;
  std::string service_uuid;
  int max_priority = -1;
  bool kernel_only = false;
  int64_t since_usec = 0;
};

// Runs GetLog on `entries`; `setup` may adjust the source first.
std::string GetLog(std::vector<Entry> entries, const Query& query,
                   void (*setup)(InMemoryJournalSource*) = nullptr) {
  auto open = [&](std::unique_ptr<JournalSource>* source) {
    auto memory = std::make_unique<InMemoryJournalSource>(std::move(entries));
    if (setup != nullptr) setup(memory.get());
    *source = std::move(memory);
    return 0;
  };
  return Journalctl::GetLog(open, query.max_entries, query.own_software_only,
                            query.json_type, query.html, query.pid,
                            query.service_uuid, query.max_priority,
                            query.kernel_only, query.since_usec);
}

// The MESSAGE of every entry of a JSON result, in order.
std::vector<std::string> Messages(const std::string& json_text) {
  std::vector<std::string> messages;
  for (const Json& entry : Json::parse(json_text))
    messages.push_back(entry.at("MESSAGE"));
  return messages;
}

using test_support::LoggedBy;

TEST(JournalctlTest, SelectionByMatches) {
  std::vector<Entry> entries = LibraryEntries(8);
  Entry foreign;
  foreign.data = {"MESSAGE=foreign", "PRIORITY=3", "_PID=1",
                  "_TRANSPORT=kernel"};
  entries.push_back(foreign);

  Query query;
  query.max_priority = 3;
  EXPECT_THAT(Messages(GetLog(entries, query)),
              ElementsAre("message 0", "message 1", "message 2", "message 3",
                          "foreign"));
  query.own_software_only = true;
  EXPECT_THAT(Messages(GetLog(entries, query)),
              ElementsAre("message 0", "message 1", "message 2", "message 3"));

  Query any_priority;
  EXPECT_EQ(9u, Messages(GetLog(entries, any_priority)).size());
  any_priority.pid = 1;
  EXPECT_THAT(Messages(GetLog(entries, any_priority)), ElementsAre("foreign"));
  Query kernel;
  kernel.kernel_only = true;
  EXPECT_THAT(Messages(GetLog(entries, kernel)), ElementsAre("foreign"));
}

TEST(JournalctlTest, MatchesAreAddedInOrder) {
  auto open = [](std::unique_ptr<JournalSource>* out) {
    *out = std::make_unique<InMemoryJournalSource>(std::vector<Entry>{});
    return 0;
  };
  // A source that records the matches it is given.
  std::vector<std::string> seen;
  auto recording_open = [&](std::unique_ptr<JournalSource>* out) {
    const int result = open(out);
    struct Spy : JournalSource {
      Spy(std::unique_ptr<JournalSource> inner, std::vector<std::string>* seen)
          : inner_(std::move(inner)), seen_(seen) {}
      int AddMatch(const std::string& m) override {
        seen_->push_back(m);
        return inner_->AddMatch(m);
      }
      int SeekHead() override { return inner_->SeekHead(); }
      int SeekTail() override { return inner_->SeekTail(); }
      int SeekRealtimeUsec(uint64_t u) override {
        return inner_->SeekRealtimeUsec(u);
      }
      int PreviousSkip(uint64_t s) override { return inner_->PreviousSkip(s); }
      int Next() override { return inner_->Next(); }
      int GetData(std::vector<std::string>* d) override {
        return inner_->GetData(d);
      }
      int GetRealtimeUsec(uint64_t* u) override {
        return inner_->GetRealtimeUsec(u);
      }
      int GetMonotonicUsec(uint64_t* u, std::string* b) override {
        return inner_->GetMonotonicUsec(u, b);
      }
      int GetCursor(std::string* c) override { return inner_->GetCursor(c); }
      std::unique_ptr<JournalSource> inner_;
      std::vector<std::string>* seen_;
    };
    *out = std::make_unique<Spy>(std::move(*out), &seen);
    return result;
  };
  Journalctl::GetLog(recording_open, 100, true, Journalctl::JSON, false, 42,
                     "u-1", 2, true, 0);
  EXPECT_THAT(seen, ElementsAre("VARNELO_SERVICE_UUID=u-1", "_PID=42",
                                "SOFTWARE=varnelo", "_TRANSPORT=kernel",
                                "PRIORITY=0", "PRIORITY=1", "PRIORITY=2"));

  // Whatever priority is asked for, the number of matches stays bounded.
  seen.clear();
  Journalctl::GetLog(recording_open, 1, false, Journalctl::JSON, false, 0, "",
                     INT_MAX, false, 0);
  EXPECT_EQ(256u, seen.size());
  EXPECT_EQ("PRIORITY=255", seen.back());
}

TEST(JournalctlTest, Positioning) {
  const std::vector<Entry> entries = LibraryEntries(10);
  Query newest;
  newest.max_entries = 5;
  EXPECT_THAT(Messages(GetLog(entries, newest)),
              ElementsAre("message 5", "message 6", "message 7", "message 8",
                          "message 9"));
  newest.max_entries = 50;
  EXPECT_EQ(10u, Messages(GetLog(entries, newest)).size());

  Query all;
  EXPECT_EQ(10u, Messages(GetLog(entries, all)).size());

  Query since;
  since.since_usec = 1700000000000100LL + 7;
  EXPECT_THAT(Messages(GetLog(entries, since)),
              ElementsAre("message 7", "message 8", "message 9"));
  since.max_entries = 2;
  EXPECT_THAT(Messages(GetLog(entries, since)),
              ElementsAre("message 7", "message 8"));

  // Selection and tail together: the newest matching entries.
  Query newest_errors;
  newest_errors.max_entries = 2;
  newest_errors.max_priority = 3;
  EXPECT_THAT(Messages(GetLog(entries, newest_errors)),
              ElementsAre("message 8", "message 9"));
}

TEST(JournalctlTest, EntryCountIsBounded) {
  std::vector<Entry> entries(Journalctl::kMaxEntries + 5);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].data = {"MESSAGE=message " + std::to_string(i)};
  }
  Query all;
  EXPECT_EQ(static_cast<size_t>(Journalctl::kMaxEntries),
            Messages(GetLog(entries, all)).size());
  Query huge;
  huge.max_entries = INT64_MAX;
  const std::vector<std::string> newest = Messages(GetLog(entries, huge));
  ASSERT_EQ(static_cast<size_t>(Journalctl::kMaxEntries), newest.size());
  EXPECT_EQ("message " + std::to_string(Journalctl::kMaxEntries + 4),
            newest.back());
}

TEST(JournalctlTest, FieldsOfTheJsonForms) {
  const std::vector<Entry> entries = {LibraryEntry(1)};
  Query user;
  const Json user_fields = Json::parse(GetLog(entries, user))[0];
  EXPECT_TRUE(user_fields.contains("_PID"));
  EXPECT_TRUE(user_fields.contains("_BOOT_ID"));
  EXPECT_TRUE(user_fields.contains("_SOURCE_REALTIME_TIMESTAMP"));
  EXPECT_TRUE(user_fields.contains("SOFTWARE"));
  EXPECT_FALSE(user_fields.contains("_UID"));
  EXPECT_FALSE(user_fields.contains("__CURSOR"));

  Query full;
  full.json_type = Journalctl::JSON_FULL;
  const Json all_fields = Json::parse(GetLog(entries, full))[0];
  EXPECT_EQ("s=cursor1", all_fields.at("__CURSOR"));
  EXPECT_EQ("5001", all_fields.at("__MONOTONIC_TIMESTAMP"));
  EXPECT_EQ("1700000000000101", all_fields.at("__REALTIME_TIMESTAMP"));
  EXPECT_EQ("0123456789abcdef0123456789abcdef", all_fields.at("__BOOT_ID"));
  EXPECT_EQ("1000", all_fields.at("_UID"));
}

TEST(JournalctlTest, ExactJsonText) {
  Entry a;
  a.data = {"PRIORITY=6", "MESSAGE=first", "A=1", "A=2"};
  Entry b;
  b.data = {"MESSAGE=second", "PRIORITY=4"};
  Query query;
  EXPECT_EQ(
      "[\n{\n  \"A\": \"2\",\n  \"MESSAGE\": \"first\",\n  \"PRIORITY\": "
      "\"6\"\n},\n"
      "{\n  \"MESSAGE\": \"second\",\n  \"PRIORITY\": \"4\"\n}\n]",
      GetLog({a, b}, query));
  EXPECT_EQ("[\n\n]", GetLog({}, query));
  query.json_type = Journalctl::NO_JSON;
  EXPECT_EQ("", GetLog({}, query));
}

TEST(JournalctlTest, BytesThatAreNotUtf8AreReplaced) {
  Entry entry;
  entry.data = {"MESSAGE=bad \xff byte", "PRIORITY=6"};
  Query query;
  EXPECT_THAT(Messages(GetLog({entry}, query)),
              ElementsAre("bad \xEF\xBF\xBD byte"));
}

TEST(JournalctlTest, HtmlJsonIsEscapedInsidePre) {
  Entry entry;
  entry.data = {"MESSAGE=</pre><script>alert(1)</script>", "PRIORITY=6"};
  Query query;
  query.html = true;
  const std::string page = GetLog({entry}, query);
  EXPECT_EQ(0u, page.find("<pre>[\n"));
  EXPECT_EQ(page.size() - 7, page.find("]</pre>"));
  EXPECT_THAT(page,
              HasSubstr("&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
}

TEST(JournalctlTest, DefectiveEntries) {
  Entry unsplittable = LibraryEntry(1);
  unsplittable.data.push_back("BROKEN");
  Entry no_bookkeeping = LibraryEntry(2);
  no_bookkeeping.bookkeeping_fails = true;
  const std::vector<Entry> entries = {unsplittable, no_bookkeeping,
                                      LibraryEntry(3)};

  std::string json;
  const std::string logged = LoggedBy([&] {
    Query query;
    json = GetLog(entries, query);
  });
  EXPECT_THAT(Messages(json),
              ElementsAre("message 1", "message 2", "message 3"));
  EXPECT_THAT(logged, HasSubstr("Failed to split a log field BROKEN"));

  std::string full;
  const std::string full_logged = LoggedBy([&] {
    Query query;
    query.json_type = Journalctl::JSON_FULL;
    full = GetLog(entries, query);
  });
  EXPECT_THAT(Messages(full), ElementsAre("message 1", "message 3"));
  EXPECT_THAT(full_logged,
              HasSubstr("Failed to get systemd internal log fields 5: "));
}

TEST(JournalctlTest, FailuresGiveEmptyText) {
  struct Case {
    const char* name;
    void (*setup)(InMemoryJournalSource*);
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"match", [](InMemoryJournalSource* s) { s->add_match_error = -EINVAL; },
       "Failed to add matches for journal 22: "},
      {"seek", [](InMemoryJournalSource* s) { s->seek_error = -EIO; },
       "Failed to seek journal 5: "},
  };
  for (const Case& c : cases) {
    std::string result = "unset";
    const std::string logged = LoggedBy([&] {
      Query query;
      query.max_priority = 6;
      query.max_entries = 3;
      result = GetLog(LibraryEntries(3), query, c.setup);
    });
    EXPECT_EQ("", result) << c.name;
    EXPECT_THAT(logged, HasSubstr(c.logged)) << c.name;
  }

  std::string result = "unset";
  const std::string logged = LoggedBy([&] {
    result = Journalctl::GetLog(
        [](std::unique_ptr<JournalSource>*) { return -ENOENT; }, 0, false,
        Journalctl::JSON, false, 0, "", -1, false, 0);
  });
  EXPECT_EQ("", result);
  EXPECT_THAT(logged,
              HasSubstr("Failed to open journal 2: No such file or directory"));
}

TEST(JournalctlTest, LogLinesThroughFormatEntries) {
  Query query;
  query.json_type = Journalctl::NO_JSON;
  const std::string lines =
      GetLog({LibraryEntry(1), LibraryEntry(2, 3)}, query);
  EXPECT_EQ(FormatLogPrefix(1700000000, 1, 4242, nullptr, "tool", 6) +
                "message 1\n" +
                FormatLogPrefix(1700000000, 2, 4242, nullptr, "tool", 3) +
                "message 2\n",
            lines);
}

TEST(FormatEntriesTest, PlainLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"thread id before process id",
       R"({"MESSAGE":"m","PRIORITY":"4","TID":"77","_PID":"5","__REALTIME_TIMESTAMP":"3000001"})",
       FormatLogPrefix(3, 1, 77, nullptr, nullptr, 4) + "m\n"},
      {"source time before journal time; version and identifier",
       R"({"MESSAGE":"m","PRIORITY":"6","_PID":"5","_SOURCE_REALTIME_TIMESTAMP":"7000002",)"
       R"("__REALTIME_TIMESTAMP":"9000000","VARNELO_SHORT_VERSION":"3.0.0","SYSLOG_IDENTIFIER":"id"},)",
       FormatLogPrefix(7, 2, 5, "3.0.0", "id", 6) + "m\n"},
      {"no thread at all",
       R"({"MESSAGE":"m","PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})",
       FormatLogPrefix(0, 1, 0, nullptr, nullptr, 6) + "m\n"},
      {"message that is not text",
       R"({"MESSAGE":[1,2],"PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})",
       FormatLogPrefix(0, 1, 0, nullptr, nullptr, 6) +
           "JOURNALD MESSAGE IS NOT A STRING: array, from "
           R"({"MESSAGE":[1,2],"PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})"
           "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rendered, Journalctl::FormatEntries(c.text, false)) << c.name;
  }
}

TEST(FormatEntriesTest, UnusableLinesAreSkippedAndLogged) {
  const std::string good =
      R"({"MESSAGE":"ok","PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})";
  const std::vector<std::string> bad = {
      "not json",
      R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":"1"})",
      R"({"MESSAGE":"m","PRIORITY":"6"})",
      R"({"MESSAGE":"m","PRIORITY":"six","__REALTIME_TIMESTAMP":"1"})",
      R"({"MESSAGE":"m","PRIORITY":6,"__REALTIME_TIMESTAMP":"1"})",
      R"({"MESSAGE":"m","PRIORITY":"6","TID":"x","__REALTIME_TIMESTAMP":"1"})",
  };
  for (const std::string& line : bad) {
    std::string rendered;
    const std::string logged = LoggedBy([&] {
      rendered = Journalctl::FormatEntries(line + "\n" + good, false);
    });
    EXPECT_EQ(FormatLogPrefix(0, 1, 0, nullptr, nullptr, 6) + "ok\n", rendered)
        << line;
    EXPECT_THAT(logged, HasSubstr("Failed to parse journalctl log entry: "))
        << line;
    EXPECT_THAT(logged, HasSubstr(line)) << line;
  }
  // A missing message is found after the prefix has been written.
  EXPECT_EQ(FormatLogPrefix(0, 1, 0, nullptr, nullptr, 6),
            Journalctl::FormatEntries(
                R"({"PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})", false));
}

TEST(FormatEntriesTest, HtmlBlocks) {
  const std::string line =
      R"({"MESSAGE":"<b>hi</b>","PRIORITY":"6","SYSLOG_IDENTIFIER":"<id>",)"
      R"("__CURSOR":"c","__REALTIME_TIMESTAMP":"1","X":"a&b"})";
  EXPECT_EQ("<div class=\"logmessage\"><div class=\"metadata\"><pre>" +
                HtmlEscape(FormatLogPrefix(0, 1, 0, nullptr, "<id>", 6)) +
                "</pre><div class=\"fullmessage\"><pre>"
                "PRIORITY: 6\nSYSLOG_IDENTIFIER: &lt;id&gt;\nX: "
                "a&amp;b\n__REALTIME_TIMESTAMP: 1\n"
                "</pre></div></div><pre "
                "class=\"info\">&lt;b&gt;hi&lt;/b&gt;</pre></div>\n",
            Journalctl::FormatEntries(line, true));
}

TEST(FormatEntriesTest, LevelClasses) {
  const std::vector<std::pair<int, std::string>> classes = {
      {0, "emerg"}, {1, "other"}, {2, "other"}, {3, "error"}, {4, "warning"},
      {5, "other"}, {6, "info"},  {7, "other"}, {8, "other"}};
  for (const auto& [level, css_class] : classes) {
    const std::string line = R"({"MESSAGE":"m","PRIORITY":")" +
                             std::to_string(level) +
                             R"(","__REALTIME_TIMESTAMP":"1"})";
    EXPECT_THAT(Journalctl::FormatEntries(line, true),
                HasSubstr("<pre class=\"" + css_class + "\">m</pre>"))
        << level;
  }
}

TEST(JournalctlTest, LocalJournalCanBeRead) {
  // No journal daemon needs to run: the result is a (possibly empty) array
  // or, when the journal cannot be opened, the empty text.
  const std::string result =
      Journalctl::GetLog(5, true, Journalctl::JSON, false, 0, "", -1, false, 0);
  if (!result.empty()) {
    EXPECT_TRUE(Json::parse(result).is_array());
  }
}

}  // namespace
}  // namespace varnelo
