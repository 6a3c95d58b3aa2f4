// Copyright the libvarnelo authors.

#include "net/endpoint_monitor_status_page.h"

#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/buffer_pool.h"
#include "net/endpoint_monitor.h"
#include "net/io_service_for_testing.h"
#include "net/recording_subscriber_for_testing.h"

namespace varnelo::rpc {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using varnelo::test_support::NewIoService;
using varnelo::test_support::RecordingSubscriber;

constexpr int64_t kHourMs = 3600 * 1000;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class EndpointMonitorStatusPageTest : public ::testing::Test {
 protected:
  EndpointMonitorStatusPage* page() { return EndpointMonitorStatusPage::Get(); }

  std::shared_ptr<MonitoredEndpoint> Subscribe(EndpointMonitor* monitor,
                                               const std::string& host,
                                               uint16_t port) {
    return monitor->GetAndSubscribe(host, port, subscriber_.get(), subscriber_);
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> io_ = NewIoService();
  std::shared_ptr<RecordingSubscriber> subscriber_ =
      std::make_shared<RecordingSubscriber>(uint16_t{40001});
};

TEST_F(EndpointMonitorStatusPageTest, WithoutMonitorsTheTableIsEmpty) {
  EXPECT_EQ("<table class=\"mainTable\"></table>",
            page()->GenerateStatusPage(""));
  EXPECT_EQ("[]", page()->GenerateJson("/json"));
  // The default-constructed monitor does not register.
  EndpointMonitor idle;
  EXPECT_EQ("[]", page()->GenerateJson("/json"));
}

TEST_F(EndpointMonitorStatusPageTest, PageAndJsonByExactSubPath) {
  EXPECT_EQ("/connections", page()->GetUri());
  EXPECT_EQ("Connections", page()->GetTitle());
  EXPECT_EQ(kJson, page()->GetFormat("/json"));
  for (const char* sub_path : {"", "/", "/JSON", "/json/", "json", "/jsonx"}) {
    EXPECT_EQ(kHtml, page()->GetFormat(sub_path)) << sub_path;
  }
  EXPECT_THAT(page()->GetCss(),
              EndsWith("tr.mainTable td {  text-align:right;  font-size: "
                       "smaller;}table.mainTable th {  font-size: smaller;}"));
}

TEST_F(EndpointMonitorStatusPageTest, RowsGroupedByHostThenPort) {
  EndpointMonitor monitor(io_, kHourMs, 15000);
  Subscribe(&monitor, "192.0.2.9", 7000);
  Subscribe(&monitor, "192.0.2.7", 7002);
  Subscribe(&monitor, "192.0.2.7", 7001)->MarkDead();

  const std::string html = page()->GenerateStatusPage("");
  EXPECT_EQ(2u, Count(html, "<th>IP</th>")) << "one header row per host";
  EXPECT_EQ(2u, Count(html, "<th colspan=\"24\" style=\"background: white\">"));
  const size_t host_7 = html.find("<tr><th>192.0.2.7</th>");
  const size_t port_7001 = html.find(">7001</a>");
  const size_t port_7002 = html.find(">7002</a>");
  const size_t host_9 = html.find("<tr><th>192.0.2.9</th>");
  ASSERT_NE(std::string::npos, host_7);
  EXPECT_LT(host_7, port_7001);
  EXPECT_LT(port_7001, port_7002);
  EXPECT_LT(port_7002, host_9);
  EXPECT_THAT(html, HasSubstr("<a href=\"http://192.0.2.7:7011\">7001</a>"));

  // The dead endpoint's row is red and says so.
  const std::string dead_row =
      html.substr(html.rfind("<tr class=\"mainTable\"", port_7001),
                  html.find("</tr>", port_7001) -
                      html.rfind("<tr class=\"mainTable\"", port_7001));
  EXPECT_THAT(dead_row, HasSubstr("background: rgb(255,100,100);"));
  EXPECT_THAT(dead_row, HasSubstr("<td>Dead</td>"));
  EXPECT_THAT(html, HasSubstr("<td>Alive</td>"));
  EXPECT_THAT(html, EndsWith("</table>"));
}

TEST_F(EndpointMonitorStatusPageTest, ConnectionRowsBeforeAnyTcpFigures) {
  EndpointMonitor monitor(io_, kHourMs, 15000);
  auto endpoint = Subscribe(&monitor, "192.0.2.7", 7001);
  ChannelSecurityInformation security;
  security.mode = ChannelSecurityInformation::NEGOTIATE;
  security.data_encryption = true;
  security.transport_security.cipher = "TLS_AES_256_GCM_SHA384";
  endpoint->RegisterConnection(40001, "registry", security);
  endpoint->MarkDead();

  const std::string html = page()->GenerateStatusPage("");
  EXPECT_THAT(html, HasSubstr("<tr class=\"mainTable\" style=\"background: "
                              "rgb(255,100,100);\"><td colspan=\"6\" "
                              "style=\"background: white\"></td><td>:0</td>"
                              "<td>registry</td><td>0</td>"));
  EXPECT_THAT(html, HasSubstr("<td>(NL)"));
  EXPECT_THAT(html, HasSubstr("<td>Negotiate</td><td>yes</td>"
                              "<td>TLS_AES_256_GCM_SHA384</td><td></td></tr>"));
  EXPECT_THAT(html, HasSubstr("<td>1</td><td colspan=\"19\""))
      << "one connection";
}

TEST_F(EndpointMonitorStatusPageTest, OutsideTextsAreEscaped) {
  EndpointMonitor monitor(io_, kHourMs, 15000);
  const std::string hostile = "<script>alert(\"x\")</script>&'";
  auto endpoint = Subscribe(&monitor, hostile, 7001);
  ChannelSecurityInformation security;
  security.mode = ChannelSecurityInformation::AUTHENTICATE;
  security.transport_security.cipher = hostile;
  security.transport_security.peer_cert = "CN=\"><img src=x onerror=y>";
  endpoint->RegisterConnection(40001, hostile, security);

  const std::string html = page()->GenerateStatusPage("");
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("\"x\"")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;"));
  // Every cell that shows outside text: host row, link, target, cipher.
  EXPECT_EQ(4u, Count(html, "&lt;script&gt;alert("));

  nlohmann::json json = nlohmann::json::parse(page()->GenerateJson("/json"));
  ASSERT_EQ(1u, json.size());
  EXPECT_EQ(hostile, json[0][hostile]["7001"]["target"]["ip"]);
  EXPECT_EQ(hostile, json[0][hostile]["7001"]["connections"][0]["target"]);
}

TEST_F(EndpointMonitorStatusPageTest, JsonHasOneElementPerMonitor) {
  EndpointMonitor empty(io_, kHourMs, 15000);
  EndpointMonitor busy(io_, kHourMs, 15000);
  auto endpoint = Subscribe(&busy, "192.0.2.7", 7001);
  endpoint->AddRequestsInFlight(3);
  endpoint->RegisterConnection(40001, "registry", ChannelSecurityInformation());

  nlohmann::json json = nlohmann::json::parse(page()->GenerateJson("/json"));
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(2u, json.size());
  const nlohmann::json& filled = json[0].is_null() ? json[1] : json[0];
  EXPECT_TRUE((json[0].is_null() ? json[0] : json[1]).is_null())
      << "a monitor without endpoints adds null";
  const nlohmann::json& entry = filled["192.0.2.7"]["7001"];
  EXPECT_EQ("192.0.2.7", entry["target"]["ip"]);
  EXPECT_EQ(7001, entry["target"]["port"]);
  EXPECT_EQ(true, entry["alive"]);
  EXPECT_EQ(1, entry["nr_connections"]);
  EXPECT_EQ(3, entry["requests_in_flight"]);
  ASSERT_EQ(1u, entry["connections"].size());
  const nlohmann::json& connection = entry["connections"][0];
  EXPECT_EQ(40001, connection["source"]["port"]);
  EXPECT_EQ("", connection["source"]["ip"]);
  EXPECT_EQ("registry", connection["target"]);
  for (const char* key :
       {"retransmits", "retrans_out", "total_retransmits", "rto_us", "rtt_us",
        "rtt_variance_us", "delivery_rate", "reorderings",
        "busy_sending_data_us", "receive_window_limited_us",
        "send_buffer_limited_us", "received_bytes", "acked_bytes"}) {
    EXPECT_EQ(0, connection["stats"][key]) << key;
  }
  EXPECT_EQ(false, connection["stats"]["delivery_rate_app_limited"]);
}

TEST_F(EndpointMonitorStatusPageTest, InvalidUtf8EmptiesTheJsonPageOnly) {
  EndpointMonitor monitor(io_, kHourMs, 15000);
  Subscribe(&monitor, "192.0.2.7", 7001)
      ->RegisterConnection(40001, "bad \xff text",
                           ChannelSecurityInformation());
  EXPECT_EQ("", page()->GenerateJson("/json"));
  EXPECT_THAT(page()->GenerateStatusPage(""), HasSubstr("bad \xff text"));
}

}  // namespace
}  // namespace varnelo::rpc
