// Copyright the libvarnelo authors.

#include "crash/jemalloc_status_page.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

constexpr char kMessagesHeading[] =
    "Jemalloc diagnostic messages:\n=============================\n\n";
constexpr char kStatisticsBlock[] =
    "\n\n\nJemalloc Statistics:\n====================\n\n"
    "jemalloc is not linked";

std::string PageWithMessages(const std::string& messages) {
  return kMessagesHeading + messages + kStatisticsBlock;
}

// The page's ring is 128 KiB: too large for the stack of a test thread.
std::unique_ptr<JemallocStatusPage> NewPage() {
  return std::make_unique<JemallocStatusPage>();
}

TEST(JemallocStatusPageTest, FreshPageShowsBothHeadingsAndNoJemalloc) {
  auto page = NewPage();
  EXPECT_EQ("/jemalloc", page->GetUri());
  EXPECT_EQ("Jemalloc Statistics", page->GetTitle());
  EXPECT_EQ(kText, page->GetFormat(""));
  EXPECT_EQ(kText, page->GetFormat("/anything"));
  EXPECT_TRUE(page->IsHidden());
  EXPECT_EQ(PageWithMessages(""), page->GenerateText(""));
}

TEST(JemallocStatusPageTest, MessagesFollowEachOtherWithoutSeparator) {
  auto page = NewPage();
  GetAllocatorMessageHook()(nullptr, "first\n");
  page->AppendMessage("second\n");
  page->AppendMessage("");
  EXPECT_EQ(PageWithMessages("first\nsecond\n"), page->GenerateText("/x"));
}

TEST(JemallocStatusPageTest, RingKeepsTheLastBytesInOrder) {
  constexpr size_t kRing = JemallocStatusPage::kMessageRingBytes;
  struct Case {
    const char* name;
    std::vector<size_t> lengths;  // messages written one after the other
    uint64_t write_pos;
  };
  const Case cases[] = {
      {"one message longer than the ring", {kRing + 5}, 5},
      {"messages filling the ring exactly", {kRing - 1000, 1000}, 0},
      {"wrap in the middle of a message", {kRing - 10, 30}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = NewPage();
    std::string all;
    char letter = 'a';
    for (size_t length : c.lengths) {
      std::string message;
      for (size_t i = 0; i < length; ++i) {
        message += static_cast<char>(letter + i % 23);
      }
      ++letter;
      page->AppendMessage(message.c_str());
      all += message;
    }
    EXPECT_EQ(c.write_pos, page->write_pos());
    const std::string expected =
        all.substr(all.size() - std::min(all.size(), kRing));
    EXPECT_EQ(PageWithMessages(expected), page->GenerateText(""));
  }
}

TEST(JemallocStatusPageTest, HookFollowsTheCurrentPage) {
  auto older = NewPage();
  auto current = NewPage();
  GetAllocatorMessageHook()(nullptr, "to current\n");
  older.reset();  // not the current page: the current one stays
  GetAllocatorMessageHook()(nullptr, "still current\n");
  EXPECT_EQ(PageWithMessages("to current\nstill current\n"),
            current->GenerateText(""));
  current.reset();
  // No receiver left: the hook drops the message.
  GetAllocatorMessageHook()(nullptr, "dropped\n");
  auto fresh = NewPage();
  EXPECT_EQ(PageWithMessages(""), fresh->GenerateText(""));
}

}  // namespace
}  // namespace varnelo
