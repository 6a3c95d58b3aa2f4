// Copyright the libvarnelo authors.
//
// The "/pattern_detector_config" page served by the real HTTP server and
// fetched with curl: the configuration in use as indented JSON, not in the
// landing page's menu.

#include "file/pattern_detector_config_status_page.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file/pattern_detector_ng_config.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

class PatternDetectorConfigStatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.Register(PatternDetectorConfigStatusPage::Get());
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
  }
  void TearDown() override {
    server_.Stop();
    status_.Unregister(PatternDetectorConfigStatusPage::Get());
  }

  StatusServer status_;
  HttpServer server_;
};

TEST_F(PatternDetectorConfigStatusPageTest, ServesTheConfigurationInUse) {
  PatternDetectorConfigStatusPage* page =
      PatternDetectorConfigStatusPage::Get();
  EXPECT_EQ("/pattern_detector_config", page->GetUri());
  EXPECT_EQ("Pattern Detector Config", page->GetTitle());

  const std::string response =
      testing_http::Curl(server_.GetPort(), "/pattern_detector_config");
  EXPECT_NE(std::string::npos, response.find("200")) << response;
  EXPECT_NE(std::string::npos, response.find("application/json")) << response;
  const size_t body_start = response.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body_start) << response;
  const std::string body = response.substr(body_start + 4);
  const nlohmann::json expected =
      PatternDetectorConfigToJson(GetPatternDetectorConfig());
  EXPECT_EQ(expected.dump(2), body);
  EXPECT_EQ(3, nlohmann::json::parse(body)["max_streams_per_user"]);
  EXPECT_NE(std::string::npos,
            body.find("\n  \"ignore_artificial_user_id\": false"));
  // What the page shows reads back as the same configuration.
  EXPECT_EQ(expected, PatternDetectorConfigToJson(PatternDetectorConfigFromJson(
                          nlohmann::json::parse(body))));

  EXPECT_EQ(std::string::npos,
            status_.GetMenuHtml(false).find("/pattern_detector_config"));
  EXPECT_NE(std::string::npos,
            status_.GetMenuHtml(true).find("/pattern_detector_config"));
}

}  // namespace
}  // namespace varnelo
