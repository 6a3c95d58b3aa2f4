// Copyright the libvarnelo authors.
//
// The "/rpc" page served by the real status server and read by python3's
// http.client and html.parser, with texts from a hostile service.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/buffer_pool.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/rpc_status_page.h"
#include "time/clock.h"
#include "util/status/http_server.h"
#include "util/status/http_test_util.h"
#include "util/status/status_server.h"

namespace varnelo {
namespace {

constexpr char kPassword[] = "pa55-never-shown";
constexpr char kHostile[] = "</div></a><script>alert(1)</script>&amp;";
constexpr char kName[] = "UserManagement::createUser";

class RpcStatusPageServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_.Register(page_.get());
    testing_http::ServeOnLoopback(&server_, &status_);
    ASSERT_TRUE(server_.IsRunning());
  }

  void TearDown() override {
    server_.Stop();
    status_.Unregister(page_.get());
    page_.reset();
  }

  // A request message holding the hostile text and a password.
  std::shared_ptr<rpc::ClientRequestData> Request(uint32_t call_id) {
    auto message = std::make_unique<dir::CreateUserRequest>();
    message->set_user_name(kHostile);
    message->set_password(kPassword);
    auto request = std::make_shared<rpc::ClientRequestData>(
        41001, 1, call_id, 0, nullptr, message.get(), std::vector<BufferView>(),
        0, false, 0);
    messages_.push_back(std::move(message));
    return request;
  }

  static pbrpc::RPCHeader::ErrorResponse HostileError() {
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(pbrpc::QUEUE_FULL);
    error.set_error_message(std::string("queue ") + kHostile);
    return error;
  }

  // A call whose first attempt failed with the hostile error and whose
  // retry succeeded with a hostile response, begun at `start`.
  CallIdPlusStartTime RetriedCall(uint32_t call_id, int64_t start) {
    const steady_ns_t start_time(start);
    auto request = Request(call_id);
    page_->RegisterRpcAttempt(call_id, start_time, kName, call_id,
                              std::string("uuid-") + kHostile, request, 5000);
    const pbrpc::RPCHeader::ErrorResponse error = HostileError();
    page_->CompleteAttempt(call_id, start_time, kName, request,
                           Clock::Get()->SteadyNanos(), &error);
    page_->RegisterRpcAttempt(call_id, start_time, kName, call_id + 1,
                              "uuid-second", request, 5000);
    page_->CompleteAttempt(call_id, start_time, kName, request,
                           Clock::Get()->SteadyNanos(), nullptr);
    dir::CreateUserResponse response;
    response.mutable_user_configuration()->set_email(kHostile);
    response.mutable_user_configuration()->set_password_hash(kPassword);
    page_->RpcCompleted(call_id, start_time, false, &response);
    return {call_id, start_time};
  }

  std::string Body(const std::string& path) {
    return testing_http::Curl(server_.GetPort(), path, "-s");
  }

  ScopedGlobalBufferPool pool_;
  std::vector<std::unique_ptr<dir::CreateUserRequest>> messages_;
  std::unique_ptr<RpcStatusPage> page_ = std::make_unique<RpcStatusPage>(50);
  StatusServer status_;
  HttpServer server_;
};

TEST_F(RpcStatusPageServedTest, HostileTextsStayTextAndSecretsStayHidden) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityEverything);
  const int64_t now = Clock::Get()->SteadyNanos();
  RetriedCall(7, now);
  // An attempt still open, with bytes that are no UTF-8 in its target.
  auto open_request = Request(9);
  page_->RegisterRpcAttempt(9, steady_ns_t(now + 1), kName, 9, "uuid-\xff\xfe",
                            open_request, 0);

  const nlohmann::json result =
      testing_http::FetchCheckedHtml(server_.GetPort(), "/rpc");
  const std::string text = result.value("text", "");
  // The hostile texts reach the reader as text, in every place they occur.
  EXPECT_NE(text.find(std::string("user_name: \"") + kHostile),
            std::string::npos);
  EXPECT_NE(text.find(std::string("uuid-") + kHostile), std::string::npos);
  EXPECT_NE(text.find(std::string("queue ") + kHostile), std::string::npos);
  EXPECT_NE(text.find(std::string("email: \"") + kHostile), std::string::npos);
  EXPECT_NE(text.find("(2 RPCs):"), std::string::npos);

  const std::string body = Body("/rpc");
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_EQ(body.find(kPassword), std::string::npos);
  EXPECT_NE(body.find("-----SECRET_REMOVED-----"), std::string::npos);
  // The open attempt is past its timeout of 0 ms.
  EXPECT_NE(body.find("waiting for response, timeout in 0ns"),
            std::string::npos);
  EXPECT_NE(body.find("Attempt 2, CallId 8: uuid-second"), std::string::npos);
  EXPECT_NE(body.find("UserManagement::createUser (41001/1) (duration: "),
            std::string::npos);

  const nlohmann::json json =
      testing_http::FetchCheckedJson(server_.GetPort(), "/rpc/json");
  ASSERT_TRUE(json.is_object()) << json;
  ASSERT_EQ(json["finished-with-error"].size(), 1u) << json;
  ASSERT_EQ(json["in-flight"].size(), 1u) << json;
  EXPECT_TRUE(json["finished-success"].empty());
  const nlohmann::json& call = json["finished-with-error"][0];
  EXPECT_EQ(call["name"], kName);
  EXPECT_EQ(call["interface-id"], 41001);
  EXPECT_EQ(call["proc-id"], 1);
  EXPECT_NE(call["request"].get<std::string>().find(kHostile),
            std::string::npos);
  ASSERT_EQ(call["attempts"].size(), 2u);
  EXPECT_EQ(call["attempts"][0]["callid"], 7);
  EXPECT_EQ(call["attempts"][0]["target"], std::string("uuid-") + kHostile);
  EXPECT_NE(call["attempts"][0]["error"].get<std::string>().find(kHostile),
            std::string::npos);
  EXPECT_FALSE(call["attempts"][1].contains("error"));
  EXPECT_GE(call["attempts"][1]["end-ns"].get<int64_t>(),
            call["attempts"][1]["start-ns"].get<int64_t>());
  const nlohmann::json& open = json["in-flight"][0]["attempts"][0];
  EXPECT_EQ(open["request-timeout-ns"], 0);
  EXPECT_FALSE(open.contains("end-ns"));
  EXPECT_EQ(Body("/rpc/json").find(kPassword), std::string::npos);
}

TEST_F(RpcStatusPageServedTest, SectionsOrderNewestFirstAndMarkStreams) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  const int64_t now = Clock::Get()->SteadyNanos();
  RetriedCall(100, now);
  RetriedCall(200, now + 10);
  // A call without retries that streams.
  auto request = Request(300);
  const steady_ns_t start(now + 5);
  page_->RegisterRpcAttempt(300, start, "VolumeRegistry::streamVolumeMappings",
                            300, "registry:", request, 5000);
  page_->CompleteAttempt(300, start, kName, request,
                         Clock::Get()->SteadyNanos(), nullptr);
  dir::CreateUserResponse response;
  response.mutable_user_configuration()->set_email("streamed@example.org");
  page_->RpcCompleted(300, start, true, &response);
  page_->RpcCompleted(300, start, false, nullptr);

  const std::string body = Body("/rpc");
  const size_t retried_heading =
      body.find("Last 50 finished RPCs with retries or error");
  const size_t plain_heading = body.find("Last 50 finished RPCs w/o retries");
  const size_t newer = body.find("CallId 200");
  const size_t older = body.find("CallId 100");
  const size_t stream = body.find(
      "VolumeRegistry::streamVolumeMappings (41001/1, streaming RPC)");
  ASSERT_NE(retried_heading, std::string::npos) << body;
  ASSERT_NE(plain_heading, std::string::npos);
  ASSERT_NE(newer, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  ASSERT_NE(stream, std::string::npos) << body;
  EXPECT_LT(body.find("RPCs in flight"), retried_heading);
  EXPECT_LT(retried_heading, newer);
  EXPECT_LT(newer, older);
  EXPECT_LT(older, plain_heading);
  EXPECT_LT(plain_heading, stream);
  EXPECT_NE(body.find("Last Response:"), std::string::npos);

  const nlohmann::json json =
      testing_http::FetchCheckedJson(server_.GetPort(), "/rpc/json");
  EXPECT_EQ(json["finished-with-error"].size(), 2u);
  ASSERT_EQ(json["finished-success"].size(), 1u);
  EXPECT_NE(json["finished-success"][0]["response"].get<std::string>().find(
                "streamed@example.org"),
            std::string::npos);
}

TEST_F(RpcStatusPageServedTest, SubPathsSwitchTheVerbosity) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityRetried);
  const std::string verbose = Body("/rpc/verbose");
  EXPECT_EQ(page_->verbosity(), RpcStatusPage::kVerbosityEverything);
  EXPECT_NE(verbose.find("<b>everything</b>"), std::string::npos);
  EXPECT_NE(verbose.find("<a href=\"/rpc/retried\">retried</a>"),
            std::string::npos);
  EXPECT_NE(verbose.find("<a href=\"/rpc/off\">disabled</a>"),
            std::string::npos);

  // JSON leaves the level.
  testing_http::FetchCheckedJson(server_.GetPort(), "/rpc/json");
  EXPECT_EQ(page_->verbosity(), RpcStatusPage::kVerbosityEverything);
  Body("/rpc/ondemand");
  EXPECT_EQ(page_->verbosity(), RpcStatusPage::kVerbosityOnDemand);
  Body("/rpc/nonsense");
  EXPECT_EQ(page_->verbosity(), RpcStatusPage::kVerbosityOnDemand);

  RetriedCall(10, Clock::Get()->SteadyNanos());
  EXPECT_EQ(page_->size(), 1);
  const std::string off = Body("/rpc/off");
  EXPECT_EQ(page_->verbosity(), RpcStatusPage::kVerbosityOff);
  EXPECT_EQ(page_->size(), 0);
  EXPECT_NE(off.find("(0 RPCs):"), std::string::npos);
  EXPECT_NE(off.find("<b>disabled</b>"), std::string::npos);
  EXPECT_EQ(off.find("CallId"), std::string::npos);
}

}  // namespace
}  // namespace varnelo
