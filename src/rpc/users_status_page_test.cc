// Copyright the libvarnelo authors.
//
// The users page served by the real status server and read by curl and
// python3's html.parser.

#include "rpc/users_status_page.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/access_key_repository.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace users_status_page_test {
namespace {

constexpr char kKeyId[] = "AKIAIOSFODNN7EXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY/+";
constexpr char kClientKeyId[] = "0123456789abcdefghij";
constexpr char kClientSecret[] = "ZYXWVUTSRQPONMLKJIHGzyxwvutsrqponmlk+/99";
constexpr char kNone[] = "<p><i>None registered</i></p>";

class UsersStatusPageTest : public ::testing::Test {
 protected:
  UsersStatusPageTest() : repository_(nullptr), page_(&repository_) {}

  void SetUp() override {
    status_.Register(&page_);
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
  }

  void TearDown() override {
    server_.Stop();
    status_.Unregister(&page_);
  }

  // The raw answer (headers and body) as curl gets it.
  std::string Fetch() {
    return testing_http::Curl(server_.GetPort(), "/users");
  }

  AccessKeyRepository repository_;
  UsersStatusPage page_;
  StatusServer status_;
  HttpServer server_;
};

size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(UsersStatusPageTest, NothingRegistered) {
  const std::string answer = Fetch();
  EXPECT_NE(std::string::npos, answer.find("HTTP/1.1 200")) << answer;
  EXPECT_NE(std::string::npos, answer.find("<h2>Access keys</h2>"));
  EXPECT_NE(std::string::npos,
            answer.find("<h3>Users bound to access key (<i>user</i> "
                        "scope)</h3><p>The following local users"));
  EXPECT_NE(std::string::npos,
            answer.find("<h3>Access contexts bound to access key "
                        "(<i>context</i> scope)</h3>"));
  EXPECT_NE(std::string::npos,
            answer.find("when accessing the mount point as  "
                        "&lt;handle&gt;@&lt;volume-uuid&gt;. "));
  EXPECT_NE(std::string::npos,
            answer.find("<h3>Global access key (<i>client</i> scope)</h3><p>"
                        "All access from this machine"));
  EXPECT_NE(std::string::npos,
            answer.find("trusted, if other users are allowed to access this "
                        "mount point (<i>allow_other</i>).</p>" +
                        std::string(kNone)));
  EXPECT_EQ(3u, Count(answer, kNone)) << answer;

  const nlohmann::json checked =
      testing_http::FetchCheckedHtml(server_.GetPort(), "/users");
  EXPECT_NE(std::string::npos,
            checked.value("text", "").find("<handle>@<volume-uuid>"));
}

TEST_F(UsersStatusPageTest, KeysOfEachScope) {
  repository_.RegisterAccessKeyForUser(1001, kKeyId, kSecret);
  repository_.RegisterAccessKeyForUser(42, kClientKeyId, kClientSecret);
  repository_.RegisterAccessKeyForContext("job7", kKeyId, kSecret);
  repository_.RegisterAccessKey(kClientKeyId, kClientSecret);
  repository_.SetClientAccessKeyId(kClientKeyId);

  const std::string answer = Fetch();
  const std::string user_rows =
      "<tr class='mainTable' style='font-weight: bold'><td>uid</td>"
      "<td>access key id</td></tr>\n"
      "<tr class='mainTable' style=''><td>42</td><td>0123456789abcdefghij"
      "</td></tr>\n"
      "<tr class='mainTable' style=''><td>1001</td><td>AKIAIOSFODNN7EXAMPLE"
      "</td></tr>\n</table>\n";
  EXPECT_NE(std::string::npos, answer.find(user_rows)) << answer;
  EXPECT_NE(std::string::npos,
            answer.find("<td>handle</td><td>access key id</td></tr>\n"
                        "<tr class='mainTable' style=''><td>@job7</td>"
                        "<td>AKIAIOSFODNN7EXAMPLE</td></tr>\n"));
  EXPECT_NE(std::string::npos,
            answer.find("<p>Access key id for all uids:0123456789abcdefghij"
                        "</p>"));
  EXPECT_EQ(0u, Count(answer, kNone)) << answer;
  // Neither secret in any form: the text, half of it, the page's escaping
  // of the "/" or "+".
  for (const std::string secret : {kSecret, kClientSecret}) {
    EXPECT_EQ(std::string::npos, answer.find(secret.substr(0, 12)));
    EXPECT_EQ(std::string::npos, answer.find(secret.substr(24, 12)));
  }
  testing_http::FetchCheckedHtml(server_.GetPort(), "/users");
}

TEST_F(UsersStatusPageTest, OnlyAContextKey) {
  repository_.RegisterAccessKeyForContext("h", kKeyId, kSecret);
  const std::string answer = Fetch();
  const size_t users = answer.find("(<i>user</i> scope)");
  const size_t contexts = answer.find("(<i>context</i> scope)");
  const size_t client = answer.find("(<i>client</i> scope)");
  ASSERT_LT(users, contexts);
  ASSERT_LT(contexts, client);
  EXPECT_NE(std::string::npos,
            answer.substr(users, contexts - users).find(kNone));
  EXPECT_NE(std::string::npos,
            answer.substr(contexts, client - contexts)
                .find("<tr class='mainTable' style=''><td>@h</td>"));
  EXPECT_NE(std::string::npos, answer.substr(client).find(kNone));
}

// A mount handle is any text a local user wrote into an attribute; on the
// page, which anyone on the network may read, it stays text.
TEST_F(UsersStatusPageTest, HostileHandlesAreEscaped) {
  const std::string handles[] = {
      "<script>alert(1)</script>",
      "x' onmouseover='alert(1)",
      "</td></tr></table><img src=x>",
      "a&amp;b\"c",
  };
  for (const std::string& handle : handles) {
    repository_.RegisterAccessKeyForContext(handle, kKeyId, kSecret);
  }
  const std::string answer = Fetch();
  EXPECT_NE(std::string::npos,
            answer.find("<td>@&lt;script&gt;alert(1)&lt;/script&gt;</td>"));
  EXPECT_NE(std::string::npos,
            answer.find("<td>@x&#39;"))  // the quote, escaped
      << answer;
  EXPECT_NE(std::string::npos, answer.find("<td>@a&amp;amp;b&quot;c</td>"));
  const nlohmann::json checked =
      testing_http::FetchCheckedHtml(server_.GetPort(), "/users");
  EXPECT_FALSE(checked["tags"].contains("img")) << checked["tags"];
  const std::string text = checked.value("text", "");
  for (const std::string& handle : handles) {
    EXPECT_NE(std::string::npos, text.find("@" + handle)) << handle;
  }
}

}  // namespace
}  // namespace users_status_page_test
}  // namespace varnelo
