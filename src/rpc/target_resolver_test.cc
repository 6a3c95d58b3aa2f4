// Copyright the libvarnelo authors.
//
// The resolver's own logic: what it asks the registry, what it caches and
// refreshes, what its callers get. The registry channel here is a
// scripted stand-in that answers from a table; the resolver against the
// test cluster's registry over the real call layer is tested in
// testing/cluster.

#include "rpc/target_resolver.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/log_capture_for_testing.h"
#include "net/buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "time/fake_clock.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace target_resolver_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

BufferView ToView(const google::protobuf::Message& message) {
  const std::string bytes = message.SerializePartialAsString();
  BufferView view =
      GetBufferPool()->AllocateView(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range{0, static_cast<int64_t>(bytes.size())}, bytes.data());
  return view;
}

template <typename Predicate>
bool WaitFor(Predicate predicate) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Answers resolveTarget and resolveTargetBatch from a table, fails calls
// when told to, or holds them until released.
class ScriptedRegistryChannel : public RpcChannel {
 public:
  struct Entry {
    resolver::ResolveTargetResult result = resolver::RESOLVED;
    std::vector<resolver::NetworkEndpoint> endpoints;
  };

  void SendRequest(const char* method_name, uint32_t interface_id,
                   uint32_t proc_id, google::protobuf::Message* request,
                   std::vector<BufferView>, RpcControl* control,
                   uint32_t) override {
    EXPECT_EQ(12001u, interface_id);
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back(method_name);
    if (proc_id == 1) {
      auto* single = dynamic_cast<resolver::ResolveTargetRequest*>(request);
      EXPECT_STREQ("TargetResolver::resolveTarget", method_name);
      EXPECT_TRUE(single->has_resolve_for_client());
      EXPECT_FALSE(single->has_client_ip());
      asked_.push_back({single->target()});
    } else {
      auto* batch = dynamic_cast<resolver::ResolveTargetBatchRequest*>(request);
      EXPECT_EQ(2u, proc_id);
      EXPECT_STREQ("TargetResolver::resolveTargetBatch", method_name);
      asked_.push_back({batch->target().begin(), batch->target().end()});
    }
    if (hold_) {
      held_.push_back({proc_id, request, control});
      return;
    }
    Answer(proc_id, request, control, &lock);
  }

  // Answers the held calls. As a real channel, it touches nothing of its
  // own once it has completed the last call: the owner may destroy it
  // from then on.
  void Release() {
    std::deque<Held> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (const Held& next : held) {
      std::unique_lock<std::mutex> lock(mutex_);
      Answer(next.proc_id, next.request, next.control, &lock);
    }
  }

  ::varnelo::RpcChannel* Clone() override { return nullptr; }
  void SetTargets(const std::vector<std::string>&) override {}
  int GetTargetCount() override { return 1; }
  void MoveToNextTarget() override {}
  void SetPrepareCallback(PrepareRequestCallback) override {}
  void SetLoggingDetailsCallback(LoggingDetailsCallback) override {}
  std::string GetLoggingDetails(const google::protobuf::Message&) override {
    return "";
  }
  void SetErrorResponseCallback(ErrorResponseCallback) override {}
  bool IsEndpointDead(const std::string& host, uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_.count(host + ":" + std::to_string(port)) > 0;
  }
  int GetEndpointCount() override { return 1; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void ReportFailure(const rpc::TargetDescriptor&, bool) override {}
  void PrepareRequest(const PrepareRequestCallback&, google::protobuf::Message*,
                      const std::string&,
                      pbrpc::RPCHeader_ErrorResponse*) override {}
  void NotifyErrorResponse(google::protobuf::Message*,
                           const pbrpc::RPCHeader_ErrorResponse&) override {}

  void Set(const std::string& target, std::vector<std::string> addresses,
           resolver::ResolveTargetResult result = resolver::RESOLVED) {
    Entry entry;
    entry.result = result;
    for (const std::string& address : addresses) {
      resolver::NetworkEndpoint endpoint;
      endpoint.set_ip(address.substr(0, address.rfind(':')));
      endpoint.set_port(std::stoi(address.substr(address.rfind(':') + 1)));
      entry.endpoints.push_back(endpoint);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    table_[target] = entry;
  }
  void SetRaw(const std::string& target, Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[target] = std::move(entry);
  }
  void Fail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = fail;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void SetDead(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    dead_.insert(address);
  }
  std::vector<std::vector<std::string>> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

 private:
  struct Held {
    uint32_t proc_id;
    google::protobuf::Message* request;
    RpcControl* control;
  };

  void Fill(const std::string& target,
            google::protobuf::RepeatedPtrField<resolver::NetworkEndpoint>* out,
            resolver::ResolveTargetResult* result) {
    auto it = table_.find(target);
    if (it == table_.end()) return;
    *result = it->second.result;
    for (const auto& endpoint : it->second.endpoints) *out->Add() = endpoint;
  }

  // Completes outside mutex_ (the completion may call back into the
  // channel) and leaves `lock` unlocked.
  void Answer(uint32_t proc_id, google::protobuf::Message* request,
              RpcControl* control, std::unique_lock<std::mutex>* lock) {
    if (fail_) {
      pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(pbrpc::IO_ERROR);
      error.set_error_message("registry unreachable");
      lock->unlock();
      control->RequestCompleted(BufferView(), BufferView(), &error);
      return;
    }
    BufferView view;
    if (proc_id == 1) {
      resolver::ResolveTargetResponse response;
      resolver::ResolveTargetResult result = resolver::RESOLVED;
      Fill(dynamic_cast<resolver::ResolveTargetRequest*>(request)->target(),
           response.mutable_address(), &result);
      if (result != resolver::RESOLVED) response.set_result(result);
      view = ToView(response);
    } else {
      resolver::ResolveTargetBatchResponse response;
      for (const std::string& target :
           dynamic_cast<resolver::ResolveTargetBatchRequest*>(request)
               ->target()) {
        if (table_.count(target) == 0) continue;  // left out
        auto* entry = response.add_resolved_target();
        entry->set_target(target);
        resolver::ResolveTargetResult result = resolver::RESOLVED;
        Fill(target, entry->mutable_endpoints(), &result);
        entry->set_result(result);
      }
      view = ToView(response);
    }
    lock->unlock();
    control->RequestCompleted(view, BufferView(), nullptr);
  }

  std::mutex mutex_;
  std::map<std::string, Entry> table_;
  std::vector<std::string> calls_;
  std::vector<std::vector<std::string>> asked_;
  std::set<std::string> dead_;
  std::deque<Held> held_;
  bool fail_ = false;
  bool hold_ = false;
};

// The registry's own addresses come from a scripted name service.
class ResolverUnderTest : public TargetResolver {
 public:
  using TargetResolver::TargetResolver;

  std::vector<std::string> LookupSrvRecords(const std::string& name,
                                            bool log) override {
    std::lock_guard<std::mutex> lock(mutex_);
    srv_names_.push_back(name);
    return srv_;
  }
  std::set<std::string> ResolveHostname(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hosts_.find(host);
    return it == hosts_.end() ? std::set<std::string>() : it->second;
  }

  std::mutex mutex_;
  std::vector<std::string> srv_;
  std::map<std::string, std::set<std::string>> hosts_;
  std::vector<std::string> srv_names_;
};

struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  std::string target;
  ResolveTargetResult result = ResolveTargetResult::NO_ENTITY;
  std::vector<std::string> addresses;

  ResolveTargetCallback Callback() {
    return [this](const std::string& t, const ResolveTargetResult& r,
                  const std::vector<ServiceEndpoint>& endpoints) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      target = t;
      result = r;
      addresses.clear();
      for (const auto& e : endpoints) addresses.push_back(e.ToIpPortString());
      done.notify_all();
    };
  }
  void WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60),
                              [&] { return calls >= n; }));
  }
};

class TargetResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowSeconds(100000);
    resolver_ = std::make_unique<ResolverUnderTest>(
        std::vector<std::string>{"registry.test:7861"}, true,
        std::vector<std::string>{"10.0.0.0/8"});
    resolver_->srv_ = {};
    resolver_->hosts_["registry.test"] = {"192.0.2.1"};
  }
  void TearDown() override {
    if (started_) resolver_->Shutdown();
    resolver_.reset();
    FakeClock::Shutdown();
  }
  ScriptedRegistryChannel* Start() {
    auto channel = std::make_unique<ScriptedRegistryChannel>();
    ScriptedRegistryChannel* raw = channel.get();
    resolver_->SetRpcChannel(channel.release());
    resolver_->Start(nullptr);
    started_ = true;
    return raw;
  }
  Answer* Resolve(const std::string& target) {
    answers_.push_back(std::make_unique<Answer>());
    Answer* answer = answers_.back().get();
    resolver_->ResolveTarget(target, answer->Callback());
    answer->WaitForCalls(1);
    return answer;
  }

  ScopedGlobalBufferPool pool_;
  std::unique_ptr<ResolverUnderTest> resolver_;
  bool started_ = false;
  std::vector<std::unique_ptr<Answer>> answers_;
};

TEST_F(TargetResolverTest, DirectTargetsNeedNoRegistryNorCache) {
  Answer* direct = Resolve("direct:192.0.2.9:32640");
  EXPECT_EQ(ResolveTargetResult::RESOLVED, direct->result);
  EXPECT_THAT(direct->addresses, ElementsAre("192.0.2.9:32640"));
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  EXPECT_FALSE(
      resolver_->target_cache()->Lookup("direct:192.0.2.9:32640", &cached));
  // A direct address that does not parse has no endpoints.
  EXPECT_THAT(Resolve("direct:192.0.2.9:99999")->addresses, IsEmpty());
}

TEST_F(TargetResolverTest, BeforeStartServiceTargetsHaveNoEndpoints) {
  Answer* answer = Resolve("7f3c-uuid");
  EXPECT_EQ(1, answer->calls);
  EXPECT_EQ(ResolveTargetResult::RESOLVED, answer->result);
  EXPECT_THAT(answer->addresses, IsEmpty());
  // "direct:" with a single colon and "rdma:" addresses are service names
  // to this resolver.
  EXPECT_THAT(Resolve("rdma:192.0.2.9:20")->addresses, IsEmpty());
  EXPECT_THAT(Resolve("direct:host")->addresses, IsEmpty());
}

TEST_F(TargetResolverTest, AnswersAreCachedAndOrderedByPreference) {
  ScriptedRegistryChannel* registry = Start();
  registry->Set("uuid-1", {"172.16.0.1:32640", "10.0.0.1:32640"});
  registry->Set("rdma:192.0.2.9:20", {"192.0.2.9:20"});
  Answer* first = Resolve("uuid-1");
  EXPECT_EQ(ResolveTargetResult::RESOLVED, first->result);
  EXPECT_THAT(first->addresses,
              ElementsAre("10.0.0.1:32640", "172.16.0.1:32640"));
  Answer* again = Resolve("uuid-1");
  EXPECT_THAT(again->addresses,
              ElementsAre("10.0.0.1:32640", "172.16.0.1:32640"));
  EXPECT_THAT(Resolve("rdma:192.0.2.9:20")->addresses,
              ElementsAre("192.0.2.9:20"));
  EXPECT_EQ(2u, registry->asked().size());

  resolver_->InvalidateTarget("uuid-1");
  registry->Set("uuid-1", {"10.0.0.2:32640"});
  EXPECT_THAT(Resolve("uuid-1")->addresses, ElementsAre("10.0.0.2:32640"));
}

TEST_F(TargetResolverTest, NoEntityIsCachedAndLoggedOnce) {
  ScriptedRegistryChannel* registry = Start();
  registry->Set("gone", {}, resolver::NO_ENTITY);
  std::string log = test_support::LoggedBy([&] {
    Answer* answer = Resolve("gone");
    EXPECT_EQ(ResolveTargetResult::NO_ENTITY, answer->result);
    EXPECT_THAT(answer->addresses, IsEmpty());
  });
  EXPECT_THAT(log, HasSubstr("Resolver: target gone does no longer exist"));
  resolver_->InvalidateTarget("gone");
  resolver_->target_cache()->Update("gone", 1, {});
  log = test_support::LoggedBy([&] { Resolve("gone"); });
  EXPECT_THAT(log, Not(HasSubstr("does no longer exist")));
}

TEST_F(TargetResolverTest, FailuresAreNotCached) {
  ScriptedRegistryChannel* registry = Start();
  registry->Set("uuid", {"10.0.0.1:1"});
  registry->Fail(true);
  const std::string log = test_support::LoggedBy([&] {
    Answer* answer = Resolve("uuid");
    EXPECT_EQ(ResolveTargetResult::RESOLVED, answer->result);
    EXPECT_THAT(answer->addresses, IsEmpty());
  });
  EXPECT_THAT(log,
              HasSubstr("Resolver: RPC for resolving target uuid failed: "));
  EXPECT_THAT(log, HasSubstr("registry unreachable"));
  registry->Fail(false);
  EXPECT_THAT(Resolve("uuid")->addresses, ElementsAre("10.0.0.1:1"));
  EXPECT_EQ(2u, registry->asked().size());

  // An answer with incomplete QoS settings is an error for the call.
  ScriptedRegistryChannel::Entry bad;
  bad.endpoints.emplace_back();
  bad.endpoints[0].set_ip("10.0.0.5");
  bad.endpoints[0].set_port(5);
  bad.endpoints[0].mutable_qos_settings()->set_ib_traffic_class(1);
  registry->SetRaw("qos", bad);
  EXPECT_THAT(Resolve("qos")->addresses, IsEmpty());
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  EXPECT_FALSE(resolver_->target_cache()->Lookup("qos", &cached));
}

TEST_F(TargetResolverTest, RegistryDiscovery) {
  resolver_->srv_ = {"reg-a.test:7000", "reg-b.test:7001"};
  resolver_->hosts_["reg-a.test"] = {"192.0.2.10", "192.0.2.11"};
  resolver_->hosts_["reg-b.test"] = {"10.0.0.20"};
  Answer* registry = Resolve(kRegistryTarget);
  EXPECT_THAT(registry->addresses,
              ElementsAre("10.0.0.20:7001", "192.0.2.10:7000"));
  EXPECT_THAT(resolver_->srv_names_, ElementsAre("registry.test"));
  // Served from the cache now; "registry-client:" always asks again.
  resolver_->srv_ = {};
  EXPECT_THAT(Resolve(kRegistryTarget)->addresses,
              ElementsAre("10.0.0.20:7001", "192.0.2.10:7000"));
  EXPECT_EQ(1u, resolver_->srv_names_.size());
  EXPECT_THAT(Resolve(kRegistryClientTarget)->addresses,
              ElementsAre("10.0.0.20:7001", "192.0.2.10:7000"));
  EXPECT_EQ(2u, resolver_->srv_names_.size());
  EXPECT_THAT(resolver_->GetRegistryAddresses(),
              ElementsAre("10.0.0.20:7001", "192.0.2.10:7000"));
}

TEST_F(TargetResolverTest, UnresolvableRegistryIsLoggedAndAnsweredEmpty) {
  resolver_->hosts_.clear();
  const std::string log = test_support::LoggedBy([&] {
    Answer* answer = Resolve(kRegistryTarget);
    EXPECT_EQ(ResolveTargetResult::RESOLVED, answer->result);
    EXPECT_THAT(answer->addresses, IsEmpty());
  });
  EXPECT_THAT(log, HasSubstr("Unresolvable Registry handle"));
  EXPECT_THAT(resolver_->GetRegistryAddresses(), IsEmpty());
}

TEST_F(TargetResolverTest, StartLooksUpAnAddressWithoutPortOnce) {
  ResolverUnderTest resolver({"registry"}, true, {});
  resolver.Start(nullptr);
  EXPECT_THAT(resolver.srv_names_, ElementsAre("registry"));
  EXPECT_EQ("set to registry",
            resolver.target_cache()->GetRegistryResolutionText());
  resolver.Shutdown();
}

TEST_F(TargetResolverTest, ReorderTargetsPrefetchesInOneBatch) {
  ScriptedRegistryChannel* registry = Start();
  registry->Set("A", {"172.16.0.1:1"});
  registry->Set("B", {"10.0.0.2:1"});
  registry->Set("C", {"10.0.0.3:1"});
  registry->SetDead("10.0.0.3:1");
  Resolve("A");
  EXPECT_THAT(
      resolver_->MaybeReorderTargets({"A", "B", "C", "direct:1.2.3.4:5"}),
      ElementsAre("B", "A", "direct:1.2.3.4:5", "C"));
  EXPECT_THAT(registry->asked(),
              ElementsAre(ElementsAre("A"), ElementsAre("B", "C")));
  // All cached: no further call.
  resolver_->MaybeReorderTargets({"A", "B"});
  EXPECT_EQ(2u, registry->asked().size());
}

TEST_F(TargetResolverTest, FailedPrefetchRaisesTheCallsError) {
  ScriptedRegistryChannel* registry = Start();
  registry->Fail(true);
  EXPECT_THROW(resolver_->MaybeReorderTargets({"A", "B"}),
               ErrorResponseException);
}

TEST_F(TargetResolverTest, RefreshTimersResolveUsedEntriesInBatches) {
  ScriptedRegistryChannel* registry = Start();
  registry->Set("pos", {"10.0.0.1:1"});
  registry->Set("neg", {}, resolver::NO_ENTITY);
  registry->Set("idle-neg", {});
  Resolve("pos");
  Resolve("neg");
  Resolve("idle-neg");
  ASSERT_EQ(3u, registry->asked().size());

  // The first negative refresh comes 10 s plus up to 59 s after start;
  // every entry is fresh, so all negative ones are due.
  FakeClock::SetNowSeconds(100000 + 70);
  ASSERT_TRUE(WaitFor([&] { return registry->asked().size() >= 4; }));
  EXPECT_THAT(registry->asked()[3], UnorderedElementsAre("neg", "idle-neg"));
  ASSERT_TRUE(WaitFor(
      [&] { return resolver_->target_cache()->last_negative_refresh() != 0; }));

  // Only "neg" is used again; the next refresh (10 s later) asks for it
  // and drops the idle entry.
  registry->Set("neg", {"10.0.0.7:7"});
  Resolve("neg");
  FakeClock::SetNowSeconds(100000 + 81);
  ASSERT_TRUE(WaitFor([&] { return registry->asked().size() >= 5; }));
  EXPECT_THAT(registry->asked()[4], ElementsAre("neg"));
  ASSERT_TRUE(WaitFor([&] {
    std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
    return resolver_->target_cache()->Lookup("neg", &cached) &&
           !cached.first.empty();
  }));
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  EXPECT_FALSE(resolver_->target_cache()->Lookup("idle-neg", &cached));

  // The positive refresh after 10 800 s plus the spread.
  registry->Set("pos", {"10.0.0.9:1"});
  FakeClock::SetNowSeconds(100000 + 10800 + 60);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& asked : registry->asked()) {
      if (asked == std::vector<std::string>{"pos"}) return true;
    }
    return false;
  }));
  ASSERT_TRUE(WaitFor(
      [&] { return resolver_->target_cache()->last_positive_refresh() != 0; }));
  EXPECT_THAT(Resolve("pos")->addresses, ElementsAre("10.0.0.9:1"));
}

TEST_F(TargetResolverTest, ShutdownWaitsForCallsInFlight) {
  ScriptedRegistryChannel* registry = Start();
  registry->Set("uuid", {"10.0.0.1:1"});
  registry->Hold();
  Answer answer;
  resolver_->ResolveTarget("uuid", answer.Callback());
  ASSERT_EQ(1u, registry->held());
  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    resolver_->Shutdown();
    shut = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shut.load());
  registry->Release();
  shutdown.join();
  started_ = false;
  EXPECT_EQ(1, answer.calls);
  EXPECT_THAT(answer.addresses, ElementsAre("10.0.0.1:1"));
}

TEST(TargetResolverDeathTest, InternalChecks) {
  // The child starts the resolver's threads: a forked copy of a process
  // whose earlier tests left threads running may not start new ones.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TargetResolver({}, true, {}),
               "Empty registry address configuration");
  EXPECT_DEATH(
      {
        auto* resolver = new TargetResolver({"r:1"}, true, {});
        resolver->Start(nullptr);
        delete resolver;
      },
      "TargetResolver destroyed without calling shutdown");
}

}  // namespace
}  // namespace target_resolver_test
}  // namespace varnelo
