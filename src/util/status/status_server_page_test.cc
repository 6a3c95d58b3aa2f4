// Copyright the libvarnelo authors.

#include "base/status_server_page.h"

#include <gtest/gtest.h>

#include "util/status/status_server.h"

namespace varnelo {
namespace {

class PlainPage : public StatusServerPage {
 public:
  using StatusServerPage::StatusServerPage;
};

class LinkPage : public StatusServerPage {
 public:
  LinkPage() : StatusServerPage("/rpc", "RPC") {}
  PageFormat GetFormat(const std::string& sub_path) override {
    return sub_path == "/json" ? kJson : kHtml;
  }
  std::string GenerateStatusPage(const std::string&) override {
    return "<a href=\"/rpc\">a</a><a href=\"/x/y\">b</a> href='/z'";
  }
  std::string GenerateJson(const std::string&) override {
    return "{\"link\":\"<a href=\\\"/rpc\\\">\"}";
  }
};

class ClaimsDispatch : public StatusServerPage {
 public:
  ClaimsDispatch() : StatusServerPage("/d", "D") {}
  bool IsDispatcher(const std::string&) override { return true; }
};

TEST(StatusServerPageTest, PageOverridingNothingAnswersHeaderAndFooter) {
  PlainPage page("/plain", "Open files");
  StatusServer server;
  server.Register(&page);
  std::string type;
  std::string body = server.HandleRequest("/plain", &type);
  EXPECT_EQ("text/html", type);
  EXPECT_EQ(page.GetHeader() + "</body></html>", body);
  EXPECT_NE(std::string::npos,
            body.find("<title>Open files &middot; Varnelo</title>"));
  EXPECT_NE(
      std::string::npos,
      body.find("<h1>Varnelo &middot; Client &middot; Open files</h1>\n"));
  EXPECT_NE(std::string::npos, body.find("landing_menu_item"));
  server.Unregister(&page);
}

TEST(StatusServerPageTest, ContentTypes) {
  EXPECT_STREQ("text/html", ContentTypeOf(kHtml));
  EXPECT_STREQ("text/plain", ContentTypeOf(kText));
  EXPECT_STREQ("application/json", ContentTypeOf(kJson));
  EXPECT_STREQ("application/octet-stream", ContentTypeOf(kBinary));
}

TEST(StatusServerPageTest, DispatcherWithoutImplementationSaysSo) {
  ClaimsDispatch page;
  StatusServer server;
  server.Register(&page);
  std::string type;
  EXPECT_EQ("DispatchRequest used but not implemented",
            server.HandleRequest("/d/x", &type));
  EXPECT_EQ("text/plain", type);
  server.Unregister(&page);
}

TEST(StatusServerPageTest, NestedServerRewritesHtmlLinksOnly) {
  LinkPage inner_page;
  StatusServer inner;
  inner.Register(&inner_page);
  NestedStatusServer nested(&inner, "/client", "Client");
  StatusServer outer;
  outer.Register(&nested);
  EXPECT_TRUE(nested.IsHidden());

  std::string type;
  std::string html = outer.HandleRequest("/client/rpc", &type);
  EXPECT_EQ("text/html", type);
  EXPECT_NE(std::string::npos,
            html.find("<a href=\"/client/rpc\">a</a><a href=\"/client/x/y\">"
                      "b</a> href='/z'"));

  std::string json = outer.HandleRequest("/client/rpc/json", &type);
  EXPECT_EQ("application/json", type);
  EXPECT_EQ(inner_page.GenerateJson("/json"), json);
  outer.Unregister(&nested);
  inner.Unregister(&inner_page);
}

TEST(StatusServerPageTest, PrefixAbsoluteLinks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"href=\"/", "href=\"/p/"},
      {"x href=\"/a\" href=\"/b\"", "x href=\"/p/a\" href=\"/p/b\""},
      {"href=\"a\" href='/b' href=/c", "href=\"a\" href='/b' href=/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, PrefixAbsoluteLinks(c.in, "/p")) << c.in;
  }
}

}  // namespace
}  // namespace varnelo
