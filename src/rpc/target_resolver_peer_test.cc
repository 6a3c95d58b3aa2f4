// Copyright the libvarnelo authors.
//
// The target resolver against the test cluster's registry on loopback,
// started by a channel factory, so that its calls go through the library's
// own channel and network client: the registry's
// target table answers resolveTarget and resolveTargetBatch, and scripted
// answers stand in for a failing or misbehaving registry.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "net/buffer_pool.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_target_selector.h"
#include "rpc/target_resolver.h"
#include "rpc_peer.h"
#include "test_registry.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/fake_clock.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

using cluster::PeerOptions;
using cluster::Reply;
using cluster::RpcPeer;
using cluster::TestRegistry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The only configured registry address is a literal: no name server is
// asked.
class LoopbackResolver : public TargetResolver {
 public:
  using TargetResolver::TargetResolver;
  std::vector<std::string> LookupSrvRecords(const std::string&, bool) override {
    return {};
  }
};

struct Answer {
  Mutex mu;
  ConditionVariable done;
  int calls GUARDED_BY(mu) = 0;
  ResolveTargetResult result GUARDED_BY(mu) = ResolveTargetResult::NO_ENTITY;
  std::vector<std::string> addresses GUARDED_BY(mu);
};

resolver::NetworkEndpoint Endpoint(const std::string& ip, int32_t port) {
  resolver::NetworkEndpoint endpoint;
  endpoint.set_ip(ip);
  endpoint.set_port(port);
  return endpoint;
}

class TargetResolverPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.Start();
    RPCOptions options;
    options.max_attempts = 2;
    options.retry_delay_s = 1;
    options.request_timeout_s = 30;
    resolver_ = std::make_shared<LoopbackResolver>(
        std::vector<std::string>{"127.0.0.1:" +
                                 std::to_string(peer_.tcp_port())},
        true, std::vector<std::string>{});
    factory_ = RpcChannelFactory::Create("resolver_test", {5, 600}, options,
                                         std::make_shared<rpc::SSLOptions>(),
                                         resolver_, false);
    factory_->Start();
  }
  void TearDown() override {
    factory_->Stop();
    factory_.reset();
    peer_.Stop();
  }

  // Resolves and waits for the one callback.
  std::pair<ResolveTargetResult, std::vector<std::string>> Resolve(
      const std::string& target) {
    auto answer = std::make_shared<Answer>();
    resolver_->ResolveTarget(
        target, [answer](const std::string&, const ResolveTargetResult& result,
                         const std::vector<ServiceEndpoint>& endpoints) {
          MutexLock lock(answer->mu);
          ++answer->calls;
          answer->result = result;
          for (const auto& e : endpoints) {
            answer->addresses.push_back(e.ToIpPortString());
          }
          answer->done.NotifyAll();
        });
    MutexLock lock(answer->mu);
    while (answer->calls == 0) {
      if (!answer->done.WaitForMilliseconds(lock, 60000)) break;
    }
    EXPECT_EQ(1, answer->calls) << target;
    return {answer->result, answer->addresses};
  }

  ScopedGlobalBufferPool pool_;
  RpcPeer peer_{PeerOptions{}};
  TestRegistry registry_{&peer_};
  std::shared_ptr<LoopbackResolver> resolver_;
  std::unique_ptr<RpcChannelFactory> factory_;
};

TEST_F(TargetResolverPeerTest, ServiceTargetsAreAskedOnceThenCached) {
  registry_.AddEndpoint("osd-1", "10.0.0.1", 32640);
  registry_.AddEndpoint("osd-1", "10.0.0.2", 32640, true);
  auto first = Resolve("osd-1");
  EXPECT_EQ(ResolveTargetResult::RESOLVED, first.first);
  EXPECT_THAT(first.second, ElementsAre("10.0.0.1:32640", "10.0.0.2:32640"));
  EXPECT_EQ(first, Resolve("osd-1"));
  EXPECT_THAT(registry_.resolved_targets(), ElementsAre("osd-1"));

  // Not in the registry's table: does not exist, and that is cached too.
  auto missing = Resolve("osd-9");
  EXPECT_EQ(ResolveTargetResult::NO_ENTITY, missing.first);
  EXPECT_THAT(missing.second, IsEmpty());
  Resolve("osd-9");
  EXPECT_THAT(registry_.resolved_targets(), ElementsAre("osd-1", "osd-9"));

  resolver_->InvalidateTarget("osd-1");
  registry_.SetTarget("osd-1", {Endpoint("10.0.0.3", 1)});
  EXPECT_THAT(Resolve("osd-1").second, ElementsAre("10.0.0.3:1"));
}

TEST_F(TargetResolverPeerTest, EncryptionTheRegistryStatesIsKept) {
  registry_.AddEndpoint("mrc", "10.0.0.1", 32636, true);
  registry_.AddEndpoint("mrc", "10.0.0.2", 32636, false);
  ASSERT_EQ(2u, Resolve("mrc").second.size());
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  ASSERT_TRUE(resolver_->target_cache()->Lookup("mrc", &cached));
  EXPECT_EQ(kTrafficEncrypted, cached.first[0].traffic_encryption());
  EXPECT_EQ(kTrafficPlain, cached.first[1].traffic_encryption());
}

TEST_F(TargetResolverPeerTest, FailedAndUnsoundAnswersAreNotCached) {
  registry_.AddEndpoint("osd-1", "10.0.0.1", 32640);
  resolver::ResolveTargetResponse bad_qos;
  *bad_qos.add_address() = Endpoint("10.0.0.1", 1);
  bad_qos.mutable_address(0)->mutable_qos_settings()->set_roce_dscp(1);
  peer_.Script(
      cluster::kResolverInterfaceId, cluster::kResolveTargetProcId,
      {Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "registry broke"),
       Reply::Raw(std::string("\xff\xff\xff", 3)), Reply::Success(bad_qos)});
  for (const char* expected :
       {"registry broke", "failed: ", "unusable answer"}) {
    std::pair<ResolveTargetResult, std::vector<std::string>> answer;
    const std::string log =
        test_support::LoggedBy([&] { answer = Resolve("osd-1"); });
    EXPECT_EQ(ResolveTargetResult::RESOLVED, answer.first);
    EXPECT_THAT(answer.second, IsEmpty()) << expected;
    EXPECT_THAT(log,
                HasSubstr("Resolver: RPC for resolving target osd-1 failed"));
    EXPECT_THAT(log, HasSubstr(expected));
  }
  // The registry is fine again: asked again, answered, cached.
  EXPECT_THAT(Resolve("osd-1").second, ElementsAre("10.0.0.1:32640"));
}

TEST_F(TargetResolverPeerTest,
       ReorderingPrefetchesTheUncachedTargetsInOneBatch) {
  registry_.AddEndpoint("a", "127.0.0.1", 1000);
  registry_.AddEndpoint("b", "192.0.2.1", 1000);
  // No endpoints: last.
  registry_.SetTarget("c", {});
  // Local addresses are preferred: "a" first, then "b", then "c".
  EXPECT_THAT(resolver_->MaybeReorderTargets({"c", "b", "a"}),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(registry_.resolved_targets(), ElementsAre("c", "b", "a"));
  EXPECT_EQ(1, peer_.requests_for(cluster::kResolverInterfaceId,
                                  cluster::kResolveTargetBatchProcId));
  EXPECT_EQ(0, peer_.requests_for(cluster::kResolverInterfaceId,
                                  cluster::kResolveTargetProcId));
}

TEST_F(TargetResolverPeerTest, BatchNamingATargetTwiceStoresNothing) {
  resolver::ResolveTargetBatchResponse twice;
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    auto* entry = twice.add_resolved_target();
    entry->set_target("a");
    *entry->add_endpoints() = Endpoint(ip, 1);
  }
  peer_.Script(cluster::kResolverInterfaceId,
               cluster::kResolveTargetBatchProcId, {Reply::Success(twice)});
  const std::string log = test_support::LoggedBy([&] {
    resolver_->PrefetchTargets({"a", "b"});
  });
  EXPECT_THAT(log, HasSubstr("Resolver: Batch resolve failed with unusable "
                             "answer: target a answered twice"));
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  EXPECT_FALSE(resolver_->target_cache()->Lookup("a", &cached));
  EXPECT_FALSE(resolver_->target_cache()->Lookup("b", &cached));
}

TEST_F(TargetResolverPeerTest, FailedPrefetchReachesTheCaller) {
  peer_.Script(cluster::kResolverInterfaceId,
               cluster::kResolveTargetBatchProcId,
               {Reply::Error(pbrpc::ERRNO, "nope", pbrpc::POSIX_ERROR_EACCES)});
  EXPECT_THROW(resolver_->MaybeReorderTargets({"a", "b"}), PosixErrorException);
  // The count of calls in flight went back: Shutdown does not hang.
}

// A selector over the resolver, as every channel has: the registry's
// endpoints of a target, then the next one after a failure.
TEST_F(TargetResolverPeerTest, SelectorWalksTheRegistrysEndpoints) {
  registry_.AddEndpoint("osd-1", "10.0.0.1", 1);
  registry_.AddEndpoint("osd-1", "10.0.0.2", 1);
  RpcTargetSelector selector(resolver_.get(), {"osd-1"});
  Mutex mu;
  ConditionVariable cv;
  std::vector<std::string> chosen;
  auto next = [&] {
    selector.ResolveCurrentTarget(
        [&](const std::string&, const ServiceEndpoint& endpoint) {
          MutexLock lock(mu);
          chosen.push_back(endpoint.ToIpPortString());
          cv.NotifyAll();
        });
  };
  next();
  {
    MutexLock lock(mu);
    while (chosen.size() < 1) cv.WaitForMilliseconds(lock, 1000);
  }
  selector.ReportFailure("osd-1", ServiceEndpoint("10.0.0.1", 1), true);
  next();
  MutexLock lock(mu);
  while (chosen.size() < 2) cv.WaitForMilliseconds(lock, 1000);
  EXPECT_THAT(chosen, ElementsAre("10.0.0.1:1", "10.0.0.2:1"));
}

// Notes the time of every resolution that asks the registry.
class TimedResolver : public LoopbackResolver {
 public:
  using LoopbackResolver::LoopbackResolver;
  void SendResolveRequest(const std::string& target,
                          ResolveTargetCallback callback) override {
    {
      MutexLock lock(mu_);
      asked_at_ms_.push_back(Clock::Get()->NowSteadyMillis());
    }
    LoopbackResolver::SendResolveRequest(target, std::move(callback));
  }
  std::vector<int64_t> asked_at_ms() {
    MutexLock lock(mu_);
    return asked_at_ms_;
  }

 private:
  Mutex mu_;
  std::vector<int64_t> asked_at_ms_ GUARDED_BY(mu_);
};

// The fake clock for the life of a client: installed before its network
// client is made, put back after it has gone.
struct InstalledFakeClock {
  InstalledFakeClock() {
    // The global time keeps the offset it first saw, of the real clock.
    TimeSync::Get();
    FakeClock::Install();
    FakeClock::SetNowMillis(1000000);
  }
  ~InstalledFakeClock() { FakeClock::Shutdown(); }
};

struct UnresolvedCall {
  std::string error;  // the text of the call's exception
  std::vector<int64_t> asked_at_ms;
};

// One call to the service target "osd-1" of a client whose only registry
// address refuses connections, with `options`; the fake clock moves on in
// steps of 100 ms, each given time for the attempts due, until the call
// has ended.
UnresolvedCall CallWithoutRegistry(const RPCOptions& options) {
  RpcPeer registry{PeerOptions{}};
  registry.Start();
  const uint16_t port = registry.tcp_port();
  registry.Stop();
  ScopedGlobalBufferPool pool;
  // Outlives the client's threads, which log at any moment.
  test_support::ScopedLogCollector collector;
  InstalledFakeClock clock;
  auto resolver = std::make_shared<TimedResolver>(
      std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}, true,
      std::vector<std::string>{});
  auto factory = RpcChannelFactory::Create(
      "unreachable_registry_test", {5, 600}, options,
      std::make_shared<rpc::SSLOptions>(), resolver, false);
  factory->Start();
  UnresolvedCall result;
  {
    std::unique_ptr<RpcChannel> channel = factory->CreateChannel({"osd-1"});
    pbrpc::UserCredentials request;
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetResponseMessage(&response);
    control.SetRetryMode(kRpcRetryModeForever);
    channel->SendRequest("m", 30001, 1, &request, {}, &control, 0);
    std::future<std::string> failure =
        std::async(std::launch::async, [&control]() -> std::string {
          try {
            control.Wait();
          } catch (const ErrorResponseException& e) {
            return e.what();
          }
          return "no error";
        });
    // A call still running then is cancelled; its pending attempt ends
    // it when it is due.
    for (int step = 0; failure.wait_for(std::chrono::milliseconds(20)) !=
                       std::future_status::ready;
         ++step) {
      if (step == 200) control.Cancel();
      FakeClock::SetNowMillis(Clock::Get()->NowSteadyMillis() + 100);
    }
    result.error = failure.get();
  }
  factory->Stop();
  result.asked_at_ms = resolver->asked_at_ms();
  return result;
}

// A registry that cannot be reached (stopped, as while it restarts) fails
// each resolution at once, so every attempt of a call to a service target
// ends before it is sent. The attempts are paced all the same: by the
// growing delay of the retry options, and at least a second apart with a
// base delay of 0, instead of using up the attempts within milliseconds.
TEST(UnreachableRegistryTest, AttemptsAtAnUnresolvableTargetArePaced) {
  struct Case {
    const char* name;
    int32_t base_delay_s;
    // Between the resolutions of the call's four attempts.
    std::vector<int64_t> gaps_ms;
  };
  const Case cases[] = {
      {"no base delay", 0, {1000, 1000, 1000}},
      {"a base delay that grows", 2, {2000, 3000, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RPCOptions options;
    options.max_attempts = 4;
    options.retry_delay_s = c.base_delay_s;
    options.request_timeout_s = 30;
    const UnresolvedCall call = CallWithoutRegistry(options);
    EXPECT_THAT(call.error, HasSubstr("Giving up due to interactive retry "
                                      "mode. Last error: "));
    EXPECT_THAT(call.error, HasSubstr("Could not resolve target: osd-1."));
    ASSERT_EQ(call.asked_at_ms.size(), c.gaps_ms.size() + 1);
    for (size_t i = 0; i < c.gaps_ms.size(); ++i) {
      SCOPED_TRACE("retry " + std::to_string(i + 1));
      const int64_t gap = call.asked_at_ms[i + 1] - call.asked_at_ms[i];
      // The timer's jitter is a tenth of the delay, centred; the clock
      // moves in steps of 100 ms every 20 ms of real time, so a thread
      // scheduled late on a loaded machine sees it up to half a second
      // further on. A doubled delay still falls outside.
      EXPECT_GE(gap, c.gaps_ms[i] * 19 / 20 - 100);
      EXPECT_LE(gap, c.gaps_ms[i] * 5 / 4 + 500);
    }
  }
}

}  // namespace
}  // namespace varnelo
