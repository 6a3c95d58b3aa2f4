// Copyright the libvarnelo authors.
//
// The thread-pool page served by the real HTTP server and read by
// python3's http.client and html.parser.

#include "tasks/thread_pool_status_page.h"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tasks/thread_pool_executor.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

constexpr char kHostile[] = "<script>alert(1)</script>";
constexpr char kEscapedHostile[] = "&lt;script&gt;alert(1)&lt;/script&gt;";

// A one-thread pool with a hostile name whose thread is held by a task
// while two more tasks wait, beside an idle pool with a name that is no
// UTF-8.
class ThreadPoolStatusPageTest : public ::testing::Test {
 protected:
  ThreadPoolStatusPageTest() : busy_(kHostile, 1), idle_("page_idle\xff", 3) {}

  void SetUp() override {
    busy_.Add("Test::Hold", [this] {
      started_.set_value();
      release_.wait();
    });
    started_.get_future().wait();
    for (int i = 0; i < 2; ++i) busy_.Add("Test::Queued", [] {});

    status_.Register(ThreadPoolStatusPage::Get());
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
  }

  void TearDown() override {
    server_.Stop();
    status_.Unregister(ThreadPoolStatusPage::Get());
  }

  ~ThreadPoolStatusPageTest() override {
    release_promise_.set_value();
    busy_.WaitUntilIdle();
  }

  // Members, so that neither promise goes while the held task uses it.
  std::promise<void> started_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  ThreadPoolExecutor busy_;
  ThreadPoolExecutor idle_;
  StatusServer status_;
  HttpServer server_;
};

TEST_F(ThreadPoolStatusPageTest, HtmlRowsAreWellFormedAndEscaped) {
  nlohmann::json result =
      testing_http::FetchCheckedHtml(server_.GetPort(), "/threadpools");
  const std::string text = result.value("text", "");
  EXPECT_NE(std::string::npos, text.find("Thread pools"));
  // The hostile name reaches the reader as text, not as markup.
  EXPECT_NE(std::string::npos, text.find(kHostile));

  std::string type;
  const std::string html = status_.HandleRequest("/threadpools", &type);
  EXPECT_NE(std::string::npos,
            html.find("<td>Pool</td><td>Threads</td><td>Running tasks</td>"
                      "<td>Queued tasks</td>"));
  EXPECT_NE(std::string::npos, html.find(std::string("<td>") + kEscapedHostile +
                                         "</td><td>1</td><td>1</td>"
                                         "<td>2</td>"))
      << html;
  EXPECT_NE(std::string::npos,
            html.find("<td>page_idle\xff</td><td>3</td><td>0</td><td>0</td>"));
}

TEST_F(ThreadPoolStatusPageTest, JsonListsTheSameFields) {
  nlohmann::json doc =
      testing_http::FetchCheckedJson(server_.GetPort(), "/threadpools/json");
  ASSERT_TRUE(doc.contains("thread_pools")) << doc;
  const nlohmann::json* busy = nullptr;
  const nlohmann::json* idle = nullptr;
  for (const nlohmann::json& pool : doc["thread_pools"]) {
    if (pool.value("name", "") == kHostile) busy = &pool;
    // The byte that is no UTF-8 becomes U+FFFD instead of failing the page.
    if (pool.value("name", "") == "page_idle\xef\xbf\xbd") idle = &pool;
  }
  ASSERT_NE(nullptr, busy) << doc;
  ASSERT_NE(nullptr, idle) << doc;
  EXPECT_EQ(1, busy->value("threads", -1));
  EXPECT_EQ(1, busy->value("running_tasks", -1));
  EXPECT_EQ(2, busy->value("queued_tasks", -1));
  EXPECT_EQ(3, idle->value("threads", -1));
  EXPECT_EQ(0, idle->value("running_tasks", -1));
  EXPECT_EQ(0, idle->value("queued_tasks", -1));
}

TEST(ThreadPoolStatusPageSingletonTest, UriTitleAndOneInstance) {
  testing_http::ExpectSingletonPage<ThreadPoolStatusPage>("/threadpools",
                                                          "Thread pools");
}

}  // namespace
}  // namespace varnelo
