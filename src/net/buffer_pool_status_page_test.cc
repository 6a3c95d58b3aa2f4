// Copyright the libvarnelo authors.
//
// The buffer page served by the real HTTP server and checked by python3's
// html.parser, against the global pool's counters.

#include "net/buffer_pool_status_page.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/buffer_pool.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

constexpr char kHeaderRow[] =
    "<tr><td>buffer size</td><td>free in pool</td><td>numRequests</td>"
    "<td>creates</td><td>deletes</td><td>in use</td></tr>";

std::string Row(const std::string& size, const std::string& free, int requests,
                int creates, int deletes, int in_use) {
  return "<tr><td>" + size + "</td><td>" + free + "</td><td>" +
         std::to_string(requests) + "</td><td>" + std::to_string(creates) +
         "</td><td>" + std::to_string(deletes) + "</td><td>" +
         std::to_string(in_use) + "</td></tr>";
}

std::string FreshTable(const std::string& first_row,
                       const std::string& unpooled_row) {
  std::string table =
      "<table style=\"width: 30%;text-align: right; white-space:nowrap; "
      "font-family: monospace\">";
  table += kHeaderRow;
  table += first_row;
  for (const char* size :
       {"4096", "10240", "32768", "524288", "8388608", "8519680"}) {
    table += Row(size, "0", 0, 0, 0, 0);
  }
  return table + unpooled_row + "</table>";
}

class BufferPoolStatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.Register(BufferPoolStatusPage::Get());
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
  }
  void TearDown() override {
    server_.Stop();
    status_.Unregister(BufferPoolStatusPage::Get());
  }

  ScopedGlobalBufferPool global_;
  StatusServer status_;
  HttpServer server_;
};

TEST_F(BufferPoolStatusPageTest, TableFollowsTheCountersOfTheGlobalPool) {
  const std::string zero_unpooled = Row(">8519680", "unpooled", 0, 0, 0, 0);
  EXPECT_EQ(FreshTable(Row("512", "0", 0, 0, 0, 0), zero_unpooled),
            BufferPoolStatusPage::Get()->GenerateStatusPage(""));

  BufferView held = GetBufferPool()->AllocateView(100);
  BufferView big = GetBufferPool()->AllocateView(9000000);
  EXPECT_EQ(FreshTable(Row("512", "0", 1, 1, 0, 1),
                       Row(">8519680", "unpooled", 1, 1, 0, 1)),
            BufferPoolStatusPage::Get()->GenerateStatusPage(""));

  held.Clear();
  big.Clear();
  const std::string expected = FreshTable(
      Row("512", "1", 1, 1, 0, 0), Row(">8519680", "unpooled", 1, 1, 1, 0));
  EXPECT_EQ(expected, BufferPoolStatusPage::Get()->GenerateStatusPage(""));

  // Served whole and well-formed, with its title.
  nlohmann::json result =
      testing_http::FetchCheckedHtml(server_.GetPort(), "/buffers");
  const std::string text = result.value("text", "");
  EXPECT_NE(std::string::npos, text.find("Buffer Pools"));
  EXPECT_NE(std::string::npos, text.find("numRequests"));
  EXPECT_NE(std::string::npos, text.find(">8519680"));
}

}  // namespace
}  // namespace varnelo
