// Copyright the libvarnelo authors.

#include "net/name_resolution.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture_for_testing.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace name_resolution_test {
namespace {

using name_resolution_internal::ParseSrvAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Bytes = std::vector<uint8_t>;

Bytes Name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Byte by byte: g++'s bounds check misreads a range insert here at -O3.
void Append(Bytes* out, const Bytes& more) {
  for (const uint8_t byte : more) out->push_back(byte);
}

// An answer to "_s._tcp.example" with the given records (each complete:
// owner pointer, type, class, TTL, data length and data).
Bytes Answer(uint16_t answers, const std::vector<Bytes>& records) {
  Bytes out = {0x12,
               0x34,
               0x81,
               0x80,
               0,
               1,
               static_cast<uint8_t>(answers >> 8),
               static_cast<uint8_t>(answers),
               0,
               0,
               0,
               0};
  Append(&out, Name("_s._tcp.example"));
  Append(&out, {0, 33, 0, 1});
  for (const Bytes& record : records) Append(&out, record);
  return out;
}

Bytes SrvRecord(uint16_t port, const std::string& target) {
  const Bytes name = Name(target);
  Bytes out = {0xc0,
               12,
               0,
               33,
               0,
               1,
               0,
               0,
               0,
               60,
               0,
               static_cast<uint8_t>(6 + name.size()),
               0,
               10,
               0,
               20,
               static_cast<uint8_t>(port >> 8),
               static_cast<uint8_t>(port)};
  Append(&out, name);
  return out;
}

std::vector<std::string> Parse(const Bytes& answer,
                               std::string* logged = nullptr) {
  std::vector<std::string> result;
  const std::string lines = test_support::LoggedBy(
      [&] { result = ParseSrvAnswer(answer.data(), answer.size()); });
  if (logged != nullptr) *logged = lines;
  return result;
}

TEST(SrvAnswerParserTest, TargetsAndPortsInOrder) {
  EXPECT_THAT(Parse(Answer(2, {SrvRecord(7861, "a.example"),
                               SrvRecord(1, "b.example")})),
              ElementsAre("a.example:7861", "b.example:1"));
  // A target compressed into the question's name.
  Bytes compressed = {0xc0, 12, 0, 33, 0, 1, 0,    0,    0,    60,
                      0,    8,  0, 0,  0, 0, 0x1e, 0x15, 0xc0, 12};
  EXPECT_THAT(Parse(Answer(1, {compressed})),
              ElementsAre("_s._tcp.example:7701"));
  EXPECT_TRUE(Parse(Answer(0, {})).empty());
}

TEST(SrvAnswerParserTest, MalformedAnswers) {
  const Bytes good = SrvRecord(9000, "good.example");
  struct Case {
    const char* name;
    Bytes answer;
    std::vector<std::string> expected;
    const char* logged;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"shorter than a header", Bytes(11, 0), {}, "Invalid SRV response"});
  {
    Bytes a = Answer(1, {good});
    a.resize(12 + 5);
    cases.push_back({"question cut", a, {}, "Invalid SRV response"});
  }
  {
    Bytes a = Answer(1, {good});
    a[5] = 40;  // forty questions announced
    cases.push_back(
        {"questions beyond the answer", a, {}, "Invalid SRV response"});
  }
  {
    Bytes a = Answer(1, {good});
    a[12] = 0xc0;  // the question's name points at itself: skipped as a
    a[13] = 12;    // pointer, the records then start inside the old name
    cases.push_back({"question name points at itself",
                     a,
                     {},
                     "Could not expand (first) SRV record host"});
  }
  {
    Bytes record = good;
    record[0] = 0xc0;
    record[1] = 0xff;  // owner points past the end
    cases.push_back({"owner unreadable",
                     Answer(1, {record}),
                     {},
                     "Could not expand (first) SRV record host"});
  }
  {
    Bytes a = Answer(1, {good});
    a.resize(a.size() - good.size() + 6);  // cut in the fixed fields
    cases.push_back({"record fields cut", a, {}, "Invalid SRV response"});
  }
  {
    Bytes record = good;
    record[11] = 200;  // data length beyond the answer
    cases.push_back({"data beyond the answer",
                     Answer(1, {record}),
                     {},
                     "Invalid SRV response"});
  }
  {
    Bytes record = good;
    record[11] = 6;  // no room for a target
    record.resize(12 + 6);
    cases.push_back({"no target",
                     Answer(1, {record}),
                     {},
                     "Could not expand (second) SRV record host"});
  }
  {
    Bytes record = good;
    record[11] = 8;  // the target runs past its record into the next one
    Bytes a = Answer(2, {record});
    cases.push_back({"target outside its record",
                     a,
                     {},
                     "Could not expand (second) SRV record host"});
  }
  {
    Bytes record = good;
    record[18] = 63;  // a label longer than what follows
    cases.push_back({"target label too long",
                     Answer(1, {record}),
                     {},
                     "Could not expand (second) SRV record host"});
  }
  cases.push_back({"answers announced but absent",
                   Answer(3, {good}),
                   {"good.example:9000"},
                   ""});
  {
    Bytes txt = {0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 60, 0, 3, 2, 'h', 'i'};
    cases.push_back(
        {"another type first",
         Answer(2, {txt, good}),
         {"good.example:9000"},
         "Found entry, but not of type SRV record _s._tcp.example 16"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logged;
    EXPECT_EQ(Parse(c.answer, &logged), c.expected);
    EXPECT_THAT(logged, HasSubstr(c.logged));
  }
}

TEST(SrvAnswerParserTest, RandomAnswersNeverReadOutside) {
  std::mt19937 random(1214);
  const Bytes valid =
      Answer(3, {SrvRecord(1, "one.example"), SrvRecord(2, "two.example"),
                 SrvRecord(3, "three.example")});
  test_support::LoggedBy([&] {
    for (int round = 0; round < 20000; ++round) {
      Bytes answer = valid;
      const int flips = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < flips; ++i) {
        answer[random() % answer.size()] = static_cast<uint8_t>(random());
      }
      answer.resize(random() % (answer.size() + 1));
      // Exactly sized, so that ASan sees any read past the end.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[answer.size() + 1]);
      if (!answer.empty())
        std::memcpy(exact.get(), answer.data(), answer.size());
      ParseSrvAnswer(exact.get(), answer.size());
    }
  });
}

TEST(ResolveHostnameTest, DottedIpv4NeedsNoLookupAndNamesResolve) {
  EXPECT_THAT(ResolveHostname("10.1.2.3"), ElementsAre("10.1.2.3"));
  EXPECT_THAT(ResolveHostname("::1"), ElementsAre("::1"));
  EXPECT_THAT(ResolveHostname("localhost"), ::testing::Contains("127.0.0.1"));
  std::set<std::string> none;
  const std::string logged = test_support::LoggedBy(
      [&] { none = ResolveHostname("no-such-host.invalid"); });
  EXPECT_TRUE(none.empty());
  EXPECT_THAT(logged, HasSubstr("Could not resolve no-such-host.invalid: "));
}

}  // namespace
}  // namespace name_resolution_test
}  // namespace varnelo
