// Copyright the libvarnelo authors.
//
// The connection handle on the socket transport against the test cluster's
// RPC peer on loopback: round trips, a peer that answers out of order,
// late, never, garbled or not at all, a peer that restarts, and responses
// that meet their time-out.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_process.h"
#include "faults.h"
#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/connection_handle.h"
#include "net/recording_callback_for_testing.h"
#include "net/rpc_client_metrics.h"
#include "net/rpc_frame.h"
#include "net/ssl_options.h"
#include "net/transport_asio_implementation.h"
#include "rpc_peer.h"

namespace varnelo::rpc {
// Its own namespace: the tests of a folder compile in batches.
namespace connection_handle_peer_test {
namespace {

using std::chrono::milliseconds;
using MonotonicClock = std::chrono::steady_clock;

constexpr uint32_t kEchoInterface = 20001;
constexpr uint32_t kEchoProc = 1;
constexpr milliseconds kDeadline{60000};
constexpr int32_t kRequestTimeoutMs = 1000;

// Call ids are unique in the process, as the call layer's counter makes
// them.
uint32_t NextCallId() {
  static std::atomic<uint32_t> next{1000};
  return next.fetch_add(1);
}

// Waits until `condition` holds or the deadline passes; returns whether it
// held.
template <typename F>
bool WaitUntil(F condition, milliseconds timeout = kDeadline) {
  const auto deadline = MonotonicClock::now() + timeout;
  while (!condition()) {
    if (MonotonicClock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class PeerHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<cluster::RpcPeer>(cluster::PeerOptions{});
    peer_->RegisterEcho(kEchoInterface, kEchoProc);
    peer_->Start();
    service_ = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 4);
  }

  void TearDown() override {
    for (std::shared_ptr<ConnectionHandle>& handle : handles_) Close(handle);
    handles_.clear();
    // A read handler still running may hold the last reference to the
    // service; dropped there, its threads are detached and could free a
    // buffer after pool_ is gone. Dropped here, they are joined.
    EXPECT_TRUE(WaitUntil([&] { return service_.use_count() == 1; }));
    service_.reset();
    peer_.reset();
  }

  TargetDescriptor Target(uint16_t port) {
    return TargetDescriptor("127.0.0.1", port, "peer-1", false, false);
  }

  // A handle as the factory makes it: connecting at once.
  std::shared_ptr<ConnectionHandle> Connect(uint16_t port) {
    auto handle = std::make_shared<ConnectionHandle>(
        Target(port), nullptr,
        std::make_unique<TransportAsioImplementation>(service_, Target(port),
                                                      5),
        /*max_reconnect_backoff_s=*/4, /*send_batch_size=*/1,
        /*inline_callbacks=*/true, nullptr, nullptr);
    handle->Connect();
    handles_.push_back(handle);
    return handle;
  }

  std::shared_ptr<ConnectionHandle> ConnectAlive(uint16_t port) {
    std::shared_ptr<ConnectionHandle> handle = Connect(port);
    EXPECT_TRUE(
        WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
    return handle;
  }

  void Close(const std::shared_ptr<ConnectionHandle>& handle) {
    handle->Close(pbrpc::NETWORK_ERROR, "Shutdown");
    EXPECT_TRUE(WaitUntil([&] { return handle->IsClosed(); }));
  }

  // An echo request whose message carries `text` and whose frame is
  // followed by `data`.
  std::shared_ptr<ClientRequest> Request(RecordingCallback* callback,
                                         const std::string& text,
                                         const std::string& data = "",
                                         uint32_t call_id = 0) {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id == 0 ? NextCallId() : call_id);
    header.set_message_type(pbrpc::RPC_REQUEST);
    header.mutable_request_header()->set_interface_id(kEchoInterface);
    header.mutable_request_header()->set_proc_id(kEchoProc);
    pbrpc::UserCredentials message;
    message.set_username(text);
    std::vector<BufferView> buffers(1);
    EXPECT_TRUE(SerializeRpcMessageToBuffer(
        header, message, static_cast<uint32_t>(data.size()), &buffers[0]));
    if (!data.empty()) {
      buffers.push_back(
          GetBufferPool()->AllocateView(static_cast<int64_t>(data.size())));
      std::memcpy(buffers.back().memory(), data.data(), data.size());
    }
    auto request = std::make_shared<ClientRequest>(
        Target(peer_->tcp_port()), header.call_id(), 0, false,
        std::move(buffers), kRequestTimeoutMs, callback);
    return request;
  }

  static std::string Username(const std::string& message) {
    pbrpc::UserCredentials parsed;
    EXPECT_TRUE(parsed.ParseFromString(message));
    return parsed.username();
  }

  ScopedGlobalBufferPool pool_;
  std::unique_ptr<cluster::RpcPeer> peer_;
  std::shared_ptr<AsioService> service_;
  std::vector<std::shared_ptr<ConnectionHandle>> handles_;
};

TEST_F(PeerHandleTest, ResponsesFindTheirRequestsWithMessageAndData) {
  std::shared_ptr<ConnectionHandle> handle = ConnectAlive(peer_->tcp_port());
  constexpr int kRequests = 50;
  CompletionCounter done;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (int i = 0; i < kRequests; ++i) {
    callbacks.push_back(std::make_unique<RecordingCallback>(&done));
    handle->SendRequest(
        Request(callbacks.back().get(), "request-" + std::to_string(i),
                std::string(i * 100, static_cast<char>('a' + i % 26))));
  }
  ASSERT_TRUE(done.WaitFor(kRequests, kDeadline));
  for (int i = 0; i < kRequests; ++i) {
    const RecordingCallback& callback = *callbacks[i];
    ASSERT_EQ(RecordingCallback::kFinished, callback.outcome())
        << callback.error().error_message();
    EXPECT_EQ("request-" + std::to_string(i), Username(callback.message()));
    EXPECT_EQ(std::string(i * 100, static_cast<char>('a' + i % 26)),
              callback.data());
    EXPECT_EQ(0, callback.breaches());
  }
  EXPECT_EQ(0, handle->requests_in_flight());
  EXPECT_EQ(ConnectionHandle::ALIVE, handle->state());
}

TEST_F(PeerHandleTest, KeepAlivesRefreshTheWatchWithoutTouchingRequests) {
  std::shared_ptr<ConnectionHandle> handle = ConnectAlive(peer_->tcp_port());
  auto& received = GetRpcClientMetrics().keep_alive_received;
  const int64_t before = received.Get();
  peer_->SetKeepAliveInterval(milliseconds(20));
  EXPECT_TRUE(WaitUntil([&] { return received.Get() >= before + 3; }));
  peer_->SetKeepAliveInterval(milliseconds(0));
  EXPECT_EQ(ConnectionHandle::ALIVE, handle->state());
  EXPECT_EQ(0, handle->reset_generation());
}

TEST_F(PeerHandleTest, MalformedFramesResetOnlyTheirConnection) {
  struct Case {
    const char* name;
    cluster::Faults faults;
    pbrpc::ErrorType error;
    const char* text_start;
  } cases[] = {
      {"header checksum",
       {.corrupt_header_crc = true, .count = 1},
       pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response header"},
      {"message checksum",
       {.corrupt_message_crc = true, .count = 1},
       pbrpc::RPC_CHECKSUM_ERROR,
       "received garbage response"},
      {"reset mid-frame",
       {.reset_mid_frame = true, .count = 1},
       pbrpc::NETWORK_ERROR,
       ""},
  };
  std::shared_ptr<ConnectionHandle> victim = ConnectAlive(peer_->tcp_port());
  std::shared_ptr<ConnectionHandle> bystander = ConnectAlive(peer_->tcp_port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        WaitUntil([&] { return victim->state() == ConnectionHandle::ALIVE; }));
    const int64_t victim_generation = victim->reset_generation();
    const int64_t bystander_generation = bystander->reset_generation();
    peer_->SetFaults(c.faults);
    CompletionCounter done;
    RecordingCallback garbled(&done);
    victim->SendRequest(Request(&garbled, "garbled"));
    ASSERT_TRUE(done.WaitFor(1, kDeadline));
    EXPECT_EQ(RecordingCallback::kFailed, garbled.outcome());
    EXPECT_EQ(c.error, garbled.error().error_type());
    EXPECT_EQ(0u, garbled.error().error_message().rfind(c.text_start, 0))
        << garbled.error().error_message();
    EXPECT_GT(victim->reset_generation(), victim_generation);

    RecordingCallback fine(&done);
    bystander->SendRequest(Request(&fine, "fine"));
    ASSERT_TRUE(done.WaitFor(2, kDeadline));
    EXPECT_EQ(RecordingCallback::kFinished, fine.outcome())
        << fine.error().error_message();
    EXPECT_EQ(bystander_generation, bystander->reset_generation());
    EXPECT_EQ(ConnectionHandle::ALIVE, bystander->state());
  }
  // The victim reconnects by itself and serves again.
  peer_->SetFaults({});
  ASSERT_TRUE(
      WaitUntil([&] { return victim->state() == ConnectionHandle::ALIVE; }));
  CompletionCounter done;
  RecordingCallback again(&done);
  victim->SendRequest(Request(&again, "again"));
  ASSERT_TRUE(done.WaitFor(1, kDeadline));
  EXPECT_EQ(RecordingCallback::kFinished, again.outcome());
}

TEST_F(PeerHandleTest, ReconnectsWithGrowingDelayAfterThePeerRestarts) {
  cluster::ClusterProcess process({"--echo=" + std::to_string(kEchoInterface) +
                                   ":" + std::to_string(kEchoProc)});
  std::shared_ptr<ConnectionHandle> handle = ConnectAlive(process.tcp_port());
  process.Kill(SIGKILL);
  // The read error resets the connection (generation 1); connecting to the
  // dead port fails at once (2, 3 ...), the attempts at most 1 s, then 2 s
  // apart, then at the cap of 4 s.
  const auto killed = MonotonicClock::now();
  ASSERT_TRUE(WaitUntil([&] { return handle->reset_generation() >= 3; }));
  EXPECT_GE(MonotonicClock::now() - killed, milliseconds(1500));
  EXPECT_EQ(4, handle->reconnect_backoff_s());
  EXPECT_NE(ConnectionHandle::ALIVE, handle->state());

  CompletionCounter done;
  RecordingCallback refused(&done);
  handle->SendRequest(Request(&refused, "while down", "", 0));
  ASSERT_TRUE(done.WaitFor(1, kDeadline));
  EXPECT_EQ(RecordingCallback::kFailed, refused.outcome());
  EXPECT_EQ(pbrpc::NETWORK_ERROR, refused.error().error_type());

  process.Restart();
  ASSERT_TRUE(
      WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
  EXPECT_EQ(1, handle->reconnect_backoff_s());
  RecordingCallback served(&done);
  handle->SendRequest(Request(&served, "after restart"));
  ASSERT_TRUE(done.WaitFor(2, kDeadline));
  EXPECT_EQ(RecordingCallback::kFinished, served.outcome())
      << served.error().error_message();
}

// Many threads send through one connection while the peer answers out of
// order, late, never, with unknown call ids, interim parts, garbage or a
// reset, and a checker thread times requests out: every request ends
// exactly once.
TEST_F(PeerHandleTest, ConcurrentSendersEachRequestEndsExactlyOnce) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10000;
  constexpr int kWindow = 32;  // requests a thread keeps in flight
  std::shared_ptr<ConnectionHandle> handle = ConnectAlive(peer_->tcp_port());

  const cluster::Faults phases[] = {
      {.delay = milliseconds(1), .jitter = milliseconds(5)},
      {.silent = true, .count = 20},
      {.unknown_call_id = true, .count = 20},
      {.interim = 2},
      {.coalesce = 8},
      {.reset_mid_frame = true, .count = 1},
      {.corrupt_message_crc = true, .count = 1},
      {},
  };
  std::atomic<bool> running{true};
  std::thread chaos([&] {
    for (size_t i = 0; running.load(); ++i) {
      peer_->SetFaults(phases[i % std::size(phases)]);
      const auto until = MonotonicClock::now() + milliseconds(150);
      while (running.load() && MonotonicClock::now() < until) {
        handle->CheckTimeouts();
        handle->CheckKeepAlive();
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
    peer_->SetFaults({});
  });

  std::vector<std::vector<std::unique_ptr<RecordingCallback>>> callbacks(
      kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      CompletionCounter done;
      auto& mine = callbacks[t];
      mine.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        if (i >= kWindow && !done.WaitFor(i - kWindow + 1, kDeadline)) return;
        mine.push_back(std::make_unique<RecordingCallback>(&done));
        handle->SendRequest(Request(mine.back().get(), "x"));
      }
      done.WaitFor(kPerThread, kDeadline);
    });
  }
  for (std::thread& sender : senders) sender.join();
  running.store(false);
  chaos.join();

  int64_t finished = 0, failed = 0;
  for (const auto& mine : callbacks) {
    ASSERT_EQ(static_cast<size_t>(kPerThread), mine.size());
    for (const auto& callback : mine) {
      ASSERT_EQ(1, callback->completions());
      ASSERT_EQ(0, callback->breaches());
      (callback->outcome() == RecordingCallback::kFinished ? finished
                                                           : failed)++;
    }
  }
  EXPECT_GT(finished, 0);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(0, handle->requests_in_flight());
  std::printf("%lld finished, %lld failed, %lld resets\n",
              static_cast<long long>(finished), static_cast<long long>(failed),
              static_cast<long long>(handle->reset_generation()));
}

// Responses that come right at their deadline race with the time-out
// check; whichever takes the request out of the table ends it, once.
TEST_F(PeerHandleTest, ConcurrentResponsesAndTimeoutsInTheSamePass) {
  std::shared_ptr<ConnectionHandle> handle = ConnectAlive(peer_->tcp_port());
  peer_->SetFaults({.delay = milliseconds(kRequestTimeoutMs - 20),
                    .jitter = milliseconds(40)});
  std::atomic<bool> running{true};
  std::thread checker([&] {
    while (running.load()) {
      handle->CheckTimeouts();
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 8;
  constexpr int kPerRound = 100;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  CompletionCounter done;
  int64_t timed_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(
        WaitUntil([&] { return handle->state() == ConnectionHandle::ALIVE; }));
    const int64_t first = callbacks.size();
    for (int i = 0; i < kPerRound; ++i) {
      callbacks.push_back(std::make_unique<RecordingCallback>(&done));
      handle->SendRequest(Request(callbacks.back().get(), "edge"));
    }
    ASSERT_TRUE(done.WaitFor(first + kPerRound, kDeadline));
  }
  running.store(false);
  checker.join();
  for (const auto& callback : callbacks) {
    ASSERT_EQ(1, callback->completions());
    ASSERT_EQ(0, callback->breaches());
    if (callback->outcome() == RecordingCallback::kFailed) ++timed_out;
  }
  // Late responses of timed-out requests arrive after the reset, on a
  // replaced channel, and end nothing.
  std::this_thread::sleep_for(milliseconds(100));
  for (const auto& callback : callbacks) ASSERT_EQ(1, callback->completions());
  std::printf("%lld of %d timed out\n", static_cast<long long>(timed_out),
              kRounds * kPerRound);
}

}  // namespace
}  // namespace connection_handle_peer_test
}  // namespace varnelo::rpc
