// Copyright the libvarnelo authors.

#include "net/connection_repository.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "net/request_recorder_for_testing.h"
#include "net/scripted_connection_for_testing.h"

namespace varnelo::rpc {
namespace {

using connection_testing::EndRecordingCallback;
using connection_testing::MakeTestRequest;
using connection_testing::ScriptedConnection;
using connection_testing::ScriptedConnectionFactory;

class ConnectionRepositoryTest : public ::testing::Test {
 protected:
  explicit ConnectionRepositoryTest(bool has_tls = false)
      : factory_(std::make_shared<ScriptedConnectionFactory>(has_tls)),
        repository_(/*linger_timeout_s=*/0, factory_) {}

  EndRecordingCallback* Send(const TargetDescriptor& target,
                             int32_t priority = 0) {
    EndRecordingCallback* callback = NewCallback();
    repository_.sendRequest(
        MakeTestRequest(target, next_call_id_++, priority, callback));
    return callback;
  }
  // Outlives the repository, which may fail requests as it goes.
  EndRecordingCallback* NewCallback() {
    callbacks_.push_back(std::make_unique<EndRecordingCallback>());
    return callbacks_.back().get();
  }

  const TargetDescriptor mds_{"127.0.0.1", 32636, "mds", false, false};
  const TargetDescriptor osd_{"127.0.0.1", 32640, "osd", false, false};
  const TargetDescriptor encrypted_mds_{"127.0.0.1", 32636, "mds", true, false};
  std::vector<std::unique_ptr<EndRecordingCallback>> callbacks_;
  std::shared_ptr<ScriptedConnectionFactory> factory_;
  ConnectionRepository repository_;
  uint32_t next_call_id_ = 1;
};

TEST_F(ConnectionRepositoryTest, EncryptedTargetWithoutTlsSetupIsRefused) {
  EndRecordingCallback* callback = Send(encrypted_mds_);
  ASSERT_EQ(callback->failed(), 1);
  EXPECT_EQ(callback->error().error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(callback->error().posix_errno(), pbrpc::POSIX_ERROR_NONE);
  EXPECT_EQ(callback->error().error_message(),
            "Target " + encrypted_mds_.ToString() +
                " requires encryption-in-transit, but  this client does not "
                "have a TLS setup. Provide at least a CA when starting this "
                "client.");
  EXPECT_FALSE(callback->from_server());
  EXPECT_FALSE(callback->run_inline());
  EXPECT_EQ(factory_->made_count(), 0);
}

class ConnectionRepositoryTlsTest : public ConnectionRepositoryTest {
 protected:
  ConnectionRepositoryTlsTest() : ConnectionRepositoryTest(true) {}
};

// One pool and connection per target; an encrypted target never shares a
// connection with plaintext requests to the same endpoint.
TEST_F(ConnectionRepositoryTlsTest, EachTargetAndEncryptionGetsItsOwnPool) {
  Send(mds_);
  Send(osd_);
  Send(mds_);
  Send(encrypted_mds_);
  auto made = factory_->made();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]->target(), mds_);
  EXPECT_EQ(made[0]->held(), 2u);
  EXPECT_EQ(made[1]->target(), osd_);
  EXPECT_TRUE(made[2]->target().encrypt_traffic());
  EXPECT_EQ(repository_.GetTargetConnectionPool(mds_),
            repository_.GetTargetConnectionPool(mds_));
  EXPECT_NE(repository_.GetTargetConnectionPool(mds_),
            repository_.GetTargetConnectionPool(encrypted_mds_));
}

TEST_F(ConnectionRepositoryTest, AnIdlePoolRetiresAndTheNextRequestMakesANew) {
  Send(mds_);
  std::shared_ptr<TargetConnectionPool> kept =
      repository_.GetTargetConnectionPool(mds_);
  {
    auto made = factory_->made();
    ASSERT_TRUE(made[0]->AnswerOne());
    made[0]->SetIdle(true);
  }
  repository_.RunPeriodicChecks();  // closes, drops it and retires the pool
  EXPECT_TRUE(factory_->made().empty());
  EXPECT_NE(repository_.GetTargetConnectionPool(mds_), kept);

  // The call layer's kept pool hands its request to the repository.
  kept->sendRequest(MakeTestRequest(mds_, 500, 0, NewCallback()));
  auto made = factory_->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->held(), 1u);
  EXPECT_EQ(factory_->made_count(), 2);
}

TEST_F(ConnectionRepositoryTest, APoolThatNeverOpenedAConnectionRetiresToo) {
  std::shared_ptr<TargetConnectionPool> kept =
      repository_.GetTargetConnectionPool(osd_);
  repository_.RunPeriodicChecks();
  EXPECT_NE(repository_.GetTargetConnectionPool(osd_), kept);
}

TEST_F(ConnectionRepositoryTest, FindsTheConnectionHoldingACallId) {
  Send(mds_);     // 1
  Send(osd_);     // 2
  Send(osd_, 4);  // 3
  EXPECT_TRUE(repository_.MaybeCancelRequest(3, "mds conn", "d", "r"));
  EXPECT_EQ(callbacks_[2]->failed(), 1);
  EXPECT_EQ(callbacks_[0]->ended() + callbacks_[1]->ended(), 0);
  EXPECT_FALSE(repository_.MaybeCancelRequest(3, "mds conn", "d", "r"));
  EXPECT_FALSE(repository_.MaybeCancelRequest(1234, "mds conn", "d", "r"));
}

TEST_F(ConnectionRepositoryTest, StopFailsOutstandingAndRefusesLaterSends) {
  EndRecordingCallback* outstanding = Send(mds_);
  std::shared_ptr<TargetConnectionPool> kept =
      repository_.GetTargetConnectionPool(mds_);
  repository_.Stop();
  EXPECT_EQ(outstanding->failed(), 1);
  EXPECT_EQ(outstanding->error().error_message(), "Shutdown");

  EndRecordingCallback late;
  EXPECT_THROW(repository_.sendRequest(MakeTestRequest(mds_, 9, 0, &late)),
               ClientStoppedException);
  EXPECT_THROW(kept->sendRequest(MakeTestRequest(mds_, 10, 0, &late)),
               ClientStoppedException);
  EXPECT_THROW(repository_.GetTargetConnectionPool(osd_),
               ClientStoppedException);
  EXPECT_EQ(late.ended(), 0);
}

// A repository that goes away without Stop still stops its pools, and a
// pool kept past it refuses instead of reaching into a destroyed map.
TEST(ConnectionRepositoryLifetimeTest, PoolsOutliveTheirRepositorySafely) {
  const TargetDescriptor target{"127.0.0.1", 32636, "mds", false, false};
  auto factory = std::make_shared<ScriptedConnectionFactory>();
  std::shared_ptr<TargetConnectionPool> retired;
  EndRecordingCallback outstanding;
  {
    ConnectionRepository repository(0, factory);
    retired = repository.GetTargetConnectionPool(target);
    repository.RunPeriodicChecks();
    repository.sendRequest(MakeTestRequest(target, 1, 0, &outstanding));
  }
  EXPECT_EQ(outstanding.failed(), 1);
  EndRecordingCallback late;
  EXPECT_THROW(retired->sendRequest(MakeTestRequest(target, 2, 0, &late)),
               ClientStoppedException);
  EXPECT_EQ(late.ended(), 0);
}

// Senders to several targets and priorities, a responder, periodic runs
// that close idle connections and retire pools, cancellations from
// "other connections" and finally Stop: every request ends exactly once.
TEST(ConnectionRepositoryConcurrentTest, EveryRequestEndsOnceUnderChurn) {
  constexpr int kSenders = 6;
  constexpr int kPerSender = 2000;
  auto factory = std::make_shared<ScriptedConnectionFactory>();
  ConnectionRepository repository(0, factory);
  const std::vector<TargetDescriptor> targets = {
      {"127.0.0.1", 32636, "mds", false, false},
      {"127.0.0.1", 32640, "osd", false, false},
      {"127.0.0.2", 32640, "osd", false, false},
  };
  std::vector<EndRecordingCallback> callbacks(kSenders * kPerSender);
  std::atomic<int> senders_done{0};

  std::thread responder([&] {
    std::mt19937 random(7);
    while (senders_done.load() < kSenders) {
      for (auto& connection : factory->made()) {
        connection->SetIdle(random() % 4 == 0);
        for (int i = 0; i < 20 && connection->AnswerOne(); ++i) {
        }
      }
    }
  });
  std::thread checker([&] {
    std::mt19937 random(11);
    while (senders_done.load() < kSenders) {
      repository.RunPeriodicChecks();
      repository.MaybeCancelRequest(
          static_cast<uint32_t>(random() % (kSenders * kPerSender)) + 1,
          "elsewhere", "debug", "response");
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int n = s * kPerSender + i;
        repository.sendRequest(MakeTestRequest(targets[n % targets.size()],
                                               static_cast<uint32_t>(n + 1),
                                               n % 3, &callbacks[n]));
      }
      senders_done.fetch_add(1);
    });
  }
  for (auto& sender : senders) sender.join();
  responder.join();
  checker.join();
  repository.Stop();
  for (size_t n = 0; n < callbacks.size(); ++n) {
    ASSERT_EQ(callbacks[n].ended(), 1) << "request " << n;
  }
}

}  // namespace
}  // namespace varnelo::rpc
