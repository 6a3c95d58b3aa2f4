// Copyright the libvarnelo authors.

#include "rpc/rpc_target_selector.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace rpc_target_selector_test {
namespace {

using ::testing::ElementsAre;

// A resolver scripted by the test. It answers from its table at once, or
// holds the completions back until the test releases them. Every entry
// into it re-enters the selector that uses it: a selector that held its
// lock while calling out would lock its own mutex twice, which ends the
// process.
class ScriptedResolver : public TargetResolverInterface {
 public:
  void ResolveTarget(const std::string& target,
                     ResolveTargetCallback callback) override {
    ReenterSelector();
    std::vector<ServiceEndpoint> endpoints;
    ResolveTargetResult result = ResolveTargetResult::RESOLVED;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resolved_.push_back(target);
      if (hold_) {
        held_.push_back({target, std::move(callback)});
        return;
      }
      auto it = table_.find(target);
      if (it != table_.end()) {
        result = it->second.first;
        endpoints = it->second.second;
      }
    }
    callback(target, result, endpoints);
  }
  std::vector<std::string> GetRegistryAddresses() override { return {}; }
  void SetFailureDomain(const std::string&) override {}
  std::vector<std::string> MaybeReorderTargets(
      const std::vector<std::string>& targets) override {
    ReenterSelector();
    std::vector<std::string> ordered(targets.rbegin(), targets.rend());
    return reverse_ ? ordered : targets;
  }
  void InvalidateTarget(const std::string& target) override {
    ReenterSelector();
    std::lock_guard<std::mutex> lock(mutex_);
    invalidated_.push_back(target);
  }
  void Start(RpcChannelFactory*) override {}
  void Shutdown() override {}

  void Set(const std::string& target, std::vector<ServiceEndpoint> endpoints,
           ResolveTargetResult result = ResolveTargetResult::RESOLVED) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[target] = {result, std::move(endpoints)};
  }
  void Hold() { hold_ = true; }
  // Completes the oldest held resolution with `endpoints`.
  void ReleaseOne(std::vector<ServiceEndpoint> endpoints,
                  ResolveTargetResult result = ResolveTargetResult::RESOLVED) {
    std::pair<std::string, ResolveTargetCallback> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      next = std::move(held_.front());
      held_.pop_front();
    }
    next.second(next.first, result, endpoints);
  }
  std::vector<std::string> resolved() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolved_;
  }
  std::vector<std::string> invalidated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidated_;
  }

  RpcTargetSelector* selector = nullptr;
  bool reverse_ = false;

 private:
  void ReenterSelector() {
    if (selector != nullptr) selector->GetTargetCount();
  }

  std::mutex mutex_;
  std::map<std::string,
           std::pair<ResolveTargetResult, std::vector<ServiceEndpoint>>>
      table_;
  bool hold_ = false;
  std::deque<std::pair<std::string, ResolveTargetCallback>> held_;
  std::vector<std::string> resolved_;
  std::vector<std::string> invalidated_;
};

ServiceEndpoint Ep(const std::string& ip, uint16_t port = 1) {
  return ServiceEndpoint(ip, port, kTrafficPlain, false);
}

struct Choice {
  std::string target;
  ServiceEndpoint endpoint;
  int calls = 0;
};

// The target and endpoint the selector hands the next attempt. The
// callback re-enters the selector, which it may only do when the selector
// does not hold its lock meanwhile.
Choice Current(RpcTargetSelector* selector) {
  Choice choice;
  selector->ResolveCurrentTarget(
      [&](const std::string& target, const ServiceEndpoint& endpoint) {
        selector->GetEndpointCount();
        choice.target = target;
        choice.endpoint = endpoint;
        ++choice.calls;
      });
  EXPECT_EQ(1, choice.calls);
  return choice;
}

class RpcTargetSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.Set("A", {Ep("10.0.0.1"), Ep("10.0.0.2"), Ep("10.0.0.3")});
    resolver_.Set("B", {Ep("10.0.1.1")});
    resolver_.Set("C", {Ep("10.0.2.1"), Ep("10.0.2.2")});
  }

  ScriptedResolver resolver_;
};

TEST_F(RpcTargetSelectorTest, ResolvesOnceThenWalksEndpointsThenTargets) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  Choice first = Current(&selector);
  EXPECT_EQ("A", first.target);
  EXPECT_EQ(Ep("10.0.0.1"), first.endpoint);
  EXPECT_EQ(3, selector.GetEndpointCount());
  EXPECT_EQ("A,B[c: A; 10.0.0.2:1,10.0.0.3:1 c: 10.0.0.1:1]",
            selector.ToString());
  // A chosen endpoint is handed out without asking the resolver again.
  EXPECT_EQ(Ep("10.0.0.1"), Current(&selector).endpoint);
  EXPECT_THAT(resolver_.resolved(), ElementsAre("A"));

  selector.ReportFailure("A", Ep("10.0.0.1"), false);
  EXPECT_EQ(Ep("10.0.0.2"), Current(&selector).endpoint);
  selector.ReportFailure("A", Ep("10.0.0.2"), true);
  EXPECT_EQ(Ep("10.0.0.3"), Current(&selector).endpoint);
  EXPECT_THAT(resolver_.invalidated(), ElementsAre("A"));
  selector.ReportFailure("A", Ep("10.0.0.3"), false);
  Choice next = Current(&selector);
  EXPECT_EQ("B", next.target);
  EXPECT_EQ(Ep("10.0.1.1"), next.endpoint);
  EXPECT_EQ(1, selector.GetEndpointCount());
  EXPECT_THAT(resolver_.resolved(), ElementsAre("A", "B"));
}

TEST_F(RpcTargetSelectorTest, StaleFailureReportsChangeNothing) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  Current(&selector);
  const std::string before = selector.ToString();
  // Another target than the current one: nothing, not even the failed
  // target (a redirect back to B would otherwise count as a loop).
  selector.ReportFailure("B", Ep("10.0.1.1"), true);
  EXPECT_EQ(before, selector.ToString());
  EXPECT_FALSE(selector.AbsorbRedirect("B"));
  EXPECT_TRUE(resolver_.invalidated().empty());

  RpcTargetSelector other(&resolver_, {"A", "B"});
  resolver_.selector = &other;
  Current(&other);
  // The current target with an endpoint that is no longer current, while
  // endpoints remain: only the failed target is recorded.
  other.ReportFailure("A", Ep("10.0.0.3"), true);
  EXPECT_EQ(Ep("10.0.0.1"), Current(&other).endpoint);
  EXPECT_TRUE(resolver_.invalidated().empty());
  EXPECT_TRUE(other.AbsorbRedirect("A"));
}

TEST_F(RpcTargetSelectorTest, TargetsAreWalkedCyclically) {
  RpcTargetSelector selector(&resolver_, {"A", "B", "C"});
  resolver_.selector = &selector;
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    Choice choice = Current(&selector);
    seen.push_back(choice.target);
    selector.MoveToNextTarget();
  }
  EXPECT_THAT(seen, ElementsAre("A", "B", "C", "A"));

  // With one target, running out of endpoints resolves it again.
  RpcTargetSelector single(&resolver_, {"B"});
  resolver_.selector = &single;
  Current(&single);
  single.ReportFailure("B", Ep("10.0.1.1"), true);
  Choice again = Current(&single);
  EXPECT_EQ("B", again.target);
  EXPECT_EQ(Ep("10.0.1.1"), again.endpoint);
  EXPECT_THAT(resolver_.invalidated(), ElementsAre("B"));
}

TEST_F(RpcTargetSelectorTest, LastTargetWithoutEndpointsMovesToTheFirst) {
  RpcTargetSelector selector(&resolver_, {"A", "B", "C"});
  resolver_.selector = &selector;
  selector.MoveToNextTarget();
  selector.MoveToNextTarget();
  Choice c = Current(&selector);
  ASSERT_EQ("C", c.target);
  selector.MoveToNextEndpoint();
  EXPECT_EQ(Ep("10.0.2.2"), Current(&selector).endpoint);
  selector.ReportFailure("C", Ep("10.0.2.2"), false);
  EXPECT_EQ("A", Current(&selector).target);
}

TEST_F(RpcTargetSelectorTest, SetTargetsKeepsTheCurrentTargetWhenItStays) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  EXPECT_TRUE(selector.SetTargets({}));
  EXPECT_EQ(2u, selector.GetTargetCount());

  Current(&selector);
  selector.ReportFailure("A", Ep("10.0.0.1"), false);
  EXPECT_TRUE(selector.SetTargets({"C", "A"}));
  EXPECT_EQ("C,A[c: A; 10.0.0.3:1 c: 10.0.0.2:1]", selector.ToString());

  EXPECT_FALSE(selector.SetTargets({"B", "C"}));
  EXPECT_EQ("B,C[c: B;  c: :0]", selector.ToString());
}

TEST_F(RpcTargetSelectorTest,
       SetTargetsTakesTheResolversOrderAndClearsUnresolvable) {
  resolver_.Set("X", {}, ResolveTargetResult::NO_ENTITY);
  resolver_.reverse_ = true;
  RpcTargetSelector selector(&resolver_, {"X", "A"});
  resolver_.selector = &selector;
  EXPECT_EQ("A", Current(&selector).target);
  selector.MoveToNextTarget();
  Choice none = Current(&selector);
  EXPECT_EQ("X", none.target);
  EXPECT_FALSE(none.endpoint.IsValid());
  EXPECT_FALSE(selector.AllTargetsUnresolvable());

  RpcTargetSelector only_x(&resolver_, {"X"});
  resolver_.selector = &only_x;
  EXPECT_FALSE(Current(&only_x).endpoint.IsValid());
  EXPECT_TRUE(only_x.AllTargetsUnresolvable());
  EXPECT_TRUE(only_x.SetTargets({"X"}));
  EXPECT_FALSE(only_x.AllTargetsUnresolvable());
}

TEST_F(RpcTargetSelectorTest, NoTargetsAnswersAnEmptyTargetAndNoEndpoint) {
  RpcTargetSelector selector(&resolver_, {});
  Choice choice = Current(&selector);
  EXPECT_EQ("", choice.target);
  EXPECT_FALSE(choice.endpoint.IsValid());
  EXPECT_TRUE(selector.AllTargetsUnresolvable());
  EXPECT_TRUE(resolver_.resolved().empty());
  // Moves on an empty list have nowhere to go and must not fail.
  selector.MoveToNextTarget();
  selector.ReportFailure("", ServiceEndpoint(), true);
  EXPECT_EQ("", Current(&selector).target);
}

TEST_F(RpcTargetSelectorTest,
       EmptyResolutionLeavesNothingChosenAndResolvesAgain) {
  resolver_.Set("E", {});
  RpcTargetSelector selector(&resolver_, {"E"});
  resolver_.selector = &selector;
  Choice choice = Current(&selector);
  EXPECT_EQ("E", choice.target);
  EXPECT_FALSE(choice.endpoint.IsValid());
  EXPECT_FALSE(selector.AllTargetsUnresolvable());
  resolver_.Set("E", {Ep("10.9.9.9")});
  EXPECT_EQ(Ep("10.9.9.9"), Current(&selector).endpoint);
  EXPECT_THAT(resolver_.resolved(), ElementsAre("E", "E"));
}

TEST_F(RpcTargetSelectorTest, LateResolutionOfAnotherTargetLeavesTheSelector) {
  resolver_.Hold();
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  Choice late;
  selector.ResolveCurrentTarget(
      [&](const std::string& target, const ServiceEndpoint& endpoint) {
        late.target = target;
        late.endpoint = endpoint;
        ++late.calls;
      });
  EXPECT_EQ(0, late.calls);
  selector.MoveToNextTarget();
  const std::string before = selector.ToString();
  resolver_.ReleaseOne({Ep("10.0.0.7"), Ep("10.0.0.8")});
  EXPECT_EQ(1, late.calls);
  EXPECT_EQ("A", late.target);
  EXPECT_EQ(Ep("10.0.0.7"), late.endpoint);
  EXPECT_EQ(before, selector.ToString());
  EXPECT_EQ(0, selector.GetEndpointCount());
}

TEST_F(RpcTargetSelectorTest, FreshResolutionKeepsTheCurrentEndpoint) {
  resolver_.Hold();
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  ServiceEndpoint chosen;
  selector.ResolveCurrentTarget(
      [&](const std::string&, const ServiceEndpoint& endpoint) {
        chosen = endpoint;
      });
  // A "direct" redirect sets the current endpoint of A while A's
  // resolution is under way.
  EXPECT_FALSE(selector.AbsorbRedirect("direct:10.0.0.2:1"));
  EXPECT_EQ("A,B[c: A;  c: 10.0.0.2:1]", selector.ToString());
  resolver_.ReleaseOne({Ep("10.0.0.1"), Ep("10.0.0.2"), Ep("10.0.0.3")});
  EXPECT_EQ(Ep("10.0.0.2"), chosen);
  EXPECT_EQ("A,B[c: A; 10.0.0.1:1,10.0.0.3:1 c: 10.0.0.2:1]",
            selector.ToString());
  EXPECT_EQ(3, selector.GetEndpointCount());
}

TEST_F(RpcTargetSelectorTest, Redirects) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  Current(&selector);

  // Too few colons for an address: nothing changes.
  const std::string before = selector.ToString();
  EXPECT_FALSE(selector.AbsorbRedirect("direct:10.0.0.9"));
  EXPECT_FALSE(selector.AbsorbRedirect("direct:10.0.0.9:x"));
  EXPECT_EQ(before, selector.ToString());

  // A direct address replaces the endpoint of the current target; its
  // encryption is left to the channel's default.
  EXPECT_FALSE(selector.AbsorbRedirect("direct:192.0.2.5:7861"));
  Choice direct = Current(&selector);
  EXPECT_EQ("A", direct.target);
  EXPECT_EQ(ServiceEndpoint("192.0.2.5", 7861), direct.endpoint);
  EXPECT_EQ(kTrafficUnspecified, direct.endpoint.traffic_encryption());
  EXPECT_FALSE(direct.endpoint.use_rdma());

  // Another target becomes current and is resolved; it need not be one
  // of the call's targets.
  EXPECT_FALSE(selector.AbsorbRedirect("C"));
  Choice redirected = Current(&selector);
  EXPECT_EQ("C", redirected.target);
  EXPECT_EQ(Ep("10.0.2.1"), redirected.endpoint);

  // A redirect back to the target that failed last is reported.
  selector.ReportFailure("C", Ep("10.0.2.1"), false);
  EXPECT_TRUE(selector.AbsorbRedirect("C"));
  EXPECT_FALSE(selector.AbsorbRedirect("registry:"));
}

TEST_F(RpcTargetSelectorTest, CopyStartsAfreshOnTheSameTarget) {
  RpcTargetSelector selector(&resolver_, {"A", "B"});
  resolver_.selector = &selector;
  selector.MoveToNextTarget();
  Current(&selector);
  RpcTargetSelector copy(selector);
  EXPECT_EQ("A,B[c: B;  c: :0]", copy.ToString());
  resolver_.selector = &copy;
  EXPECT_EQ("B", Current(&copy).target);
}

TEST(RpcTargetSelectorDefaultTest, DefaultSelectorHasNothingToResolve) {
  RpcTargetSelector selector;
  EXPECT_EQ(0u, selector.GetTargetCount());
  EXPECT_EQ("", Current(&selector).target);
}

// Completions arrive on another thread while callers resolve, report and
// move; the destructor waits for a completion still under way.
TEST(RpcTargetSelectorConcurrencyTest, CompletionsOnAnotherThread) {
  class ThreadedResolver : public TargetResolverInterface {
   public:
    ~ThreadedResolver() override {
      for (auto& thread : threads_) thread.join();
    }
    void ResolveTarget(const std::string& target,
                       ResolveTargetCallback callback) override {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.emplace_back([target, callback = std::move(callback)] {
        std::this_thread::yield();
        callback(target, ResolveTargetResult::RESOLVED,
                 {Ep("10.0.0.1"), Ep("10.0.0.2")});
      });
    }
    std::vector<std::string> GetRegistryAddresses() override { return {}; }
    void SetFailureDomain(const std::string&) override {}
    std::vector<std::string> MaybeReorderTargets(
        const std::vector<std::string>& targets) override {
      return targets;
    }
    void InvalidateTarget(const std::string&) override {}
    void Start(RpcChannelFactory*) override {}
    void Shutdown() override {}

   private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
  };
  ThreadedResolver resolver;
  std::atomic<int> answered{0};
  {
    RpcTargetSelector selector(&resolver, {"A", "B", "C"});
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          selector.ResolveCurrentTarget(
              [&selector, &answered, i](const std::string& target,
                                        const ServiceEndpoint& endpoint) {
                selector.ReportFailure(target, endpoint, i % 3 == 0);
                answered.fetch_add(1);
              });
          if (i % 7 == 0) selector.MoveToNextTarget();
          if (i % 11 == 0) selector.AbsorbRedirect("B");
          selector.ToString();
        }
      });
    }
    for (auto& caller : callers) caller.join();
    // The callbacks use the selector after their completion has let go
    // of it, so the selector stays until all have run.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered.load() < 200 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(200, answered.load());
}

TEST(RpcTargetSelectorConcurrencyTest, DestructorWaitsForAPendingResolution) {
  ScriptedResolver resolver;
  resolver.Hold();
  auto selector = std::make_unique<RpcTargetSelector>(
      &resolver, std::vector<std::string>{"A"});
  int answers = 0;
  selector->ResolveCurrentTarget(
      [&](const std::string&, const ServiceEndpoint&) { ++answers; });
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    selector.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  resolver.ReleaseOne({Ep("10.0.0.1")});
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(1, answers);
}

}  // namespace
}  // namespace rpc_target_selector_test
}  // namespace varnelo
