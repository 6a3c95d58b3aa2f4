// Copyright the libvarnelo authors.

#include "util/status/page_render_costs.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(PageRenderCostsTest, PageIsTheFirstSegmentOfThePath) {
  struct Case {
    const char* path;
    const char* page;
  } cases[] = {
      {"/", "/"},        {"/log", "/log"},
      {"/log/", "/log"}, {"/log/json/100", "/log"},
      {"//x", "/"},      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.page, PageRenderCosts::PageOf(c.path)) << c.path;
  }
}

TEST(PageRenderCostsTest, OneSlowRenderMovesThePageAndItsSubPaths) {
  PageRenderCosts costs;
  costs.Record("/quick", microseconds(50));
  costs.Record("/slow/a", milliseconds(50));
  EXPECT_FALSE(costs.IsSlow("/quick"));
  EXPECT_TRUE(costs.IsSlow("/slow"));
  EXPECT_TRUE(costs.IsSlow("/slow/b"));
  EXPECT_FALSE(costs.IsSlow("/slower"));
  EXPECT_FALSE(costs.IsSlow("/"));
}

TEST(PageRenderCostsTest, SlowPageStaysWhileSlowAndReturnsOnceQuick) {
  PageRenderCosts costs;
  costs.Record("/p", milliseconds(50));
  // A page that is only sometimes quick stays where it cannot hold up
  // everyone.
  for (int i = 0; i < 20; ++i) {
    costs.Record("/p", i % 2 == 0 ? microseconds(10) : milliseconds(5));
    EXPECT_TRUE(costs.IsSlow("/p")) << i;
  }
  // A page that was stalled once comes back after a run of quick renders.
  int quick_renders = 0;
  while (costs.IsSlow("/p") && quick_renders < 100) {
    costs.Record("/p", microseconds(10));
    ++quick_renders;
  }
  EXPECT_FALSE(costs.IsSlow("/p"));
  EXPECT_LT(quick_renders, 30);
}

TEST(PageRenderCostsTest, RemembersABoundedNumberOfPages) {
  PageRenderCosts costs;
  for (size_t i = 0; i < PageRenderCosts::kMaxPages + 10; ++i) {
    costs.Record("/p" + std::to_string(i), milliseconds(5));
  }
  EXPECT_TRUE(costs.IsSlow("/p0"));
  EXPECT_FALSE(
      costs.IsSlow("/p" + std::to_string(PageRenderCosts::kMaxPages + 5)));
}

// The event loops share one table: renders recorded on several threads
// at once each count, and a page found slow on one is slow for all.
TEST(PageRenderCostsTest, ThreadedRecordsOfSeveralLoopsShareOneTable) {
  constexpr int kThreads = 4;
  constexpr int kRenders = 2000;
  PageRenderCosts costs;
  std::vector<std::thread> loops;
  for (int t = 0; t < kThreads; ++t) {
    loops.emplace_back([&costs, t] {
      std::string own = "/own" + std::to_string(t);
      for (int i = 0; i < kRenders; ++i) {
        costs.Record("/quick", microseconds(20));
        costs.IsSlow("/quick");
        costs.IsSlow("/shared");
        // Each thread's own page ends slow; the shared one moves back and
        // forth, but ends slow too.
        costs.Record(own, milliseconds(2));
        costs.Record("/shared",
                     i % 2 == 0 ? microseconds(10) : milliseconds(5));
      }
      costs.Record("/shared", milliseconds(50));
    });
  }
  for (std::thread& loop : loops) loop.join();
  EXPECT_FALSE(costs.IsSlow("/quick"));
  EXPECT_TRUE(costs.IsSlow("/shared/x"));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(costs.IsSlow("/own" + std::to_string(t))) << t;
  }
}

}  // namespace
}  // namespace varnelo
