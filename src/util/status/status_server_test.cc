// Copyright the libvarnelo authors.

#include "util/status/status_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "threads/mutex.h"

namespace varnelo {
namespace {

class PathEchoPage : public StatusServerPage {
 public:
  PathEchoPage(const std::string& uri, const std::string& title,
               bool hidden = false, bool listed = true)
      : StatusServerPage(uri, title), hidden_(hidden), listed_(listed) {}
  PageFormat GetFormat(const std::string& sub_path) override {
    if (sub_path == "/json") return kJson;
    if (sub_path == "/text") return kText;
    if (sub_path == "/bin") return kBinary;
    return kHtml;
  }
  std::string GenerateStatusPage(const std::string& s) override {
    return "[" + s + "]";
  }
  std::string GenerateText(const std::string& s) override { return "t" + s; }
  std::string GenerateJson(const std::string& s) override { return "j" + s; }
  std::string GenerateBinary(const std::string& s) override {
    return std::string("b\0", 2);
  }
  std::string GetHeader() override { return "H"; }
  std::string GetFooter() override { return "F"; }
  bool IsHidden() override { return hidden_; }
  bool IsListedInJson() override { return listed_; }

 private:
  bool hidden_;
  bool listed_;
};

class RecordingDispatcher : public StatusServerPage {
 public:
  RecordingDispatcher() : StatusServerPage("/disp", "Disp") {}
  bool IsDispatcher(const std::string&) override { return true; }
  std::string DispatchRequest(const std::string& sub_path,
                              std::string* type) override {
    *type = "x/y";
    return "got " + sub_path;
  }
};

TEST(StatusServerTest, SplitsPathIntoUriAndSubPath) {
  PathEchoPage root("/", "Root");
  PathEchoPage metrics("/metrics", "Metrics");
  PathEchoPage a("/a", "A");
  StatusServer server;
  server.RegisterPages({&root, nullptr, &metrics, &a});
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/metrics", "H[]F", "text/html"},
      {"/metrics/json", "j/json", "application/json"},
      {"/metrics/text", "t/text", "text/plain"},
      {"/a/b/c", "H[/b/c]F", "text/html"},
      {"/", "H[]F", "text/html"},
      {"//json", "j/json", "application/json"},
      {"/nosuchpage/x", "/nosuchpage not found", "unchanged"},
      {"", " not found", "unchanged"},
  };
  for (const Case& c : cases) {
    std::string type = "unchanged";
    EXPECT_EQ(c.body, server.HandleRequest(c.path, &type)) << c.path;
    EXPECT_EQ(c.type, type) << c.path;
  }
  std::string type;
  EXPECT_EQ(std::string("b\0", 2), server.HandleRequest("/a/bin", &type));
  EXPECT_EQ("application/octet-stream", type);
  server.UnregisterPages({&root, &metrics, nullptr, &a});
  type = "unchanged";
  EXPECT_EQ("No pages registered", server.HandleRequest("", &type));
  EXPECT_EQ("unchanged", type);
}

TEST(StatusServerTest, DispatcherGetsSlashForBareUri) {
  RecordingDispatcher page;
  StatusServer server;
  server.Register(&page);
  std::string type;
  EXPECT_EQ("got /", server.HandleRequest("/disp", &type));
  EXPECT_EQ("x/y", type);
  EXPECT_EQ("got /x/y", server.HandleRequest("/disp/x/y", &type));
  server.Unregister(&page);
}

TEST(StatusServerTest, RegistrationRules) {
  PathEchoPage first("/p", "First");
  PathEchoPage second("/p", "Second");
  StatusServer server;
  server.Register(&first);
  server.Register(&first);  // the same page twice is accepted
  EXPECT_FALSE(server.RegisterIfNotAlreadyRegistered(&second));
  std::string type;
  EXPECT_EQ("H[]F", server.HandleRequest("/p", &type));
  EXPECT_EQ("[{\"path\":\"/p\"}]", server.GetPageListJson(true, true).dump());
  // Unregistering by URI removes whichever page is there.
  server.Unregister(&second);
  EXPECT_EQ("No pages registered", server.HandleRequest("/p", &type));
  server.Unregister(&second);  // logs, changes nothing
  EXPECT_TRUE(server.RegisterIfNotAlreadyRegistered(&second));
  server.Unregister(&second);
}

TEST(StatusServerDeathTest, TakenUriAndBadUriEndTheProcess) {
  PathEchoPage first("/p", "First");
  PathEchoPage second("/p", "Second");
  PathEchoPage no_slash("p", "P");
  EXPECT_DEATH(
      {
        StatusServer server;
        server.Register(&first);
        server.Register(&second);
      },
      "StatusServerPage URI already registered:/p");
  EXPECT_DEATH(
      {
        StatusServer server;
        server.Register(&no_slash);
      },
      "URI needs to start with /: p");
}

TEST(StatusServerTest, MenuAndPageList) {
  PathEchoPage visible("/b", "Client Status");
  PathEchoPage hidden("/a", "Hidden", /*hidden=*/true);
  PathEchoPage unlisted("/c", "Unlisted", false, /*listed=*/false);
  StatusServer server;
  server.RegisterPages({&visible, &hidden, &unlisted});
  EXPECT_EQ(
      "<table><tr><td class='landing_menu_item'><a class='inverted' "
      "href=\"/b\">Client&nbsp;Status</a></td></tr>"
      "<tr><td class='landing_menu_item'><a class='inverted' "
      "href=\"/c\">Unlisted</a></td></tr></table>",
      server.GetMenuHtml(false));
  EXPECT_NE(std::string::npos, server.GetMenuHtml(true).find("/a"));
  EXPECT_EQ("[{\"path\":\"/b\"},{\"path\":\"/c\"}]",
            server.GetPageListJson(false, false).dump());
  EXPECT_EQ("[{\"path\":\"/a\"},{\"path\":\"/b\"}]",
            server.GetPageListJson(true, true).dump());
  server.UnregisterPages({&visible, &hidden, &unlisted});
}

// A page that holds its render open until told to finish, and whose
// destruction marks its memory as gone.
class SlowPage : public StatusServerPage {
 public:
  SlowPage() : StatusServerPage("/slow", "Slow") {}
  ~SlowPage() override { alive_ = false; }

  std::string GenerateStatusPage(const std::string&) override {
    entered_ = true;
    MutexLock lock(&mu_);
    while (!release_) cv_.Wait(&lock);
    return alive_ ? "rendered" : "rendered after destruction";
  }
  void Release() {
    MutexLock lock(&mu_);
    release_ = true;
    cv_.NotifyAll();
  }

  std::atomic<bool> entered_{false};
  std::atomic<bool> alive_{true};

 private:
  Mutex mu_;
  ConditionVariable cv_;
  bool release_ GUARDED_BY(mu_) = false;
};

TEST(StatusServerConcurrentTest, UnregisterWaitsForRendersInFlight) {
  StatusServer server;
  auto page = std::make_unique<SlowPage>();
  server.Register(page.get());
  std::string body;
  std::thread request([&] { body = server.HandleRequest("/slow", nullptr); });
  while (!page->entered_) std::this_thread::yield();

  std::atomic<bool> unregistered{false};
  std::thread owner([&] {
    server.Unregister(page.get());
    unregistered = true;
  });
  // The render is still running: the owner must not get its page back yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unregistered);
  page->Release();
  owner.join();
  request.join();
  EXPECT_TRUE(unregistered);
  page.reset();
  EXPECT_NE(std::string::npos, body.find("rendered"));
  EXPECT_EQ(std::string::npos, body.find("after destruction"));
  EXPECT_EQ("No pages registered", server.HandleRequest("/slow", nullptr));
}

}  // namespace
}  // namespace varnelo
