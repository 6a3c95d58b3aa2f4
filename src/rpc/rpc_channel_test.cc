// Copyright the libvarnelo authors.
//
// The call layer (channel, retry context, control) against the test
// cluster's peer on loopback, through the library's own network client.

#include "rpc/rpc_channel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/md5.h"
#include "base/scoped_tunable_for_testing.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/buffer_pool.h"
#include "net/busy_poll.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/rpc_client_metrics.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_metrics.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "rpc_peer.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "time/fake_clock.h"
#include "time/sync/time_sync.h"

namespace varnelo::rpc {
namespace {

using cluster::Call;
using cluster::PeerOptions;
using cluster::Reply;
using cluster::RpcPeer;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kInterface = 30001;
constexpr auto kDeadline = std::chrono::seconds(60);

// One call of a batch started at once, each on a channel of its own.
struct RunningCall {
  std::unique_ptr<RpcChannel> channel;
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
};

// The exception the call ends with; a call that succeeds, or fails with
// another exception, fails the test through the exception that escapes.
template <typename Failure>
Failure WaitForFailure(RpcControl* control) {
  try {
    control->Wait();
  } catch (const Failure& e) {
    return e;
  }
  throw std::runtime_error("the call succeeded where it should have failed");
}

// Resolves "direct:host:port" itself and other targets from a table the
// test fills; a target missing from the table does not exist (NO_ENTITY).
class TableResolver : public TargetResolverInterface {
 public:
  void Set(const std::string& target, std::vector<ServiceEndpoint> endpoints) {
    MutexLock lock(&mu_);
    table_[target] = std::move(endpoints);
  }

  void ResolveTarget(const std::string& target,
                     ResolveTargetCallback callback) override {
    std::vector<ServiceEndpoint> endpoints;
    ResolveTargetResult result = ResolveTargetResult::RESOLVED;
    if (TargetScheme(target) == "direct") {
      Expected<ServiceEndpoint> endpoint =
          ParseServiceEndpoint(target.substr(sizeof(kDirectTargetPrefix) - 1));
      if (endpoint) endpoints.push_back(*endpoint);
    } else {
      MutexLock lock(&mu_);
      auto it = table_.find(target);
      if (it == table_.end()) {
        result = ResolveTargetResult::NO_ENTITY;
      } else {
        endpoints = it->second;
      }
    }
    callback(target, result, endpoints);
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
  Mutex mu_;
  std::map<std::string, std::vector<ServiceEndpoint>> table_ GUARDED_BY(mu_);
};

// Answers each procedure from a script (then by echoing the request) and
// records when each request arrived.
class ScriptedService {
 public:
  // `standing`: once the script is used up, its last reply answers on.
  void Add(RpcPeer* peer, uint32_t proc_id, std::vector<Reply> script,
           bool standing = false) {
    {
      MutexLock lock(&mu_);
      scripts_[proc_id] = Script{std::move(script), standing, {}};
    }
    peer->Register(kInterface, proc_id,
                   [this](const Call& call) { return Handle(call); });
  }

  std::vector<Steady::time_point> Arrivals(uint32_t proc_id) {
    MutexLock lock(&mu_);
    return scripts_[proc_id].arrivals;
  }

 private:
  struct Script {
    std::vector<Reply> replies;
    bool standing = false;
    std::vector<Steady::time_point> arrivals;
  };

  Reply Handle(const Call& call) {
    MutexLock lock(&mu_);
    Script& script = scripts_[call.proc_id()];
    const size_t index = script.arrivals.size();
    script.arrivals.push_back(Steady::now());
    if (index < script.replies.size()) return script.replies[index];
    if (script.standing && !script.replies.empty()) {
      return script.replies.back();
    }
    return Reply::Raw(call.message, call.data);
  }

  Mutex mu_;
  std::map<uint32_t, Script> scripts_ GUARDED_BY(mu_);
};

// What the caller saw of a call.
struct Outcome {
  enum Kind { kOk, kPosix, kErrorResponse } kind = kOk;
  int code = 0;  // errno or error type
  std::string what;
};

Outcome OutcomeOf(RpcControl* control, google::protobuf::Message* response) {
  Outcome outcome;
  try {
    if (control->HasCallback()) {
      if (!control->GetResponseInto(response)) {
        control->ThrowErrorResponse(control->error(),
                                    control->GetLatestTargetAndAddress());
      }
    } else {
      control->Wait();
    }
  } catch (const PosixErrorException& e) {
    outcome = {Outcome::kPosix, e.posix_errno(), e.what()};
  } catch (const ErrorResponseException& e) {
    outcome = {Outcome::kErrorResponse, e.error_type(), e.what()};
  }
  return outcome;
}

// Lets a test wait, with a deadline, for callbacks of several calls.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void CountDown() {
    MutexLock lock(&mu_);
    --count_;
    cv_.NotifyAll();
  }
  bool Wait() {
    const auto deadline = Steady::now() + kDeadline;
    MutexLock lock(&mu_);
    while (count_ > 0) {
      if (Steady::now() > deadline) return false;
      cv_.WaitForMilliseconds(&lock, 100);
    }
    return true;
  }

 private:
  Mutex mu_;
  ConditionVariable cv_;
  int count_ GUARDED_BY(mu_);
};

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = Steady::now() + kDeadline;
  while (!condition()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double Seconds(Steady::duration d) {
  return std::chrono::duration<double>(d).count();
}

class CallLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.Start();
    other_peer_.Start();
    // Checks time-outs and cancellations every second.
    client_ = std::make_shared<MultiClient>(5, 1, 600,
                                            std::make_shared<SSLOptions>());
    client_->Start();
    options_.max_attempts = 0;
    options_.retry_delay_s = 2;
    options_.request_timeout_s = 30;
  }
  void TearDown() override {
    client_->Stop();
    peer_.Stop();
    other_peer_.Stop();
  }

  std::string Direct(const RpcPeer& peer) const {
    return "direct:127.0.0.1:" + std::to_string(peer.tcp_port());
  }
  std::unique_ptr<RpcChannel> MakeChannel(std::vector<std::string> targets) {
    return std::make_unique<RpcChannel>(client_, targets, &resolver_, options_);
  }
  std::unique_ptr<RpcChannel> MakeChannel() {
    return MakeChannel({Direct(peer_)});
  }

  ScopedGlobalBufferPool pool_;
  RpcPeer peer_{PeerOptions{}};
  RpcPeer other_peer_{PeerOptions{}};
  ScriptedService service_;
  ScriptedService other_service_;
  TableResolver resolver_;
  std::shared_ptr<MultiClient> client_;
  RPCOptions options_;
};

TEST_F(CallLayerTest, CallReturnsTheResponseAndItsData) {
  service_.Add(&peer_, 1, {});
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  request.set_username("alice");
  BufferView data = GetBufferPool()->AllocateView(100);
  data.FillRange(Range(0, 100), 'd');
  pbrpc::UserCredentials response;
  uint32_t first_call_id = 0;
  for (int i = 0; i < 2; ++i) {
    RpcControl control;
    control.SetResponseMessage(&response);
    const std::string log = test_support::LoggedBy([&] {
      channel->SendRequest("echo", kInterface, 1, &request, {data}, &control,
                           0);
      control.Wait();
    });
    EXPECT_EQ("", log);  // a call that succeeds at once logs nothing
    EXPECT_EQ("alice", response.username());
    ASSERT_EQ(100, control.data().size());
    EXPECT_EQ('d', control.data()[99]);
    EXPECT_TRUE(control.FirstAttemptWasSuccessful());
    EXPECT_EQ(channel->GetEndpointCount(), 1);
    EXPECT_EQ("direct:127.0.0.1:" + std::to_string(peer_.tcp_port()) +
                  "@127.0.0.1:" + std::to_string(peer_.tcp_port()) + "(P)",
              control.GetLatestTargetAndAddress());
    if (i == 0) {
      first_call_id = control.call_id();
    } else {
      EXPECT_GT(control.call_id(), first_call_id);
    }
  }
}

// A caller whose attempt went out over TCP sleeps through the round trip:
// polling for an answer that cannot have come only burns its CPU. The
// polling window is set far longer than the peer takes to answer, so a
// caller that polled would spin until the answer came.
TEST_F(CallLayerTest, ThreadedCallerOfATcpAttemptSleepsUntilTheAnswer) {
  test_support::ScopedTunable window("rpc_client_busy_poll_us", "2000000");
  if (BusyPollNanos() == 0) GTEST_SKIP() << "no polling on one CPU";
  constexpr auto kAnswerAfter = std::chrono::milliseconds(100);
  pbrpc::UserCredentials echoed;
  echoed.set_username("carol");
  service_.Add(&peer_, 1, {Reply::Success(echoed).WithDelay(kAnswerAfter)},
               true);
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  request.set_username("carol");
  // The first call connects; the second finds the connection idle.
  for (int i = 0; i < 2; ++i) {
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetResponseMessage(&response);
    struct timespec cpu_before;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
    const auto start = Steady::now();
    channel->SendRequest("echo", kInterface, 1, &request, {}, &control, 0);
    control.Wait();
    const auto took = Steady::now() - start;
    struct timespec cpu_after;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
    EXPECT_EQ("carol", response.username());
    EXPECT_GE(took, kAnswerAfter);
    const auto cpu =
        std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
        std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
    EXPECT_LT(cpu, kAnswerAfter / 4)
        << "call " << i << " polled for its answer";
  }
}

// Error type x retry mode x attempt: whether and when the call is tried
// again and what the caller finally gets. Every row runs as its own call
// at the same time; the peer records when each attempt arrived, so the
// waits between attempts show (base delay 2 s).
TEST_F(CallLayerTest, RetryTable) {
  struct Row {
    const char* name;
    std::vector<Reply> script;
    bool standing;
    RpcRetryMode mode;
    int32_t max_attempts;
    // The wait before each retry in seconds; 0 means at once.
    std::vector<double> waits;
    Outcome::Kind kind;
    int code;
    std::string text;  // a part of the exception's text
  };
  const Reply internal = Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "oops");
  const std::vector<Row> rows = {
      {"success",
       {},
       false,
       kRpcRetryModeUndefined,
       0,
       {},
       Outcome::kOk,
       0,
       ""},
      {"interactive gives up after three",
       {internal},
       true,
       kRpcRetryModeInteractive,
       0,
       {2, 3},
       Outcome::kErrorResponse,
       pbrpc::RETRY,
       "Giving up due to interactive retry mode. Last error: "},
      {"interactive within max attempts",
       {internal},
       true,
       kRpcRetryModeInteractive,
       2,
       {2},
       Outcome::kErrorResponse,
       pbrpc::RETRY,
       "Giving up due to interactive retry mode. Last error: "},
      {"never hands over",
       {internal},
       true,
       kRpcRetryModeNever,
       0,
       {},
       Outcome::kErrorResponse,
       pbrpc::INTERNAL_SERVER_ERROR,
       "The RPC "},
      {"only-redirect stops at a counted error",
       {internal},
       true,
       kRpcRetryModeOnlyRedirect,
       0,
       {},
       Outcome::kErrorResponse,
       pbrpc::INTERNAL_SERVER_ERROR,
       "The RPC "},
      {"errno is not retried",
       {Reply::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT)},
       true,
       kRpcRetryModeForever,
       0,
       {},
       Outcome::kPosix,
       ENOENT,
       "The server "},
      {"device full unless-full",
       {Reply::Error(pbrpc::DEVICE_FULL, "full")},
       true,
       kRpcRetryModeForeverUnlessFull,
       0,
       {},
       Outcome::kPosix,
       ENOSPC,
       "full"},
      {"device full retried forever",
       {Reply::Error(pbrpc::DEVICE_FULL, "full")},
       false,
       kRpcRetryModeForever,
       0,
       {2},
       Outcome::kOk,
       0,
       ""},
      {"quota interactive",
       {Reply::Error(pbrpc::OUT_OF_QUOTA, "quota")},
       true,
       kRpcRetryModeInteractive,
       0,
       {},
       Outcome::kPosix,
       EDQUOT,
       "quota"},
      {"quota after the attempts",
       {Reply::Error(pbrpc::OUT_OF_QUOTA, "quota")},
       true,
       kRpcRetryModeForever,
       2,
       {2},
       Outcome::kPosix,
       EDQUOT,
       "quota"},
      {"storage error after the attempts",
       {Reply::Error(pbrpc::STORAGE_ERROR, "disk")},
       true,
       kRpcRetryModeForever,
       2,
       {2},
       Outcome::kErrorResponse,
       pbrpc::RETRY,
       "Giving up due to interactive retry mode. Last error: "},
      // Fail-over on the only endpoint: at once, then forced to 1 s.
      {"timeout fails over",
       {Reply::Error(pbrpc::TIMEOUT, "slow")},
       true,
       kRpcRetryModeInteractive,
       0,
       {0, 1},
       Outcome::kErrorResponse,
       pbrpc::RETRY,
       "Giving up due to interactive retry mode. Last error: "},
      // The first QUEUE_FULL is no change of type: the delay grows at once.
      {"queue full grows the delay",
       {Reply::Error(pbrpc::QUEUE_FULL, "busy")},
       false,
       kRpcRetryModeUndefined,
       0,
       {3},
       Outcome::kOk,
       0,
       ""},
      {"replica set outdated waits a second",
       {Reply::Error(pbrpc::REPLICA_SET_OUTDATED, "old")},
       false,
       kRpcRetryModeForever,
       0,
       {1},
       Outcome::kOk,
       0,
       ""},
      {"maintenance refuses majority inaccessible",
       {Reply::Error(pbrpc::MAJORITY_INACCESSIBLE, "minority")},
       true,
       kRpcRetryModeMaintenance,
       0,
       {},
       Outcome::kErrorResponse,
       pbrpc::MAJORITY_INACCESSIBLE,
       "The RPC "},
      {"server cancelled",
       {Reply::Error(pbrpc::CANCELLED, "stop")},
       true,
       kRpcRetryModeForever,
       0,
       {},
       Outcome::kPosix,
       EINTR,
       "stop"},
  };
  std::vector<std::unique_ptr<RunningCall>> calls;
  Latch latch(static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const uint32_t proc = static_cast<uint32_t>(100 + i);
    service_.Add(&peer_, proc, row.script, row.standing);
    options_.max_attempts = row.max_attempts;
    auto call = std::make_unique<RunningCall>();
    call->channel = MakeChannel();
    call->request.set_username(row.name);
    if (row.mode != kRpcRetryModeUndefined)
      call->control.SetRetryMode(row.mode);
    call->control.SetCallback([&latch] { latch.CountDown(); }, nullptr);
    call->channel->SendRequest("table", kInterface, proc, &call->request, {},
                               &call->control, 0);
    calls.push_back(std::move(call));
  }
  ASSERT_TRUE(latch.Wait());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    RunningCall& call = *calls[i];
    const Outcome outcome = OutcomeOf(&call.control, &call.response);
    EXPECT_EQ(row.kind, outcome.kind) << outcome.what;
    EXPECT_EQ(row.code, outcome.code) << outcome.what;
    EXPECT_NE(std::string::npos, outcome.what.find(row.text)) << outcome.what;
    if (row.kind == Outcome::kOk) {
      EXPECT_EQ(row.name, call.response.username());
    }
    const std::vector<Steady::time_point> arrivals =
        service_.Arrivals(static_cast<uint32_t>(100 + i));
    ASSERT_EQ(row.waits.size() + 1, arrivals.size());
    for (size_t k = 0; k < row.waits.size(); ++k) {
      const double gap = Seconds(arrivals[k + 1] - arrivals[k]);
      if (row.waits[k] == 0) {
        EXPECT_LT(gap, 0.8) << "retry " << k + 1;
      } else {
        // The timer's jitter is a tenth of the delay, centred.
        EXPECT_GE(gap, row.waits[k] * 0.94) << "retry " << k + 1;
        EXPECT_LT(gap, row.waits[k] + 2.0) << "retry " << k + 1;
      }
    }
  }
}

TEST_F(CallLayerTest, GivingUpLogsTheAttempts) {
  service_.Add(&peer_, 1, {Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "oops")},
               true);
  options_.retry_delay_s = 1;
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  control.SetRetryMode(kRpcRetryModeInteractive);
  const int64_t retries = GetRpcMetrics().retries.Get();
  const std::string log = test_support::LoggedBy([&] {
    channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
    EXPECT_THROW(control.Wait(), ErrorResponseException);
  });
  EXPECT_NE(std::string::npos, log.find("Giving up after 3 attempts.")) << log;
  EXPECT_NE(std::string::npos, log.find(" retrying on different server with "
                                        "call_id="))
      << log;
  EXPECT_EQ(retries + 2, GetRpcMetrics().retries.Get());
  EXPECT_FALSE(control.FirstAttemptWasSuccessful());
}

TEST_F(CallLayerTest, RedirectToAnotherTargetIsFollowedAtOnce) {
  resolver_.Set("service-a", {ServiceEndpoint("127.0.0.1", peer_.tcp_port())});
  resolver_.Set("service-b",
                {ServiceEndpoint("127.0.0.1", other_peer_.tcp_port())});
  service_.Add(&peer_, 1, {Reply::Redirect("service-b")}, true);
  other_service_.Add(&other_peer_, 1, {});
  auto channel = MakeChannel({"service-a"});
  pbrpc::UserCredentials request;
  request.set_username("bob");
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  const int64_t retries = GetRpcMetrics().retries.Get();
  const auto started = Steady::now();
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  control.Wait();
  EXPECT_LT(Seconds(Steady::now() - started), 0.8);
  EXPECT_EQ("bob", response.username());
  EXPECT_EQ(1u, service_.Arrivals(1).size());
  EXPECT_EQ(1u, other_service_.Arrivals(1).size());
  EXPECT_EQ(retries, GetRpcMetrics().retries.Get());
  EXPECT_EQ(0u, control.GetLatestTargetAndAddress().find("service-b@"));
  // The channel stays with the target it was sent to.
  RpcControl next;
  next.SetResponseMessage(&response);
  channel->SendRequest("m", kInterface, 1, &request, {}, &next, 0);
  next.Wait();
  EXPECT_EQ(1u, service_.Arrivals(1).size());
  EXPECT_EQ(2u, other_service_.Arrivals(1).size());
}

// Two services that send the call to each other: the loop ends with the
// caller's error once the redirects count as attempts.
TEST_F(CallLayerTest, RedirectLoopEnds) {
  resolver_.Set("service-a", {ServiceEndpoint("127.0.0.1", peer_.tcp_port())});
  resolver_.Set("service-b",
                {ServiceEndpoint("127.0.0.1", other_peer_.tcp_port())});
  service_.Add(&peer_, 1, {Reply::Redirect("service-b")}, true);
  other_service_.Add(&other_peer_, 1, {Reply::Redirect("service-a")}, true);
  auto channel = MakeChannel({"service-a"});
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  control.SetRetryMode(kRpcRetryModeInteractive);
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  try {
    control.Wait();
    FAIL() << "the loop did not end";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(pbrpc::RETRY, e.error_type());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("REDIRECT"));
  }
  const size_t attempts =
      service_.Arrivals(1).size() + other_service_.Arrivals(1).size();
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 8u);
}

// With TLS configured, an endpoint that does not state its encryption is
// reached over TLS, and a redirect never moves a call to plain text even
// when the registry calls the new target plain. The network client here
// has no TLS set up, so an encrypted attempt fails with ACCESS_DENIED
// before anything reaches a peer.
TEST_F(CallLayerTest, EncryptionIsNeverDowngraded) {
  options_.ssl_enabled = true;
  resolver_.Set("plain-a", {ServiceEndpoint("127.0.0.1", peer_.tcp_port(),
                                            kTrafficPlain, false)});
  resolver_.Set("plain-b", {ServiceEndpoint("127.0.0.1", other_peer_.tcp_port(),
                                            kTrafficPlain, false)});
  resolver_.Set("unstated",
                {ServiceEndpoint("127.0.0.1", other_peer_.tcp_port())});
  service_.Add(&peer_, 1, {Reply::Redirect("plain-b")}, true);
  service_.Add(&peer_, 2,
               {Reply::Redirect("direct:127.0.0.1:" +
                                std::to_string(other_peer_.tcp_port()))},
               true);
  other_service_.Add(&other_peer_, 1, {});
  other_service_.Add(&other_peer_, 2, {});
  struct Case {
    const char* name;
    std::string target;
    uint32_t proc;
    std::string latest_prefix;
  };
  const Case cases[] = {
      {"unstated", "unstated", 1, "unstated@"},
      {"direct", Direct(other_peer_), 1, Direct(other_peer_) + "@"},
      {"redirect to a plain target", "plain-a", 1, "plain-b@"},
      {"redirect to a direct address", "plain-a", 2, "plain-a@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = MakeChannel({c.target});
    pbrpc::UserCredentials request;
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetResponseMessage(&response);
    // Follows redirects, hands every other error over.
    control.SetRetryMode(kRpcRetryModeOnlyRedirect);
    channel->SendRequest("m", kInterface, c.proc, &request, {}, &control, 0);
    try {
      control.Wait();
      FAIL() << "reached a peer in plain text";
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(pbrpc::ACCESS_DENIED, e.error_type()) << e.what();
    }
    const std::string latest = control.GetLatestTargetAndAddress();
    EXPECT_EQ(0u, latest.find(c.latest_prefix)) << latest;
    EXPECT_NE(std::string::npos, latest.find("(E")) << latest;
  }
  EXPECT_TRUE(other_service_.Arrivals(1).empty());
  EXPECT_TRUE(other_service_.Arrivals(2).empty());
  // What the registry states plain, the channel chose itself: plain.
  auto channel = MakeChannel({"plain-b"});
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  control.Wait();
  EXPECT_NE(std::string::npos, control.GetLatestTargetAndAddress().find("(P)"));
}

TEST_F(CallLayerTest, UnknownTargetEndsTheCall) {
  auto channel = MakeChannel({"nowhere"});
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  const ErrorResponseException e =
      WaitForFailure<ErrorResponseException>(&control);
  EXPECT_EQ(pbrpc::ENTITY_NOT_FOUND, e.error_type());
  EXPECT_NE(std::string::npos,
            std::string(e.what()).find(
                "Could not resolve target: nowhere. All channel targets are "
                "permanently unresolvable."))
      << e.what();
  EXPECT_EQ("unknown", control.GetLatestTargetAndAddress());
}

TEST_F(CallLayerTest, SilentServiceTimesOut) {
  service_.Add(&peer_, 1, {Reply::None()}, true);
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  control.SetRetryMode(kRpcRetryModeNever);
  control.SetRequestTimeoutMs(1000);
  const auto started = Steady::now();
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  const ErrorResponseException e =
      WaitForFailure<ErrorResponseException>(&control);
  EXPECT_EQ(pbrpc::NETWORK_ERROR, e.error_type()) << e.what();
  const double elapsed = Seconds(Steady::now() - started);
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 10.0);
}

// An attempt that timed out or lost its connection may have taken effect at
// the service: every attempt of one call carries the call's request id, so
// that the service can tell a retry from a new call; each has its own call
// id. Another call has another request id.
TEST_F(CallLayerTest, AttemptsOfOneCallKeepItsRequestId) {
  struct Attempt {
    uint32_t call_id;
    int64_t request_id;
  };
  Mutex mu;
  std::vector<Attempt> attempts;
  peer_.Register(kInterface, 7, [&](const Call& call) {
    MutexLock lock(&mu);
    attempts.push_back(
        {call.header.call_id(), call.header.request_header().request_id()});
    switch (attempts.size()) {
      case 1:
        return Reply::Reset();
      case 2:
        return Reply::None();
      default:
        return Reply::Raw(call.message);
    }
  });
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  request.set_username("alice");
  pbrpc::UserCredentials response;
  for (int call = 0; call < 2; ++call) {
    RpcControl control;
    control.SetResponseMessage(&response);
    control.SetRequestTimeoutMs(1000);
    channel->SendRequest("m", kInterface, 7, &request, {}, &control, 0);
    control.Wait();
    EXPECT_EQ("alice", response.username());
  }
  MutexLock lock(&mu);
  ASSERT_EQ(4u, attempts.size());
  EXPECT_NE(0, attempts[0].request_id);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(attempts[0].request_id, attempts[i].request_id) << i;
    EXPECT_NE(attempts[i - 1].call_id, attempts[i].call_id) << i;
  }
  EXPECT_NE(attempts[0].request_id, attempts[3].request_id);
}

TEST_F(CallLayerTest, CancelBeforeSendingSendsNothing) {
  service_.Add(&peer_, 1, {});
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  // The call is registered on the control before its attempt is prepared.
  control.SetPrepareRequestCallback(
      [&control](google::protobuf::Message*, const std::string&,
                 pbrpc::RPCHeader_ErrorResponse*) { control.Cancel(); });
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  const PosixErrorException e = WaitForFailure<PosixErrorException>(&control);
  EXPECT_EQ(EINTR, e.posix_errno());
  EXPECT_EQ("Request cancelled by user before send", std::string(e.what()));
  EXPECT_TRUE(service_.Arrivals(1).empty());
}

TEST_F(CallLayerTest, CancelInFlight) {
  service_.Add(&peer_, 1, {Reply::None()}, true);
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  ASSERT_TRUE(WaitFor([&] { return !service_.Arrivals(1).empty(); }));
  control.Cancel();
  const PosixErrorException e = WaitForFailure<PosixErrorException>(&control);
  EXPECT_EQ(EINTR, e.posix_errno());
  EXPECT_EQ("Request cancelled", std::string(e.what()));
  EXPECT_EQ(1u, service_.Arrivals(1).size());
}

// The call waits for its timer and ends when it fires, not before.
TEST_F(CallLayerTest, CancelDuringRetryDelay) {
  service_.Add(&peer_, 1, {Reply::Error(pbrpc::INTERNAL_SERVER_ERROR, "oops")},
               true);
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  control.SetRetryMode(kRpcRetryModeForever);
  GaugeMetric& delayed = GetRpcMetrics().scheduled_delayed_calls;
  const int64_t delayed_before = delayed.Get();
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  ASSERT_TRUE(WaitFor([&] { return delayed.Get() > delayed_before; }));
  const auto cancelled_at = Steady::now();
  control.Cancel();
  const PosixErrorException e = WaitForFailure<PosixErrorException>(&control);
  EXPECT_EQ(EINTR, e.posix_errno());
  EXPECT_EQ("Delayed retry has been aborted", std::string(e.what()));
  EXPECT_GE(Seconds(Steady::now() - cancelled_at), 1.0);
  EXPECT_EQ(1u, service_.Arrivals(1).size());
}

// A request with a secret that lacks required fields: the caller's error
// and the log line show the fields without the secret.
TEST_F(CallLayerTest, InvalidRequestIsReportedRedacted) {
  auto channel = MakeChannel();
  pbrpc::UpdateFileSizeRequest request;  // file_size_record is required
  request.mutable_access_capability()->set_signature("TOPSECRETSIGNATURE");
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  std::string what;
  const std::string log = test_support::LoggedBy([&] {
    channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
    try {
      control.Wait();
    } catch (const ErrorResponseException& e) {
      EXPECT_EQ(pbrpc::IO_ERROR, e.error_type());
      what = e.what();
    }
  });
  EXPECT_EQ(0u, what.find("Request is not valid. Not all required fields have "
                          "been initialized: file_size_record got: "))
      << what;
  EXPECT_NE(std::string::npos, what.find("-----SECRET_REMOVED-----")) << what;
  EXPECT_EQ(std::string::npos, what.find("TOPSECRETSIGNATURE"));
  EXPECT_NE(std::string::npos, log.find("Request is not valid")) << log;
  EXPECT_EQ(std::string::npos, log.find("TOPSECRETSIGNATURE")) << log;
}

TEST_F(CallLayerTest, MalformedRequestAnswerIsLoggedRedacted) {
  service_.Add(&peer_, 1, {Reply::Error(pbrpc::INVALID_ARGUMENTS, "bad")},
               true);
  auto channel = MakeChannel();
  pbrpc::UpdateFileSizeRequest request;
  request.mutable_access_capability()->set_signature("TOPSECRETSIGNATURE");
  request.mutable_file_size_record()->set_logical_size_in_bytes(7);
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  const std::string log = test_support::LoggedBy([&] {
    channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
    EXPECT_THROW(control.Wait(), ErrorResponseException);
  });
  EXPECT_NE(std::string::npos, log.find("Malformed request ")) << log;
  EXPECT_NE(std::string::npos, log.find("bytes user data: bad")) << log;
  EXPECT_EQ(std::string::npos, log.find("TOPSECRETSIGNATURE")) << log;
}

// Interim responses of a streaming call reach the caller one at a time.
// A caller that takes none waits for the final response: returned on the
// interim one, it would take that for the call's end while the call runs.
TEST_F(CallLayerTest, InterimResponsesComeBeforeTheFinalOne) {
  pbrpc::UserCredentials part;
  part.set_username("part");
  pbrpc::UserCredentials last;
  last.set_username("last");
  service_.Add(&peer_, 1,
               {Reply::Success(last).WithInterim(part.SerializeAsString()),
                Reply::Success(last).WithInterim(part.SerializeAsString())});
  auto channel = MakeChannel();
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "not streaming");
    pbrpc::UserCredentials request;
    pbrpc::UserCredentials response;
    RpcControl control;
    if (streaming) control.AcceptInterimResponses();
    control.SetResponseMessage(&response);
    channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
    control.Wait();
    if (streaming) {
      EXPECT_EQ("part", response.username());
      control.Wait();
    }
    EXPECT_EQ("last", response.username());
    EXPECT_TRUE(control.IsCompleted());
  }
}

// A part of a stream that does not parse fails the call with the parse
// error, and Wait throws it only once the call has ended, so that the
// caller may destroy its control then. The service either goes on to its
// final response or holds the stream open for good; then only the cancel
// that the failed part asks for ends the call.
TEST_F(CallLayerTest, UnparsableInterimResponseEndsTheStreamFirst) {
  pbrpc::UserCredentials last;
  last.set_username("last");
  const std::string garbage = "\xff\xff\xff";
  service_.Add(&peer_, 1,
               {Reply::Success(last).WithInterim(garbage),
                Reply::Later([] { return std::optional<Reply>(); },
                             std::chrono::milliseconds(50))
                    .WithInterim(garbage)});
  auto channel = MakeChannel();
  for (const char* name : {"final response follows", "stream held open"}) {
    SCOPED_TRACE(name);
    pbrpc::UserCredentials request;
    pbrpc::UserCredentials response;
    auto control = std::make_unique<RpcControl>();
    control->AcceptInterimResponses();
    control->SetResponseMessage(&response);
    channel->SendRequest("m", kInterface, 1, &request, {}, control.get(), 0);
    const Outcome outcome = OutcomeOf(control.get(), &response);
    EXPECT_TRUE(control->IsCompleted()) << "Wait threw while the call ran";
    EXPECT_EQ(Outcome::kErrorResponse, outcome.kind);
    EXPECT_EQ(pbrpc::INVALID_ARGUMENTS, outcome.code);
    EXPECT_NE(std::string::npos, outcome.what.find("Cannot parse message data"))
        << outcome.what;
    EXPECT_EQ("", response.username());
    control.reset();
  }
}

std::string SigningKey(const std::string& secret) {
  unsigned char digest[kMd5DigestBytes];
  ComputeMd5(secret.data(), static_cast<uint32_t>(secret.size()), digest);
  return std::string(reinterpret_cast<const char*>(digest), kMd5DigestBytes);
}

// Requests name their access key in the credentials; the peer checks the
// signature with its own code. A key the client does not know leaves the
// request unsigned, with a warning that does not repeat for every request.
TEST_F(CallLayerTest, RequestsAreSignedWithTheirAccessKey) {
  const std::string key_id = "AKIDCALLLAYERTEST001";
  const std::string secret = "abcdefghijklmnopqrstuvwxyz0123456789+/AB";
  const std::string context_key_id = "AKIDCALLLAYERTEST002";
  const std::string context_secret = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/ab";
  AccessKeyRepository::Get().RegisterAccessKey(key_id, secret);
  AccessKeyRepository::Get().RegisterAccessKeyForContext(
      "mount7", context_key_id, context_secret);
  peer_.AddAccessKey(key_id, SigningKey(secret));
  peer_.AddAccessKey(context_key_id, SigningKey(context_secret));
  Mutex mu;
  std::vector<cluster::SignatureCheck> checks;
  peer_.Register(kInterface, 1, [&](const Call& call) {
    MutexLock lock(&mu);
    checks.push_back(call.signature);
    return Reply::Raw(call.message);
  });
  auto channel = MakeChannel();
  const std::string kUnknownKey = "AKIDNOTREGISTERED001";
  std::string log;
  for (const std::string& named :
       {key_id, std::string("@mount7"), kUnknownKey, kUnknownKey}) {
    pbrpc::UserCredentials credentials;
    credentials.set_username("carol");
    credentials.set_access_key_id(named);
    pbrpc::UserCredentials request;
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetUserCredentials(credentials);
    control.SetResponseMessage(&response);
    log += test_support::LoggedBy([&] {
      channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
      control.Wait();
    });
  }
  MutexLock lock(&mu);
  ASSERT_EQ(4u, checks.size());
  EXPECT_EQ(cluster::SignatureCheck::kValid, checks[0]);
  EXPECT_EQ(cluster::SignatureCheck::kValid, checks[1]);
  EXPECT_EQ(cluster::SignatureCheck::kUnsigned, checks[2]);
  EXPECT_EQ(cluster::SignatureCheck::kUnsigned, checks[3]);
  EXPECT_EQ(std::string::npos, log.find(secret));
  EXPECT_EQ(std::string::npos, log.find(context_secret));
  const std::string warning =
      "Access key id " + kUnknownKey + " not yet registered with client";
  const size_t first = log.find(warning);
  ASSERT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find(warning, first + 1)) << log;
}

// A preparation callback adapts the request to the target it is sent to;
// when the channel moved to another target meanwhile, the attempt is
// tried again instead of going out with a request made for the old one.
TEST_F(CallLayerTest, PreparedRequestFollowsTheCurrentTarget) {
  service_.Add(&peer_, 1, {});
  auto channel = MakeChannel();
  std::vector<std::string> prepared_for;
  bool moved = false;
  channel->SetPrepareCallback([&](google::protobuf::Message* request,
                                  const std::string& target,
                                  pbrpc::RPCHeader_ErrorResponse*) {
    prepared_for.push_back(target);
    static_cast<pbrpc::UserCredentials*>(request)->set_role(target);
    if (!moved) {
      moved = true;
      channel->MoveToNextTarget();  // drops the cached connection
    }
  });
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  control.Wait();
  EXPECT_EQ(2u, prepared_for.size());
  EXPECT_EQ(Direct(peer_), response.role());
  EXPECT_EQ(1u, service_.Arrivals(1).size());
}

TEST_F(CallLayerTest, StoppedClientEndsTheCallAsCancelled) {
  service_.Add(&peer_, 1, {});
  auto channel = MakeChannel();
  client_->Stop();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  const PosixErrorException e = WaitForFailure<PosixErrorException>(&control);
  EXPECT_EQ(EINTR, e.posix_errno());
  EXPECT_TRUE(service_.Arrivals(1).empty());
}

// The multi-core client hands the channel a connection pool per target;
// attempts then go to that pool directly, retries included.
TEST_F(CallLayerTest, MultiCoreClientSendsThroughTheTargetsPool) {
  service_.Add(&peer_, 1, {Reply::Error(pbrpc::TIMEOUT, "slow")});
  auto client = std::make_shared<MultiCoreClient>(
      5, 1, 600, std::make_shared<SSLOptions>(), "asio");
  client->Start();
  {
    RpcChannel channel(client, {Direct(peer_)}, &resolver_, options_);
    for (int i = 0; i < 3; ++i) {
      pbrpc::UserCredentials request;
      request.set_username("dave" + std::to_string(i));
      pbrpc::UserCredentials response;
      RpcControl control;
      control.SetResponseMessage(&response);
      channel.SendRequest("m", kInterface, 1, &request, {}, &control, 0);
      control.Wait();
      EXPECT_EQ(request.username(), response.username());
      EXPECT_EQ(i != 0, control.FirstAttemptWasSuccessful());
    }
  }
  client->Stop();
  EXPECT_EQ(4u, service_.Arrivals(1).size());
}

// Answers tell whether one run of the service gave them
// (net/connection_epoch.h): over every socket client of the network
// client, an answer vouches for a call that left after its connection was
// made, and no answer after the service dropped its connections (as a
// restart does) vouches for one before.
TEST_F(CallLayerTest, AnswersTellWhetherOneRunOfTheServiceGaveThem) {
  service_.Add(&peer_, 1, {});
  const std::shared_ptr<RpcClient> multi_core =
      std::make_shared<MultiCoreClient>(5, 1, 600,
                                        std::make_shared<SSLOptions>(), "asio");
  multi_core->Start();
  const std::pair<const char*, std::shared_ptr<RpcClient>> clients[] = {
      {"socket clients", client_}, {"multi-core client", multi_core}};
  for (const auto& [name, client] : clients) {
    SCOPED_TRACE(name);
    RpcChannel channel(client, {Direct(peer_)}, &resolver_, options_);
    auto call = [&] {
      pbrpc::UserCredentials request;
      pbrpc::UserCredentials response;
      RpcControl control;
      control.SetResponseMessage(&response);
      channel.SendRequest("m", kInterface, 1, &request, {}, &control, 0);
      control.Wait();
      return control.connection_epoch();
    };
    // Enough calls to make a connection of every socket client (they go
    // by call id).
    for (int i = 0; i < 8; ++i) call();
    const rpc::ConnectionEpoch before = call();
    EXPECT_NE(before.endpoint, 0);
    EXPECT_NE(before.connection, 0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(rpc::SameRun(before, call())) << "call " << i;
    }
    peer_.ResetConnections();
    const rpc::ConnectionEpoch after = call();
    EXPECT_EQ(after.endpoint, before.endpoint);
    EXPECT_GT(after.connection, before.newest_at_send);
    EXPECT_FALSE(rpc::SameRun(before, after));
    for (int i = 0; i < 8; ++i) {
      EXPECT_FALSE(rpc::SameRun(before, call())) << "call " << i;
    }
  }
  multi_core->Stop();
}

TEST_F(CallLayerTest, CloneKeepsTargetsButNotTheLoggingCallback) {
  service_.Add(&peer_, 1, {});
  auto channel = MakeChannel({"missing", Direct(peer_)});
  channel->SetLoggingDetailsCallback(
      [](const google::protobuf::Message&) { return std::string("details"); });
  pbrpc::UserCredentials request;
  EXPECT_EQ("details", channel->GetLoggingDetails(request));
  std::unique_ptr<::varnelo::RpcChannel> clone(channel->Clone());
  EXPECT_EQ(2, clone->GetTargetCount());
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  // "missing" does not resolve, so the call moves on to the peer.
  clone->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
  control.Wait();
  EXPECT_EQ(1u, service_.Arrivals(1).size());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(clone->GetLoggingDetails(request), "logging_details_cb_");
}

// What a misbehaving service sends ends the call with an error for the
// caller, never the process: a response that does not parse, a connection
// that vanishes, and redirects to nowhere or to nonsense.
// The call layer on the fake clock: the network client's time-outs, the
// retry delays and the waiter's measure of its wait follow the clock the
// test moves. The clock is installed before the client is made and put
// back after it has gone.
class CallLayerClockTest : public CallLayerTest {
 protected:
  struct InstalledFakeClock {
    InstalledFakeClock() {
      // The global time keeps the offset it first saw, of the real clock.
      TimeSync::Get();
      FakeClock::Install();
      FakeClock::SetNowMillis(1000000);
    }
    ~InstalledFakeClock() { FakeClock::Shutdown(); }
  };

  // Moves the clock on by `step_ms` up to `steps` times, giving each step
  // `real_per_step` of real time, until `done` holds.
  static bool AdvanceUntil(int64_t step_ms, int steps,
                           std::chrono::milliseconds real_per_step,
                           const std::function<bool()>& done) {
    for (int step = 0; step < steps; ++step) {
      FakeClock::SetNowMillis(Clock::Get()->NowSteadyMillis() + step_ms);
      const auto end = Steady::now() + real_per_step;
      while (Steady::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return done();
  }

  static int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  InstalledFakeClock clock_;
  // Outlives the client's threads, which log at any moment.
  test_support::ScopedLogCollector log_;
};

// A service that stops answering keeps the call waiting as its retry
// options say; the waiter says once, at Warning level, what it waits for
// and where, and the attempt limit ends the wait.
TEST_F(CallLayerClockTest,
       ASilentServiceIsNamedOnceAndTheAttemptLimitEndsTheWait) {
  service_.Add(&peer_, 1, {Reply::None()}, true);
  options_.max_attempts = 2;
  options_.retry_delay_s = 1;
  options_.request_timeout_s = 10;
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  RpcControl control;
  control.SetResponseMessage(&response);
  control.SetRetryMode(kRpcRetryModeForever);
  channel->SendRequest("silentCall", kInterface, 1, &request, {}, &control, 0);
  std::future<Outcome> waiter = std::async(
      std::launch::async, [&] { return OutcomeOf(&control, &response); });
  ASSERT_TRUE(WaitFor([&] { return service_.Arrivals(1).size() == 1; }));

  std::string lines;
  const std::string address = "127.0.0.1:" + std::to_string(peer_.tcp_port());
  const std::string warning = "Still waiting after ";
  EXPECT_TRUE(AdvanceUntil(2500, 4, std::chrono::seconds(3), [&] {
    lines += log_.Take();
    return lines.find(warning) != std::string::npos;
  })) << lines;
  EXPECT_NE(
      lines.find(warning +
                 "5 s for the answer to silentCall (30001:1, initial call id "),
      std::string::npos)
      << lines;
  EXPECT_NE(lines.find(") from direct:" + address + "@" + address),
            std::string::npos)
      << lines;

  // Both attempts time out; the second is the last one.
  ASSERT_TRUE(AdvanceUntil(2000, 20, std::chrono::milliseconds(500), [&] {
    return waiter.wait_for(std::chrono::seconds(0)) ==
           std::future_status::ready;
  }));
  const Outcome outcome = waiter.get();
  EXPECT_EQ(outcome.kind, Outcome::kErrorResponse) << outcome.what;
  EXPECT_EQ(service_.Arrivals(1).size(), 2u);
  lines += log_.Take();
  EXPECT_EQ(Count(lines, warning), 1) << lines;
  EXPECT_NE(lines.find("Giving up after 2 attempts."), std::string::npos)
      << lines;
}

TEST_F(CallLayerTest, HostileAnswersEndTheCallWithAnError) {
  service_.Add(&peer_, 1, {Reply::Raw(std::string("\xff\xff\xff\x0f\x08", 5))},
               true);
  {
    auto channel = MakeChannel();
    pbrpc::UpdateFileSizeRequest response;  // required fields
    pbrpc::UserCredentials request;
    RpcControl control;
    control.SetResponseMessage(&response);
    channel->SendRequest("m", kInterface, 1, &request, {}, &control, 0);
    const ErrorResponseException e =
        WaitForFailure<ErrorResponseException>(&control);
    EXPECT_EQ(pbrpc::INVALID_ARGUMENTS, e.error_type());
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("Cannot parse message data: "));
  }
  {
    service_.Add(&peer_, 2, {Reply::None()}, true);
    auto channel = MakeChannel();
    pbrpc::UserCredentials request;
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetResponseMessage(&response);
    control.SetRetryMode(kRpcRetryModeNever);
    channel->SendRequest("m", kInterface, 2, &request, {}, &control, 0);
    ASSERT_TRUE(WaitFor([&] { return !service_.Arrivals(2).empty(); }));
    peer_.ResetConnections();
    const ErrorResponseException e =
        WaitForFailure<ErrorResponseException>(&control);
    EXPECT_EQ(pbrpc::NETWORK_ERROR, e.error_type()) << e.what();
  }
  options_.retry_delay_s = 1;
  const std::vector<std::string> redirects = {"",
                                              "direct:",
                                              "direct:127.0.0.1:notaport",
                                              "direct:[::1:7000",
                                              "ghost",
                                              std::string(100000, 'x')};
  std::vector<std::unique_ptr<RunningCall>> calls;
  Latch latch(static_cast<int>(redirects.size()));
  for (size_t i = 0; i < redirects.size(); ++i) {
    const uint32_t proc = static_cast<uint32_t>(10 + i);
    service_.Add(&peer_, proc, {Reply::Redirect(redirects[i])}, true);
    auto call = std::make_unique<RunningCall>();
    call->channel = MakeChannel();
    call->control.SetRetryMode(kRpcRetryModeInteractive);
    call->control.SetCallback([&latch] { latch.CountDown(); }, nullptr);
    call->channel->SendRequest("m", kInterface, proc, &call->request, {},
                               &call->control, 0);
    calls.push_back(std::move(call));
  }
  ASSERT_TRUE(latch.Wait());
  for (size_t i = 0; i < redirects.size(); ++i) {
    SCOPED_TRACE(redirects[i].substr(0, 40));
    const Outcome outcome = OutcomeOf(&calls[i]->control, &calls[i]->response);
    EXPECT_NE(Outcome::kOk, outcome.kind);
  }
}

// Many callers share one channel, some cancel; every call ends exactly
// once with a response or EINTR.
TEST_F(CallLayerTest, ConcurrentCallsAndCancelsOnOneChannel) {
  service_.Add(&peer_, 1, {});
  service_.Add(&peer_, 2, {Reply::Error(pbrpc::TIMEOUT, "slow")}, true);
  auto channel = MakeChannel();
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 20;
  std::atomic<int> answered{0};
  std::atomic<int> interrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        pbrpc::UserCredentials request;
        request.set_username(std::to_string(t) + "/" + std::to_string(i));
        pbrpc::UserCredentials response;
        RpcControl control;
        control.SetResponseMessage(&response);
        const bool cancel = i % 3 == 0;
        channel->SendRequest("m", kInterface, cancel ? 2 : 1, &request, {},
                             &control, 0);
        if (cancel) {
          control.Cancel();
          control.CancelAndWait();
          ++interrupted;
          continue;
        }
        control.Wait();
        EXPECT_EQ(request.username(), response.username());
        ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kCallsPerThread, answered + interrupted);
}

// A request written on the caller's thread to a service that does not read
// it yet: a cancel that the connection's loop takes while the write still
// goes on ends the call only once the write is over, because until then
// the write reads from the caller's data.
TEST_F(CallLayerTest, CancelDuringItsWriteEndsTheCallAfterTheWrite) {
  test_support::ScopedLogCollector log;
  service_.Add(&peer_, 1, {});
  service_.Add(&peer_, 3, {Reply::None()}, true);
  // The handler of procedure 2 holds the connection's receiving thread, so
  // the service reads nothing more on it until released.
  std::promise<void> in_handler;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peer_.Register(kInterface, 2, [&](const Call& call) {
    in_handler.set_value();
    released.wait();
    return Reply::Raw(call.message, call.data);
  });
  auto channel = MakeChannel();
  pbrpc::UserCredentials request;
  pbrpc::UserCredentials response;
  // Every call on one socket client, and so on one connection.
  constexpr int64_t kTurn = 0;
  {
    RpcControl control;  // brings the connection up and leaves it idle
    control.SetSocketClientTurn(kTurn);
    control.SetResponseMessage(&response);
    channel->SendRequest("echo", kInterface, 1, &request, {}, &control, 0);
    control.Wait();
  }
  GaugeMetricWithStats& in_flight = GetRpcClientMetrics().rpcs_in_flight;
  const int64_t in_flight_before = in_flight.Get();
  RpcControl holding;
  holding.SetSocketClientTurn(kTurn);
  pbrpc::UserCredentials holding_response;
  holding.SetResponseMessage(&holding_response);
  channel->SendRequest("hold", kInterface, 2, &request, {}, &holding, 0);
  ASSERT_EQ(std::future_status::ready,
            in_handler.get_future().wait_for(kDeadline));

  // More than the sockets of both ends hold: the write blocks.
  std::vector<char> bytes(32 << 20, 'w');
  const BufferView data(nullptr, bytes.data(),
                        static_cast<int64_t>(bytes.size()));
  RpcControl control;
  control.SetSocketClientTurn(kTurn);
  pbrpc::UserCredentials large_response;
  control.SetResponseMessage(&large_response);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel->SendRequest("large", kInterface, 3, &request, {data}, &control, 0);
    sent = true;
  });
  struct Join {
    std::promise<void>* release;
    std::thread* sender;
    ~Join() {
      if (!sender->joinable()) return;
      release->set_value();
      sender->join();
    }
  } join{&release, &sender};
  // Both requests listed by the loop, the large one still being written
  // on the sender's thread.
  ASSERT_TRUE(WaitFor([&] { return in_flight.Get() >= in_flight_before + 2; }));
  ASSERT_FALSE(sent);
  control.Cancel();
  ASSERT_TRUE(WaitFor([&] {
    return log.Take().find("failed with: Request was canceled by user") !=
           std::string::npos;
  }));
  EXPECT_FALSE(control.IsCompleted());
  EXPECT_FALSE(sent);

  release.set_value();
  sender.join();
  const PosixErrorException e = WaitForFailure<PosixErrorException>(&control);
  EXPECT_EQ(EINTR, e.posix_errno());
  holding.Wait();
}

}  // namespace
}  // namespace varnelo::rpc
