// Copyright the libvarnelo authors.
//
// The connection handle's state machine in isolation, on a scripted
// transport that the test drives step by step: what the socket transport
// cannot be made to do on cue (a connect success that arrives after a
// reset, a completion run inside the transport's own lock, numbered
// responses as the queue-pair transport delivers them, a send failing
// while the connection closes). The handle against the real transport and
// the test peer is in connection_handle_peer_test.cc.

#include "net/connection_handle.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/record_marker.h"
#include "net/recording_callback_for_testing.h"
#include "net/rpc_client_metrics.h"
#include "net/rpc_frame.h"
#include "time/fake_clock.h"

namespace varnelo::rpc {
// Its own namespace: the tests of a folder compile in batches.
namespace connection_handle_test {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kDeadline{20000};

// Everything the handle asked of its transport, and the means to answer.
class ScriptedTransport : public TransportInterface {
 public:
  struct Send {
    std::vector<unsigned int> call_ids;
    SendCallback callback;
    bool sync = false;
  };

  // Synchronous sends succeed at once, as on a healthy socket.
  bool complete_sync_sends = true;

  void AsyncConnect(ConnectCallback connect_callback,
                    ResolvedCallback resolved_callback,
                    int64_t reset_generation) override {
    MutexLock lock(&mutex_);
    connects_.push_back(std::move(connect_callback));
    connect_done_.push_back(false);
    connect_generations_.push_back(reset_generation);
    resolved_ = std::move(resolved_callback);
  }
  void AsyncSendRequest(const std::vector<unsigned int>& call_ids,
                        const std::vector<std::shared_ptr<ClientRequest>>&,
                        SendCallback callback) override {
    MutexLock lock(&mutex_);
    sends_.push_back(Send{call_ids, std::move(callback), false});
  }
  void SyncSendRequest(const std::vector<unsigned int>& call_ids,
                       const std::vector<std::shared_ptr<ClientRequest>>&,
                       SendCallback callback) override {
    if (complete_sync_sends) {
      {
        MutexLock lock(&mutex_);
        for (unsigned int id : call_ids) sent_.insert(id);
      }
      callback(call_ids, SUCCESS, "", generation());
      return;
    }
    MutexLock lock(&mutex_);
    sends_.push_back(Send{call_ids, std::move(callback), true});
  }
  Expected<void> SendEmptyRPC() override { return {}; }
  void SetReceiveHandler(ReceiveHandler handler) override {
    receive_ = std::move(handler);
  }
  // Like the socket transport: the completion runs under the transport's
  // own lock, which every query takes too.
  void AsyncReset(int64_t* generation, CompletionCallback callback) override {
    MutexLock lock(&mutex_);
    *generation = ++generation_;
    ++resets_;
    callback();
  }
  // Like the socket transport: closing aborts the connect and the writes
  // still under way, and their callbacks run before the close completes.
  void AsyncClose(CompletionCallback callback) override {
    std::vector<ConnectCallback> connects;
    std::vector<Send> sends;
    {
      MutexLock lock(&mutex_);
      ++closes_;
      for (size_t i = 0; i < connects_.size(); ++i) {
        if (!connect_done_[i]) connects.push_back(connects_[i]);
        connect_done_[i] = true;
      }
      sends.swap(sends_);
    }
    for (ConnectCallback& connect : connects)
      connect(ABORTED, "Connection aborted");
    for (Send& send : sends) {
      send.callback(send.call_ids, ABORTED, "Connection closed", generation());
    }
    callback();
  }
  std::string GetTargetString() override { return "peer.example:4000"; }
  Expected<std::string> GetEndpointAddress() override {
    return Locked("192.0.2.1");
  }
  Expected<uint16_t> GetEndpointPort() override {
    MutexLock lock(&mutex_);
    return uint16_t{4000};
  }
  Expected<std::string> GetRemoteAddress() override {
    return Locked("192.0.2.1");
  }
  Expected<uint16_t> GetRemotePort() override {
    MutexLock lock(&mutex_);
    return uint16_t{4000};
  }
  Expected<std::string> GetLocalAddress() override {
    return Locked("192.0.2.9");
  }
  Expected<uint16_t> GetLocalPort() override {
    MutexLock lock(&mutex_);
    return uint16_t{40000};
  }
  Expected<std::string> GetFileHandle() override {
    return Unexpected("No socket");
  }
  Expected<ChannelSecurityInformation> GetSecurityInformation() override {
    return Unexpected("No socket");
  }
  bool IsRdma() override { return false; }

  // Test side.
  void CompleteConnect(TransportError error, size_t index) {
    ConnectCallback callback;
    {
      MutexLock lock(&mutex_);
      ASSERT_LT(index, connects_.size());
      ASSERT_FALSE(connect_done_[index]);
      connect_done_[index] = true;
      callback = connects_[index];
    }
    callback(error, error == SUCCESS ? "" : "connection refused");
  }
  // Calls an attempt's callback although it was answered before.
  void ReportConnectAgain(TransportError error, size_t index) {
    ConnectCallback callback;
    {
      MutexLock lock(&mutex_);
      callback = connects_.at(index);
    }
    callback(error, "late");
  }
  size_t connect_count() {
    MutexLock lock(&mutex_);
    return connects_.size();
  }
  int64_t connect_generation(size_t index) {
    MutexLock lock(&mutex_);
    return connect_generations_.at(index);
  }
  std::vector<Send> TakeSends() {
    MutexLock lock(&mutex_);
    std::vector<Send> sends = std::move(sends_);
    sends_.clear();
    return sends;
  }
  std::set<unsigned int> sent() {
    MutexLock lock(&mutex_);
    return sent_;
  }
  int64_t generation() {
    MutexLock lock(&mutex_);
    return generation_;
  }
  int resets() {
    MutexLock lock(&mutex_);
    return resets_;
  }
  void Receive(TransportError error, const BufferView& header,
               const BufferView& message, int64_t generation,
               int response_number) {
    receive_(error, error == SUCCESS ? "" : "Connection reset by peer", header,
             message, BufferView(), generation, response_number, nullptr);
  }

 private:
  Expected<std::string> Locked(const char* text) {
    MutexLock lock(&mutex_);
    return std::string(text);
  }

  Mutex mutex_;
  std::vector<ConnectCallback> connects_ GUARDED_BY(mutex_);
  std::vector<bool> connect_done_ GUARDED_BY(mutex_);
  std::vector<int64_t> connect_generations_ GUARDED_BY(mutex_);
  ResolvedCallback resolved_ GUARDED_BY(mutex_);
  std::vector<Send> sends_ GUARDED_BY(mutex_);
  std::set<unsigned int> sent_ GUARDED_BY(mutex_);
  int64_t generation_ GUARDED_BY(mutex_) = 0;
  int resets_ GUARDED_BY(mutex_) = 0;
  int closes_ GUARDED_BY(mutex_) = 0;
  ReceiveHandler receive_;
};

class ScriptedHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeHandle(); }

  void TearDown() override {
    if (handle_ != nullptr) CloseAndDestroy();
  }

  // Replaces the handle; a handle must be closed before it goes.
  void MakeHandle(ConnectionHandle::OtherConnectionLookup lookup = nullptr) {
    if (handle_ != nullptr) CloseAndDestroy();
    auto transport = std::make_unique<ScriptedTransport>();
    transport_ = transport.get();
    handle_ = std::make_shared<ConnectionHandle>(
        TargetDescriptor("peer.example", 4000, "target-1", false, false),
        nullptr, std::move(transport), /*max_reconnect_backoff_s=*/10,
        /*send_batch_size=*/1, /*inline_callbacks=*/true, std::move(lookup),
        [this] { closed_callbacks_.fetch_add(1); });
  }

  void CloseAndDestroy() {
    handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
    ASSERT_TRUE(handle_->IsClosed());
    handle_.reset();
  }

  void ConnectAlive() {
    handle_->Connect();
    transport_->CompleteConnect(TransportInterface::SUCCESS,
                                transport_->connect_count() - 1);
    ASSERT_EQ(ConnectionHandle::ALIVE, handle_->state());
  }

  std::shared_ptr<ClientRequest> Request(uint32_t call_id,
                                         RecordingCallback* callback) {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(pbrpc::RPC_REQUEST);
    header.mutable_request_header()->set_interface_id(20001);
    header.mutable_request_header()->set_proc_id(1);
    std::vector<BufferView> buffers(1);
    EXPECT_TRUE(SerializeRpcMessageToBuffer(header, pbrpc::UserCredentials(), 0,
                                            &buffers[0]));
    return std::make_shared<ClientRequest>(
        TargetDescriptor("peer.example", 4000, "target-1", false, false),
        call_id, 0, false, std::move(buffers), 1000, callback);
  }

  // Hands the handle a response frame made by the library's serializer.
  void Respond(uint32_t call_id, bool interim, int response_number,
               const std::string& error_message = "") {
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(error_message.empty() ? pbrpc::RPC_RESPONSE_SUCCESS
                                                  : pbrpc::RPC_RESPONSE_ERROR);
    if (interim) header.set_interim_response(true);
    if (!error_message.empty()) {
      header.mutable_error_response()->set_error_type(pbrpc::ERRNO);
      header.mutable_error_response()->set_error_message(error_message);
    }
    pbrpc::UserCredentials message;
    message.set_username("part-" + std::to_string(response_number));
    BufferView frame;
    ASSERT_TRUE(SerializeRpcMessageToBuffer(header, message, 0, &frame));
    const RecordMarker marker(frame.memory());
    transport_->Receive(
        TransportInterface::SUCCESS,
        frame.CreateView(Range(RecordMarker::kSize, marker.header_len())),
        frame.CreateView(Range(RecordMarker::kSize + marker.header_len(),
                               marker.message_length())),
        transport_->generation(), response_number);
  }

  ScopedGlobalBufferPool pool_;
  ScriptedTransport* transport_ = nullptr;
  std::shared_ptr<ConnectionHandle> handle_;
  std::atomic<int> closed_callbacks_{0};
};

TEST_F(ScriptedHandleTest, GaugeFollowsTheStateAndIsRestoredAfterDestruction) {
  auto& gauge = GetRpcClientMetrics().refactored_connection_state;
  CloseAndDestroy();
  const int64_t initialized = gauge.Get(ConnectionHandle::INITIALIZED);
  const int64_t closed = gauge.Get(ConnectionHandle::CLOSED);
  closed_callbacks_.store(0);
  MakeHandle();
  EXPECT_EQ(initialized + 1, gauge.Get(ConnectionHandle::INITIALIZED));
  handle_->Connect();
  EXPECT_EQ(initialized, gauge.Get(ConnectionHandle::INITIALIZED));
  EXPECT_EQ(ConnectionHandle::CONNECTING, handle_->state());
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  EXPECT_EQ(closed + 1, gauge.Get(ConnectionHandle::CLOSED));
  EXPECT_EQ(1, closed_callbacks_.load());
  // Closing again, connecting and resetting a closed handle change nothing.
  handle_->Close(pbrpc::NETWORK_ERROR, "again");
  handle_->Connect();
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "late", -1);
  EXPECT_EQ(ConnectionHandle::CLOSED, handle_->state());
  EXPECT_EQ(1, closed_callbacks_.load());
  handle_.reset();
  EXPECT_EQ(closed, gauge.Get(ConnectionHandle::CLOSED));
}

TEST_F(ScriptedHandleTest, RequestsWaitForTheConnectAndFailWhileItIsDown) {
  RecordingCallback early, late;
  handle_->SendRequest(Request(1, &early));
  EXPECT_TRUE(transport_->sent().empty());
  EXPECT_EQ(ConnectionHandle::INITIALIZED, handle_->state());
  ConnectAlive();
  // Queued requests go out asynchronously once the connection is alive.
  std::vector<ScriptedTransport::Send> sends = transport_->TakeSends();
  ASSERT_EQ(1u, sends.size());
  EXPECT_EQ(std::vector<unsigned int>{1}, sends[0].call_ids);
  sends[0].callback(sends[0].call_ids, TransportInterface::SUCCESS, "", 0);
  Respond(1, false, TransportInterface::NO_RESPONSE_NUMBER);
  EXPECT_EQ(RecordingCallback::kFinished, early.outcome());
  EXPECT_EQ(1, early.completions());

  // With the queue empty and the connection alive, the caller's thread
  // sends synchronously.
  RecordingCallback direct;
  handle_->SendRequest(Request(2, &direct));
  EXPECT_EQ(1u, transport_->sent().count(2));
  EXPECT_EQ(1, handle_->requests_in_flight());

  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "peer went away", -1);
  EXPECT_EQ(RecordingCallback::kFailed, direct.outcome());
  EXPECT_EQ("peer went away", direct.error().error_message());
  EXPECT_FALSE(direct.from_server());
  EXPECT_EQ(ConnectionHandle::WAIT_FOR_RECONNECT, handle_->state());
  handle_->SendRequest(Request(3, &late));
  EXPECT_EQ(RecordingCallback::kFailed, late.outcome());
  EXPECT_EQ("Connection to 'peer.example:4000' failed, waiting for reconnect",
            late.error().error_message());
}

TEST_F(ScriptedHandleTest, ConnectSuccessOfAnOlderGenerationChangesNothing) {
  handle_->Connect();
  ASSERT_EQ(1u, transport_->connect_count());
  EXPECT_EQ(0, transport_->connect_generation(0));
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "reset while connecting", -1);
  ASSERT_EQ(ConnectionHandle::WAIT_FOR_RECONNECT, handle_->state());
  EXPECT_EQ(1, handle_->reset_generation());

  // The first attempt's success arrives after the reset.
  transport_->CompleteConnect(TransportInterface::SUCCESS, 0);
  EXPECT_EQ(ConnectionHandle::WAIT_FOR_RECONNECT, handle_->state());

  // The back-off (1 s) runs out and the next attempt is of generation 1.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (transport_->connect_count() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(2u, transport_->connect_count());
  EXPECT_EQ(1, transport_->connect_generation(1));
  // A failure reported for generation 0 cannot reset generation 1.
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "stale", 0);
  EXPECT_EQ(ConnectionHandle::CONNECTING, handle_->state());
  transport_->CompleteConnect(TransportInterface::SUCCESS, 1);
  EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());
}

TEST_F(ScriptedHandleTest, ATimedOutConnectThatCompletesLaterCountsOnce) {
  handle_->Connect();
  transport_->CompleteConnect(TransportInterface::CONNECT_TIMEOUT, 0);
  ASSERT_EQ(ConnectionHandle::WAIT_FOR_RECONNECT, handle_->state());
  ASSERT_EQ(1, transport_->resets());
  // The abandoned connect then completes, either way.
  transport_->ReportConnectAgain(TransportInterface::ABORTED, 0);
  transport_->ReportConnectAgain(TransportInterface::SUCCESS, 0);
  EXPECT_EQ(ConnectionHandle::WAIT_FOR_RECONNECT, handle_->state());
  EXPECT_EQ(1, transport_->resets());
  EXPECT_EQ(1, handle_->reset_generation());
}

TEST_F(ScriptedHandleTest, BackOffDoublesToItsCapAndCountsFromTheAttempt) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(100);
  handle_->Connect();
  // Each failure comes as late as the back-off: the delay left is 0, so
  // the next attempt starts at once, and the back-off doubles.
  const int64_t expected_backoff[] = {2, 4, 8, 10, 10};
  int64_t now = 100;
  int64_t backoff = 1;
  for (size_t i = 0; i < std::size(expected_backoff); ++i) {
    now += backoff;
    FakeClock::SetNowSeconds(now);
    transport_->CompleteConnect(TransportInterface::FAILED,
                                transport_->connect_count() - 1);
    EXPECT_EQ(expected_backoff[i], handle_->reconnect_backoff_s()) << i;
    EXPECT_EQ(ConnectionHandle::CONNECTING, handle_->state()) << i;
    EXPECT_EQ(i + 2, transport_->connect_count());
    backoff = expected_backoff[i];
  }
  // A failure within the same second waits out the whole back-off.
  transport_->CompleteConnect(TransportInterface::FAILED,
                              transport_->connect_count() - 1);
  EXPECT_EQ(ConnectionHandle::WAIT_FOR_RECONNECT, handle_->state());
  const size_t attempts = transport_->connect_count();
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  EXPECT_EQ(attempts, transport_->connect_count());
  FakeClock::Shutdown();

  // A success puts the back-off back to 1 s.
  MakeHandle();
  ConnectAlive();
  EXPECT_EQ(1, handle_->reconnect_backoff_s());
}

TEST_F(ScriptedHandleTest, ResetCompletionInsideTheTransportsLockRunsAfterIt) {
  // The scripted transport runs the reset's completion under its own lock,
  // which its queries take too. A failure callback that asks the
  // connection for its endpoints would deadlock if the requests were
  // failed inside the completion.
  ConnectAlive();
  class Describing : public RecordingCallback {
   public:
    explicit Describing(ConnectionHandle* handle) : handle_(handle) {}
    void OnFailure(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_,
                   bool from_server) override {
      description_ = handle_->DescribeEndpoints();
      RecordingCallback::OnFailure(error, inline_, from_server);
    }
    std::string description_;

   private:
    ConnectionHandle* handle_;
  } callback(handle_.get());
  handle_->SendRequest(Request(5, &callback));
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "broken", -1);
  EXPECT_EQ(RecordingCallback::kFailed, callback.outcome());
  EXPECT_EQ(
      "target-1(remote{peer.example:4000} local{192.0.2.9:40000} "
      "target_remote{192.0.2.1:4000} real_remote{192.0.2.1:4000})",
      callback.description_);
}

TEST_F(ScriptedHandleTest, SendFailureWhileClosingDropsWithoutReset) {
  ConnectAlive();
  transport_->complete_sync_sends = false;
  RecordingCallback callbacks[3];
  for (uint32_t i = 0; i < 3; ++i) {
    handle_->SendRequest(Request(10 + i, &callbacks[i]));
  }
  // The first went synchronously and holds the sender; the others queue.
  const int64_t dropped = GetRpcClientMetrics().dropped_connections.Get();
  // Close while the first send is under way: the transport aborts it
  // before the close completes, then the close fails the queued two.
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  EXPECT_EQ("Closed during send", callbacks[0].error().error_message());
  EXPECT_EQ("Shutdown", callbacks[1].error().error_message());
  EXPECT_EQ("Shutdown", callbacks[2].error().error_message());
  EXPECT_EQ(0, transport_->resets());
  EXPECT_EQ(dropped + 1, GetRpcClientMetrics().dropped_connections.Get());
  for (const RecordingCallback& callback : callbacks) {
    EXPECT_EQ(0, callback.breaches());
  }
  handle_.reset();
}

TEST_F(ScriptedHandleTest, SendFailureOfAReplacedChannelResetsNotItsSuccessor) {
  ConnectAlive();
  transport_->complete_sync_sends = false;
  RecordingCallback callback;
  handle_->SendRequest(Request(20, &callback));
  std::vector<ScriptedTransport::Send> sends = transport_->TakeSends();
  ASSERT_EQ(1u, sends.size());
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "keep-alive lost", -1);
  EXPECT_EQ(RecordingCallback::kFailed, callback.outcome());
  // The new connection is up before the old channel's write fails.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (transport_->connect_count() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(2u, transport_->connect_count());
  transport_->CompleteConnect(TransportInterface::SUCCESS, 1);
  ASSERT_EQ(ConnectionHandle::ALIVE, handle_->state());
  sends[0].callback(sends[0].call_ids, TransportInterface::FAILED,
                    "Broken pipe", transport_->generation());
  EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());
  EXPECT_EQ(1, transport_->resets());
  EXPECT_EQ(1, callback.completions());
  // A receive error of the old channel is ignored as well.
  transport_->Receive(TransportInterface::FAILED, BufferView(), BufferView(), 0,
                      TransportInterface::NO_RESPONSE_NUMBER);
  EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());
}

TEST_F(ScriptedHandleTest, NumberedResponsesAreDeliveredInOrder) {
  ConnectAlive();
  RecordingCallback single, streamed;
  handle_->SendRequest(Request(30, &single));
  handle_->SendRequest(Request(31, &streamed));
  // A single final response numbered 1 needs no ordering.
  Respond(30, false, 1);
  EXPECT_EQ(RecordingCallback::kFinished, single.outcome());

  // Final 3 and interim 2 wait for interim 1.
  Respond(31, false, 3);
  Respond(31, true, 2);
  EXPECT_EQ(0, streamed.interims());
  EXPECT_EQ(RecordingCallback::kPending, streamed.outcome());
  Respond(31, true, 1);
  EXPECT_EQ(2, streamed.interims());
  EXPECT_EQ(RecordingCallback::kFinished, streamed.outcome());
  EXPECT_NE(std::string::npos, streamed.message().find("part-3"));
  EXPECT_EQ(0, streamed.breaches());
  EXPECT_EQ(0, handle_->requests_in_flight());
}

TEST_F(ScriptedHandleTest, ErrorResponsesGoToTheFailureOperation) {
  ConnectAlive();
  RecordingCallback callback;
  handle_->SendRequest(Request(40, &callback));
  Respond(40, false, TransportInterface::NO_RESPONSE_NUMBER, "no such file");
  EXPECT_EQ(RecordingCallback::kFailed, callback.outcome());
  EXPECT_TRUE(callback.from_server());
  EXPECT_EQ(pbrpc::ERRNO, callback.error().error_type());
  EXPECT_EQ("no such file", callback.error().error_message());
}

TEST_F(ScriptedHandleTest, UnknownCallIdAsksTheOtherConnections) {
  struct Case {
    bool claimed;
    ConnectionHandle::State after;
  } cases[] = {{false, ConnectionHandle::ALIVE},
               {true, ConnectionHandle::WAIT_FOR_RECONNECT}};
  for (const Case& c : cases) {
    std::vector<uint32_t> asked;
    MakeHandle([&asked, &c](uint32_t call_id, const std::string&,
                            const std::string&, const std::string& response) {
      asked.push_back(call_id);
      EXPECT_NE(std::string::npos, response.find("call_id: 77")) << response;
      return c.claimed;
    });
    ConnectAlive();
    auto& metrics = GetRpcClientMetrics();
    const int64_t cancelled = metrics.unknown_request_probably_cancelled.Get();
    const int64_t elsewhere =
        metrics.unknown_request_different_connection.Get();
    Respond(77, false, TransportInterface::NO_RESPONSE_NUMBER);
    EXPECT_EQ(std::vector<uint32_t>{77}, asked);
    EXPECT_EQ(c.after, handle_->state()) << c.claimed;
    EXPECT_EQ(cancelled + (c.claimed ? 0 : 1),
              metrics.unknown_request_probably_cancelled.Get());
    EXPECT_EQ(elsewhere + (c.claimed ? 1 : 0),
              metrics.unknown_request_different_connection.Get());
  }
}

TEST_F(ScriptedHandleTest, AnotherConnectionsResponseResetsTheHolderLater) {
  ConnectAlive();
  RecordingCallback callback;
  handle_->SendRequest(Request(50, &callback));
  EXPECT_FALSE(handle_->MaybeCancelRequest(51, "elsewhere", "", ""));
  // The caller holds its pools' locks: the request fails on the timer
  // pool, not inside this call.
  EXPECT_TRUE(handle_->MaybeCancelRequest(50, "elsewhere", "", "call_id: 50"));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (callback.completions() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(RecordingCallback::kFailed, callback.outcome());
  EXPECT_EQ("Request 50 was received on a different connection.",
            callback.error().error_message());
}

TEST_F(ScriptedHandleTest, EndpointVerdictsResetOnTheTimerPool) {
  struct Case {
    bool alive;
    bool restarted;
    const char* reason;  // null: nothing happens
  } cases[] = {
      {true, false, nullptr},
      {false, false, "Endpoint is not available"},
      {true, true, "Server peer.example:4000 has been restarted"},
      {false, true, "Server peer.example:4000 has been restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alive) + std::to_string(c.restarted));
    MakeHandle();
    ConnectAlive();
    RecordingCallback callback;
    handle_->SendRequest(Request(80, &callback));
    handle_->OnEndpointStateChange(c.alive, c.restarted);
    if (c.reason == nullptr) {
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());
      EXPECT_EQ(RecordingCallback::kPending, callback.outcome());
      CloseAndDestroy();  // while the callback lives
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (callback.completions() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(c.reason, callback.error().error_message());
    EXPECT_EQ(1, transport_->resets());
    CloseAndDestroy();
  }
}

TEST_F(ScriptedHandleTest, CancelledFailAloneTimedOutResetTheConnection) {
  FakeClock::Install();
  FakeClock::SetNowMillis(1000000);
  ConnectAlive();
  RecordingCallback cancelled, on_time, late, other;
  auto cancelled_request = Request(60, &cancelled);
  handle_->SendRequest(cancelled_request);
  FakeClock::SetNowMillis(1000500);
  handle_->SendRequest(Request(61, &on_time));
  cancelled_request->Cancel();
  // Exactly at the deadline a request has not timed out.
  FakeClock::SetNowMillis(1001000);
  handle_->CheckTimeouts();
  EXPECT_EQ(RecordingCallback::kFailed, cancelled.outcome());
  EXPECT_EQ(pbrpc::CANCELLED, cancelled.error().error_type());
  EXPECT_EQ(RecordingCallback::kPending, on_time.outcome());
  EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());

  FakeClock::SetNowMillis(1001500);
  handle_->CheckTimeouts();
  EXPECT_EQ(RecordingCallback::kPending, on_time.outcome());
  EXPECT_EQ(0, transport_->resets());

  handle_->SendRequest(Request(62, &other));
  FakeClock::SetNowMillis(1001501);
  handle_->CheckTimeouts();
  EXPECT_EQ("Request timed out", on_time.error().error_message());
  EXPECT_EQ(1, transport_->resets());
  // The reset fails the rest of the connection's requests.
  EXPECT_EQ("Request on connection timed out", other.error().error_message());
  EXPECT_NE(ConnectionHandle::ALIVE, handle_->state());
  FakeClock::Shutdown();
}

TEST_F(ScriptedHandleTest, KeepAliveWatchFiresOnlyWithRequestsInFlight) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(1000);
  ConnectAlive();
  FakeClock::SetNowSeconds(1016);
  handle_->CheckKeepAlive();
  EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());

  RecordingCallback a, b;
  handle_->SendRequest(Request(70, &a));
  handle_->SendRequest(Request(71, &b));
  FakeClock::SetNowSeconds(1030);
  // A keep-alive (an empty header) refreshes the watch.
  transport_->Receive(TransportInterface::SUCCESS, BufferView(), BufferView(),
                      transport_->generation(),
                      TransportInterface::NO_RESPONSE_NUMBER);
  FakeClock::SetNowSeconds(1045);
  handle_->CheckKeepAlive();
  EXPECT_EQ(ConnectionHandle::ALIVE, handle_->state());
  FakeClock::SetNowSeconds(1046);
  handle_->CheckKeepAlive();
  EXPECT_EQ(1, transport_->resets());
  EXPECT_EQ("Connection timed out, no responses or keep-alives",
            a.error().error_message());
  EXPECT_EQ(1, b.completions());
  FakeClock::Shutdown();
}

TEST_F(ScriptedHandleTest, BusyFromTheHundredthRequestInFlight) {
  ConnectAlive();
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  for (uint32_t i = 0; i < 150; ++i) {
    callbacks.push_back(std::make_unique<RecordingCallback>());
    handle_->SendRequest(Request(1000 + i, callbacks.back().get()));
    EXPECT_EQ(i + 1 >= 100, handle_->IsBusy()) << i;
  }
  EXPECT_FALSE(handle_->IsIdleSince(INT64_MAX));
  CloseAndDestroy();
  for (const auto& callback : callbacks) {
    EXPECT_EQ("Shutdown", callback->error().error_message());
  }
}

TEST(RequestTableKeyHashTest, ConsecutiveCallIdsUseEverySlotRegion) {
  // Call ids come from one counter. Filling the table to its growth limit
  // with consecutive ids must touch most of its slots and every stripe;
  // a hash that keeps the low bits constant would use one slot in 32.
  ConnectionHandle::RequestTable table(ConnectionHandle::kRequestTableStripes,
                                       ConnectionHandle::kRequestTableSlots);
  const uint32_t first = 123456;
  const int count = 200;  // below 819/1024 of 256 slots: no growth
  for (int i = 0; i < count; ++i) {
    table.Insert(first + i, ConnectionHandle::RequestTableEntry{});
  }
  ASSERT_EQ(ConnectionHandle::kRequestTableSlots, table.table_size());
  ConnectionHandle::RequestTable::KeyWalk walk;
  std::vector<uint32_t> keys;
  int chains = 0;
  while (table.GetNextNonEmptyBucketKeyList(&walk, &keys)) {
    ++chains;
    keys.clear();
  }
  // 200 keys thrown at 256 slots at random fill about 140 of them.
  EXPECT_GT(chains, 110);
  std::set<size_t> stripes;
  for (int i = 0; i < count; ++i) {
    const size_t chain = ConnectionHandle::RequestTableKeyHash()(first + i) &
                         (ConnectionHandle::kRequestTableSlots - 1);
    stripes.insert(chain * ConnectionHandle::kRequestTableStripes /
                   ConnectionHandle::kRequestTableSlots);
  }
  EXPECT_EQ(ConnectionHandle::kRequestTableStripes, stripes.size());
}

}  // namespace
}  // namespace connection_handle_test
}  // namespace varnelo::rpc
