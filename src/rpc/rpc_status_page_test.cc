// Copyright the libvarnelo authors.
//
// Recording of RPC calls: what each verbosity keeps, the two bounded
// histories, and concurrent reports.

#include "rpc/rpc_status_page.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "base/log_capture_for_testing.h"
#include "net/buffer_pool.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace rpc_status_page_test {
namespace {

constexpr char kPassword[] = "pa55-never-shown";
constexpr char kName[] = "UserManagement::createUser";

// A call as the retry context reports it: its request, its key and the
// ids of its attempts.
class TestCall {
 public:
  explicit TestCall(uint32_t call_id, const std::string& user = "alice")
      : key_{call_id, steady_ns_t(Clock::Get()->SteadyNanos())} {
    message_.set_user_name(user);
    message_.set_password(kPassword);
    request_ = std::make_shared<rpc::ClientRequestData>(
        41001, 1, call_id, 0, nullptr, &message_, std::vector<BufferView>(), 0,
        false, 0);
  }

  const CallIdPlusStartTime& key() const { return key_; }
  const std::shared_ptr<rpc::ClientRequestData>& request() const {
    return request_;
  }

  // Attempt `n` (from 1) is sent; its call id is the key's plus n - 1.
  void Send(RpcStatusPage* page, int n, const std::string& target = "uuid-1",
            long timeout_ms = 5000) {
    page->RegisterRpcAttempt(key_.call_id, key_.start_time, kName,
                             key_.call_id + n - 1, target, request_,
                             timeout_ms);
  }
  void Fail(RpcStatusPage* page, pbrpc::ErrorType type,
            const std::string& message = "busy") {
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(type);
    error.set_error_message(message);
    page->CompleteAttempt(key_.call_id, key_.start_time, kName, request_,
                          Clock::Get()->SteadyNanos(), &error);
  }
  void Succeed(RpcStatusPage* page) {
    page->CompleteAttempt(key_.call_id, key_.start_time, kName, request_,
                          Clock::Get()->SteadyNanos(), nullptr);
  }
  void Complete(RpcStatusPage* page, const google::protobuf::Message* response,
                bool interim = false) {
    page->RpcCompleted(key_.call_id, key_.start_time, interim, response);
  }
  // A whole call: `retries` failed attempts, then a success taken by the
  // caller.
  void Run(RpcStatusPage* page, int retries) {
    for (int n = 1; n <= retries + 1; ++n) {
      Send(page, n);
      if (n <= retries) {
        Fail(page, pbrpc::QUEUE_FULL);
      } else {
        Succeed(page);
      }
    }
    dir::CreateUserResponse response;
    response.mutable_user_configuration()->set_password_hash("hash-secret");
    Complete(page, &response);
  }

 private:
  const CallIdPlusStartTime key_;
  dir::CreateUserRequest message_;
  std::shared_ptr<rpc::ClientRequestData> request_;
};

class RpcRecordsTest : public ::testing::Test {
 protected:
  // Records hold requests: the page goes before the pool.
  ~RpcRecordsTest() override { page_.reset(); }

  void MakePage(long history_size) {
    page_ = std::make_unique<RpcStatusPage>(history_size);
  }

  bool Has(const TestCall& call) {
    return page_->Inspect(call.key(), [](const RpcStatusInfo&) {});
  }
  RpcStatusInfo Copy(const TestCall& call) {
    RpcStatusInfo copy(nullptr, nullptr);
    EXPECT_TRUE(page_->Inspect(
        call.key(), [&copy](const RpcStatusInfo& info) { copy = info; }));
    return copy;
  }

  ScopedGlobalBufferPool pool_;
  std::unique_ptr<RpcStatusPage> page_ = std::make_unique<RpcStatusPage>(50);
};

TEST_F(RpcRecordsTest, DisabledRecordsNothing) {
  EXPECT_EQ(page_->verbosity(), RpcStatusPage::kVerbosityOff);
  TestCall call(10);
  call.Send(page_.get(), 1);
  call.Fail(page_.get(), pbrpc::TIMEOUT);
  call.Send(page_.get(), 2);
  call.Complete(page_.get(), nullptr);
  EXPECT_EQ(page_->size(), 0);
}

TEST_F(RpcRecordsTest, RetriedLevelKeepsOnlyCallsThatFailedOnce) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityRetried);
  TestCall plain(20);
  plain.Run(page_.get(), 0);
  EXPECT_FALSE(Has(plain));

  TestCall retried(30);
  retried.Send(page_.get(), 1, "uuid-first", 5000);
  retried.Fail(page_.get(), pbrpc::QUEUE_FULL, "queue full");
  {
    const RpcStatusInfo info = Copy(retried);
    ASSERT_EQ(info.attempts.size(), 1u);
    EXPECT_EQ(info.attempts[0].target, "unknown target");
    EXPECT_EQ(info.attempts[0].call_id, 30u);
    EXPECT_EQ(info.attempts[0].timeout_ms, 0);
    EXPECT_NE(info.attempts[0].end_ns, 0);
    EXPECT_NE(info.attempts[0].error.find("queue full"), std::string::npos);
    // The failure filled the request text, redacted.
    EXPECT_NE(info.request_text.find("user_name: \"alice\""),
              std::string::npos);
    EXPECT_EQ(info.request_text.find(kPassword), std::string::npos);
    EXPECT_NE(info.request_text.find(std::string(rpc::kSecretPlaceholder)),
              std::string::npos);
    EXPECT_EQ(info.data_size, 0);
  }
  retried.Send(page_.get(), 2, "uuid-second", 7000);
  retried.Succeed(page_.get());
  dir::CreateUserResponse response;
  response.mutable_user_configuration()->set_password_hash("hash-secret");
  retried.Complete(page_.get(), &response);

  const RpcStatusInfo info = Copy(retried);
  ASSERT_EQ(info.attempts.size(), 2u);
  EXPECT_EQ(info.attempts[1].target, "uuid-second");
  EXPECT_EQ(info.attempts[1].call_id, 31u);
  EXPECT_EQ(info.attempts[1].timeout_ms, 7000);
  EXPECT_TRUE(info.attempts[1].error.empty());
  EXPECT_FALSE(info.InFlight());
  EXPECT_TRUE(info.HasRetriesOrError());
  EXPECT_NE(info.response_text.find("user_configuration"), std::string::npos);
  EXPECT_EQ(info.response_text.find("hash-secret"), std::string::npos);
}

TEST_F(RpcRecordsTest, OnDemandLevelRecordsEveryAttemptWithoutTexts) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  TestCall call(40);
  call.Send(page_.get(), 1, "uuid-1", 100);
  {
    const RpcStatusInfo info = Copy(call);
    ASSERT_EQ(info.attempts.size(), 1u);
    EXPECT_EQ(info.attempts[0].target, "uuid-1");
    EXPECT_TRUE(info.InFlight());
    EXPECT_TRUE(info.request_text.empty());
    EXPECT_EQ(info.data_size, -1);
  }
  call.Succeed(page_.get());
  dir::CreateUserResponse response;
  call.Complete(page_.get(), &response);
  const RpcStatusInfo info = Copy(call);
  EXPECT_FALSE(info.InFlight());
  EXPECT_FALSE(info.HasRetriesOrError());
  // A call without retries or error keeps no texts below level 3.
  EXPECT_TRUE(info.request_text.empty());
  EXPECT_TRUE(info.response_text.empty());
}

TEST_F(RpcRecordsTest, EverythingLevelFillsTextsAtOnce) {
  // Outside 0 to 3 records as level 2 does; 3 fills the texts.
  for (int32_t level : {3, 7}) {
    SCOPED_TRACE(level);
    page_->SetVerbosity(level);
    TestCall call(50 + level);
    call.Send(page_.get(), 1);
    EXPECT_EQ(Copy(call).request_text.empty(), level != 3);
    call.Succeed(page_.get());
    dir::CreateUserResponse response;
    response.mutable_user_configuration()->set_password_hash("hash-secret");
    call.Complete(page_.get(), &response);
    const RpcStatusInfo info = Copy(call);
    EXPECT_EQ(info.response_text.empty(), level != 3);
    EXPECT_EQ(info.response_text.find("hash-secret"), std::string::npos);
    EXPECT_EQ(info.request_text.find(kPassword), std::string::npos);
  }
}

// The texts are printed when the record is shown, long after the caller
// has freed its request and response: what was recorded must not point
// into them (ASan sees a read of the freed messages).
TEST_F(RpcRecordsTest, TextsOutliveTheCallersMessages) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityEverything);
  const CallIdPlusStartTime key{110, steady_ns_t(Clock::Get()->SteadyNanos())};
  {
    auto request_message = std::make_unique<dir::CreateUserRequest>();
    request_message->set_user_name("carol");
    request_message->set_password(kPassword);
    auto request = std::make_shared<rpc::ClientRequestData>(
        41001, 1, key.call_id, 0, nullptr, request_message.get(),
        std::vector<BufferView>(), 0, false, 0);
    page_->RegisterRpcAttempt(key.call_id, key.start_time, kName, key.call_id,
                              "uuid-1", request, 5000);
    page_->CompleteAttempt(key.call_id, key.start_time, kName, request,
                           Clock::Get()->SteadyNanos(), nullptr);
    auto response = std::make_unique<dir::CreateUserResponse>();
    response->mutable_user_configuration()->set_email("carol@example.org");
    response->mutable_user_configuration()->set_password_hash("hash-secret");
    page_->RpcCompleted(key.call_id, key.start_time, false, response.get());
    // Overwritten before they go, so that a stale text shows too.
    request_message->set_user_name("mallory");
    response->mutable_user_configuration()->set_email("mallory@example.org");
  }
  const std::string page = page_->GenerateStatusPage("");
  EXPECT_NE(page.find("carol@example.org"), std::string::npos);
  EXPECT_EQ(page.find("mallory"), std::string::npos);
  EXPECT_EQ(page.find(kPassword), std::string::npos);
  EXPECT_EQ(page.find("hash-secret"), std::string::npos);
  ASSERT_TRUE(page_->Inspect(key, [](const RpcStatusInfo& info) {
    EXPECT_NE(info.request_text.find("user_name: \"carol\""), std::string::npos)
        << info.request_text;
    EXPECT_NE(info.response_text.find("carol@example.org"), std::string::npos);
    EXPECT_EQ(info.request_text.find(kPassword), std::string::npos);
  }));
}

TEST_F(RpcRecordsTest, InterimResponsesMarkStreamingAndStayOutOfHistory) {
  MakePage(1);
  page_->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  TestCall stream(60);
  stream.Send(page_.get(), 1);
  stream.Succeed(page_.get());
  dir::CreateUserResponse response;
  response.mutable_user_configuration()->set_email("first@example.org");
  stream.Complete(page_.get(), &response, /*interim=*/true);
  const RpcStatusInfo info = Copy(stream);
  EXPECT_TRUE(info.streaming);
  // Streaming calls keep their responses at every level.
  EXPECT_NE(info.response_text.find("first@example.org"), std::string::npos);

  // Interim responses leave the history alone: another call fills it
  // without pushing the stream out.
  TestCall other(61);
  other.Run(page_.get(), 0);
  stream.Complete(page_.get(), &response, /*interim=*/true);
  EXPECT_TRUE(Has(stream));
  EXPECT_TRUE(Has(other));

  // The final report enters the history of calls without retries, which
  // pushes the other call out.
  stream.Complete(page_.get(), nullptr);
  EXPECT_TRUE(Has(stream));
  EXPECT_FALSE(Has(other));
}

TEST_F(RpcRecordsTest, HistoriesDropTheOldestOfTheirOwnKind) {
  page_->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  std::vector<std::unique_ptr<TestCall>> plain;
  for (uint32_t i = 0; i < 3; ++i) {
    plain.push_back(std::make_unique<TestCall>(1000 + i));
    plain.back()->Run(page_.get(), 0);
  }
  std::vector<std::unique_ptr<TestCall>> retried;
  for (uint32_t i = 0; i < 51; ++i) {
    retried.push_back(std::make_unique<TestCall>(2000 + 2 * i));
    retried.back()->Run(page_.get(), 1);
  }
  EXPECT_FALSE(Has(*retried[0]));
  for (uint32_t i = 1; i < 51; ++i) EXPECT_TRUE(Has(*retried[i])) << i;
  for (const auto& call : plain) EXPECT_TRUE(Has(*call));
  EXPECT_EQ(page_->size(), 53);
}

TEST_F(RpcRecordsTest, KeysWithoutRecordsArePushedOutWithALine) {
  MakePage(1);
  page_->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  TestCall twice(70);
  TestCall next(80);
  const std::string lines = test_support::LoggedBy([&] {
    twice.Run(page_.get(), 0);
    // Reported again: the key enters again and pushes out its own record.
    twice.Complete(page_.get(), nullptr);
  });
  EXPECT_EQ(lines, "");
  EXPECT_FALSE(Has(twice));
  // Not in the table, so not entered again.
  twice.Complete(page_.get(), nullptr);

  const std::string pushed_out =
      test_support::LoggedBy([&] { next.Run(page_.get(), 0); });
  EXPECT_NE(pushed_out.find("Cannot remove old RPC in status page (call_id=70)"
                            ": call id not registered"),
            std::string::npos)
      << pushed_out;
  EXPECT_TRUE(Has(next));

  // Clear drops records but keeps the keys, which are pushed out later.
  page_->Clear();
  EXPECT_EQ(page_->size(), 0);
  TestCall after(90);
  const std::string after_clear =
      test_support::LoggedBy([&] { after.Run(page_.get(), 0); });
  EXPECT_NE(after_clear.find("(call_id=80)"), std::string::npos) << after_clear;
  EXPECT_TRUE(Has(after));
}

TEST_F(RpcRecordsTest, NoHistoryDropsFinishedCallsAtOnce) {
  for (long size : {0L, -5L}) {
    MakePage(size);
    page_->SetVerbosity(RpcStatusPage::kVerbosityEverything);
    TestCall call(100);
    call.Send(page_.get(), 1);
    EXPECT_TRUE(Has(call));
    call.Succeed(page_.get());
    call.Complete(page_.get(), nullptr);
    EXPECT_EQ(page_->size(), 0);
  }
}

TEST_F(RpcRecordsTest, HistoryBeyondTheQueueLimitIsRefused) {
  EXPECT_NO_THROW(RpcStatusPage(65534));
  try {
    RpcStatusPage page(65535);
    ADD_FAILURE() << "made a history of 65535 calls";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "boost.lockfree: freelist size is limited to a maximum of "
                 "65535 objects");
  }
}

TEST_F(RpcRecordsTest, ProcessPageTakesTheConfiguredVerbosity) {
  RpcStatusPage* page = RpcStatusPage::Get();
  EXPECT_EQ(page, RpcStatusPage::Get());
  EXPECT_EQ(page->GetUri(), "/rpc");
  EXPECT_EQ(page->GetTitle(), "RPCs");
  RpcStatusPage::ApplyConfiguredVerbosity();
  EXPECT_EQ(page->verbosity(), 1);
  ASSERT_TRUE(SetGlobalConstantFromString("rpc_status_page_verbosity", "3"));
  RpcStatusPage::ApplyConfiguredVerbosity();
  EXPECT_EQ(page->verbosity(), 3);
  ASSERT_TRUE(SetGlobalConstantFromString("rpc_status_page_verbosity", "1"));
  page->SetVerbosity(RpcStatusPage::kVerbosityOff);
}

// Many callers report calls, with and without retries, while pages render
// and the histories push each other's calls out. Once every call has
// finished, each history holds exactly its last calls.
TEST_F(RpcRecordsTest, StressConcurrentReportsAndRenders) {
  constexpr long kHistory = 16;
  MakePage(kHistory);
  page_->SetVerbosity(RpcStatusPage::kVerbosityOnDemand);
  // The protobuf library builds its descriptors lazily, once, inside its
  // own uninstrumented code, which ThreadSanitizer cannot see synchronise;
  // build them before the threads start.
  for (const google::protobuf::Message* message :
       {static_cast<const google::protobuf::Message*>(
            &dir::CreateUserRequest::default_instance()),
        static_cast<const google::protobuf::Message*>(
            &dir::CreateUserResponse::default_instance()),
        static_cast<const google::protobuf::Message*>(
            &pbrpc::RPCHeader::ErrorResponse::default_instance()),
        static_cast<const google::protobuf::Message*>(
            &pbrpc::RPCHeader::default_instance())}) {
    rpc::ToTextRedacted(*message);
  }
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 300;
  std::atomic<bool> done{false};
  std::thread renderer([&] {
    while (!done.load()) {
      EXPECT_FALSE(page_->GenerateStatusPage("").empty());
      EXPECT_FALSE(page_->GenerateJson("/json").empty());
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([this, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        TestCall call(static_cast<uint32_t>(100000 * (t + 1) + 4 * i));
        call.Run(page_.get(), i % 2);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  done.store(true);
  renderer.join();
  EXPECT_EQ(page_->size(), 2 * kHistory);
}

}  // namespace
}  // namespace rpc_status_page_test
}  // namespace varnelo
