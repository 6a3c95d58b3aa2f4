// Copyright the libvarnelo authors.
//
// The socket client and its connections against the test cluster's RPC
// peer on loopback: round trips, what a misbehaving peer does to a
// request and its connection, time-outs, keep-alives, back-off and
// restarts.

#include "net/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "base/log_capture_for_testing.h"
#include "base/scoped_fd.h"
#include "cluster_process.h"
#include "net/buffer_pool.h"
#include "net/client_connection.h"
#include "net/client_test_support.h"
#include "net/connection_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/monitored_endpoint.h"
#include "net/recording_callback_for_testing.h"
#include "net/recording_subscriber_for_testing.h"
#include "net/response_data_sink.h"
#include "net/rpc_client_metrics.h"
#include "rpc_peer.h"
#include "threads/mutex.h"
#include "threads/thread_name.h"
#include "time/fake_clock.h"
#include "time/sync/time_sync.h"

namespace varnelo::rpc {
namespace {

using client_testing::EchoRequest;
using client_testing::kDeadline;
using client_testing::LoopbackTarget;
using client_testing::NextCallId;
using client_testing::TokenOf;
using client_testing::WaitUntil;

constexpr int64_t kConnectTimeoutS = 2;
constexpr int64_t kCheckIntervalS = 1;
constexpr int64_t kLingerS = 600;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<cluster::RpcPeer>(cluster::PeerOptions{});
    peer_->RegisterEcho(client_testing::kEchoInterface,
                        client_testing::kEchoProc);
    peer_->Start();
    client_ = MakeClient(kConnectTimeoutS, kLingerS);
    client_->Start();
  }

  void TearDown() override {
    if (client_ != nullptr) client_->Stop();
  }

  std::unique_ptr<Client> MakeClient(int64_t connect_timeout_s,
                                     int64_t linger_s) {
    return std::make_unique<Client>(connect_timeout_s, kCheckIntervalS,
                                    linger_s, nullptr, "V-rpc-wrk9", monitor_,
                                    nullptr);
  }

  TargetDescriptor Target() const { return LoopbackTarget(peer_->tcp_port()); }

  // Sends one echo request and waits for its end.
  void RoundTrip(RecordingCallback* callback, const std::string& token,
                 int32_t timeout_ms = 60000) {
    RecordingCallback* target = callback;
    client_->SendRequest(
        EchoRequest(Target(), NextCallId(), token, target, timeout_ms));
    ASSERT_TRUE(WaitUntil([&] { return target->completions() > 0; }));
  }

  // Sends fresh requests until one succeeds; each must end exactly once.
  bool SucceedsEventually() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      RecordingCallback callback;
      RoundTrip(&callback, "again");
      EXPECT_EQ(callback.breaches(), 0);
      if (callback.outcome() == RecordingCallback::kFinished) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<EndpointMonitor> monitor_ =
      std::make_shared<EndpointMonitor>();
  std::unique_ptr<cluster::RpcPeer> peer_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, RoundTripCarriesMessageAndData) {
  RecordingCallback callback;
  const std::string data(300000, 'x');
  client_->SendRequest(
      EchoRequest(Target(), NextCallId(), "hello", &callback, 60000, data));
  ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
  ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
      << callback.error().error_message();
  EXPECT_EQ(TokenOf(callback.message()), "hello");
  EXPECT_EQ(callback.data(), data);
  EXPECT_EQ(callback.breaches(), 0);
  EXPECT_EQ(client_->open_connection_count(), 1u);
}

TEST_F(ClientTest, ErrorResponseOfTheServiceFailsTheRequestFromServer) {
  RecordingCallback callback;
  client_->SendRequest(EchoRequest(Target(), NextCallId(), "x", &callback,
                                   60000, "", 0, /*interface_id=*/99));
  ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
  EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed);
  EXPECT_EQ(callback.error().error_type(), pbrpc::INVALID_INTERFACE_ID);
  EXPECT_TRUE(callback.from_server());
}

TEST_F(ClientTest, EncryptedTargetWithoutTlsIsRefusedWithoutAConnection) {
  RecordingCallback callback;
  const TargetDescriptor target = LoopbackTarget(peer_->tcp_port(), true);
  client_->SendRequest(EchoRequest(target, NextCallId(), "x", &callback));
  ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
  EXPECT_EQ(callback.error().error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(callback.error().error_message(),
            "Target " + target.ToString() +
                " requires encryption-in-transit, but  this client does not "
                "have a TLS setup. Provide at least a CA when starting this "
                "client.");
  EXPECT_FALSE(callback.from_server());
  EXPECT_EQ(client_->open_connection_count(), 0u);
  EXPECT_EQ(peer_->stats().connections_accepted, 0);
}

// Whatever the peer garbles fails the request it answers and resets only
// that connection; the next requests go through again.
TEST_F(ClientTest, HostileResponseFailsItsRequestAndTheConnectionRecovers) {
  struct Case {
    const char* name;
    cluster::Faults faults;
    pbrpc::ErrorType expected;
  };
  const Case cases[] = {
      {"corrupt header crc",
       {.corrupt_header_crc = true, .count = 1},
       pbrpc::RPC_CHECKSUM_ERROR},
      {"corrupt message crc",
       {.corrupt_message_crc = true, .count = 1},
       pbrpc::RPC_CHECKSUM_ERROR},
      {"reset mid frame",
       {.reset_mid_frame = true, .count = 1},
       pbrpc::NETWORK_ERROR},
      {"unknown call id",
       {.unknown_call_id = true, .count = 1},
       pbrpc::NETWORK_ERROR},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(SucceedsEventually());
    peer_->SetFaults(test.faults);
    RecordingCallback callback;
    RoundTrip(&callback, "victim");
    EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed);
    EXPECT_EQ(callback.error().error_type(), test.expected)
        << callback.error().error_message();
    EXPECT_FALSE(callback.from_server());
    EXPECT_EQ(callback.breaches(), 0);
    peer_->SetFaults({});
    EXPECT_TRUE(SucceedsEventually());
  }
}

// Responses cut at every byte, or packed several to a write, reach their
// requests whole: the connection reads past a frame's end and keeps what
// belongs to the next frames. The sizes put frame ends before, at and past
// the end of one read (4 KiB, then 16 KiB), and a large frame's rest
// straight into its buffer.
TEST_F(ClientTest, DribbledAndCoalescedResponsesArriveWhole) {
  struct Case {
    const char* name;
    cluster::Faults faults;
    std::vector<size_t> data_sizes;
  };
  const Case cases[] = {
      {"one byte per write",
       {.dribble = true, .dribble_gap = std::chrono::microseconds(0)},
       {0, 1, 4000, 4096, 4200}},
      {"eight per write",
       {.coalesce = 8},
       {0, 1, 3000, 4096, 4200, 70000, 300000, 5}},
      {"one per write, around the end of one read",
       {},
       {16200, 16250, 16300, 16330, 16350, 16384, 16500, 20000}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(SucceedsEventually());
    peer_->SetFaults(test.faults);
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    std::vector<std::string> sent;
    for (size_t i = 0; i < test.data_sizes.size(); ++i) {
      callbacks.push_back(std::make_unique<RecordingCallback>());
      sent.emplace_back(test.data_sizes[i], static_cast<char>('a' + i));
      client_->SendRequest(
          EchoRequest(Target(), NextCallId(), "t" + std::to_string(i),
                      callbacks.back().get(), 60000, sent.back()));
    }
    for (size_t i = 0; i < callbacks.size(); ++i) {
      SCOPED_TRACE(i);
      RecordingCallback& callback = *callbacks[i];
      ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
      ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
          << callback.error().error_message();
      EXPECT_EQ(TokenOf(callback.message()), "t" + std::to_string(i));
      EXPECT_EQ(callback.data(), sent[i]);
      EXPECT_EQ(callback.breaches(), 0);
    }
    peer_->SetFaults({});
  }
  EXPECT_EQ(peer_->stats().connections_accepted, 1);
}

// Large answers without a sink are read into pool buffers whose pages are
// populated first; a buffer that an answer cut short leaves behind goes
// back to the pool and takes the next answers whole, in place of the
// bytes it held, and so does one after an answer for a call nobody waits
// for.
TEST_F(ClientTest, PooledAnswerBuffersServeAgainAfterACutAnswer) {
  const size_t kSize = 300000;
  struct Step {
    const char* name;
    cluster::Faults faults;
    char fill;
    bool succeeds;
  };
  const Step steps[] = {
      {"whole", {}, 'a', true},
      {"cut in its data", {.reset_mid_frame = true, .count = 1}, 'b', false},
      {"whole after the cut", {}, 'c', true},
      {"for nobody", {.unknown_call_id = true, .count = 1}, 'd', false},
      {"whole after the stray one", {}, 'e', true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.succeeds) {
      ASSERT_TRUE(SucceedsEventually());
    }
    peer_->SetFaults(step.faults);
    RecordingCallback callback;
    const std::string sent(kSize, step.fill);
    client_->SendRequest(
        EchoRequest(Target(), NextCallId(), "big", &callback, 60000, sent));
    ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
    EXPECT_EQ(callback.breaches(), 0);
    peer_->SetFaults({});
    if (!step.succeeds) {
      EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed);
      continue;
    }
    ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
        << callback.error().error_message();
    EXPECT_EQ(callback.data(), sent);
  }
}

// A data sink over memory of its own: how it answers DataDestination, and
// what the connection told it.
class MemorySink : public ResponseDataSink {
 public:
  enum Mode { kTake, kDecline, kWrongSize };

  MemorySink(int64_t capacity, Mode mode)
      : capacity_(capacity), mode_(mode), memory_(new char[capacity]) {}

  BufferView DataDestination(int64_t length) override {
    MutexLock lock(&mu_);
    ++destinations_;
    arrivals_.clear();
    if (mode_ == kDecline || length > capacity_) return BufferView();
    return GetBufferPool()->ForceWrap(memory_.get(),
                                      mode_ == kWrongSize ? capacity_ : length);
  }
  void DataArrived(int64_t received) override {
    MutexLock lock(&mu_);
    arrivals_.push_back(received);
  }

  const char* memory() const { return memory_.get(); }
  // Ends the memory's life; the connection must not write it any more.
  void FreeMemory() { memory_.reset(); }
  int destinations() const {
    MutexLock lock(&mu_);
    return destinations_;
  }
  std::vector<int64_t> arrivals() const {
    MutexLock lock(&mu_);
    return arrivals_;
  }

 private:
  const int64_t capacity_;
  const Mode mode_;
  std::unique_ptr<char[]> memory_;
  mutable Mutex mu_;
  int destinations_ = 0;
  std::vector<int64_t> arrivals_;
};

// A recording callback that also keeps where the answer's data lay.
class PlaceRecordingCallback : public RecordingCallback {
 public:
  void Finish(const pbrpc::RPCHeader& header, BufferView message,
              std::vector<BufferView> data, bool run_inline) override {
    data_memory_ = data.empty() ? nullptr : data[0].memory();
    RecordingCallback::Finish(header, std::move(message), std::move(data),
                              run_inline);
  }
  const char* data_memory() const { return data_memory_; }

 private:
  std::atomic<const char*> data_memory_{nullptr};
};

// The final answer's data lands in the sink's memory when the sink hands
// out exactly its length, shown to the sink part by part up to the whole,
// in parts of at most 128 KiB also when the whole answer is already in the
// socket; memory declined or of another size leaves it to a pool buffer.
// However the peer cuts or packs its writes.
TEST_F(ClientTest, ResponseDataLandsInTheSinksMemoryWhenItFits) {
  constexpr int64_t kMaxPart = int64_t{128} << 10;
  struct Case {
    const char* name;
    MemorySink::Mode mode;
    int64_t capacity_over_size;
    bool lands_in_sink;
  };
  const Case cases[] = {
      {"exact memory", MemorySink::kTake, 0, true},
      {"more memory than data", MemorySink::kTake, 100, true},
      {"less memory than data", MemorySink::kTake, -1, false},
      {"declined", MemorySink::kDecline, 0, false},
      {"view of another size", MemorySink::kWrongSize, 100, false},
  };
  struct Shape {
    const char* name;
    cluster::Faults faults;
    std::vector<size_t> sizes;
  };
  const Shape shapes[] = {
      {"plain", {}, {1, 4200, 16000, 20000, 300000, (size_t{3} << 20) + 5}},
      {"one byte per write",
       {.dribble = true, .dribble_gap = std::chrono::microseconds(0)},
       {1, 4200}},
      {"two per write", {.coalesce = 2}, {5000, 200000}},
  };
  for (const Shape& shape : shapes) {
    for (const Case& test : cases) {
      for (const size_t size : shape.sizes) {
        SCOPED_TRACE(std::string(shape.name) + ", " + test.name + ", " +
                     std::to_string(size));
        ASSERT_TRUE(SucceedsEventually());
        peer_->SetFaults(shape.faults);
        const std::string sent(size, 'd');
        MemorySink sink(static_cast<int64_t>(size) + test.capacity_over_size,
                        test.mode);
        // With packed writes a second request shares the first one's write.
        PlaceRecordingCallback callback;
        RecordingCallback other;
        auto request =
            EchoRequest(Target(), NextCallId(), "sunk", &callback, 60000, sent);
        request->set_data_sink(&sink);
        client_->SendRequest(request);
        if (shape.faults.coalesce > 1) {
          client_->SendRequest(EchoRequest(Target(), NextCallId(), "beside",
                                           &other, 60000, sent));
          ASSERT_TRUE(WaitUntil([&] { return other.completions() > 0; }));
          EXPECT_EQ(other.data(), sent);
        }
        ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
        peer_->SetFaults({});
        ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
            << callback.error().error_message();
        EXPECT_EQ(callback.data(), sent);
        EXPECT_EQ(callback.breaches(), 0);
        EXPECT_EQ(sink.destinations(), 1);
        const std::vector<int64_t> arrivals = sink.arrivals();
        if (test.lands_in_sink) {
          EXPECT_EQ(callback.data_memory(), sink.memory());
          ASSERT_FALSE(arrivals.empty());
          EXPECT_TRUE(std::is_sorted(arrivals.begin(), arrivals.end()));
          EXPECT_GT(arrivals.front(), 0);
          EXPECT_EQ(arrivals.back(), static_cast<int64_t>(size));
          int64_t shown = 0;
          for (const int64_t received : arrivals) {
            EXPECT_LE(received - shown, kMaxPart) << "after " << shown;
            shown = received;
          }
        } else {
          EXPECT_NE(callback.data_memory(), sink.memory());
          EXPECT_TRUE(arrivals.empty());
        }
      }
    }
  }
}

// Error answers, answers with a spoiled header or message, and answers
// cut short never complete into the sink: an error's data is not the
// call's, a frame that fails its checks resets the connection before its
// data is read, a cut answer fails the request (its bytes in the sink's
// memory mean nothing) and the next attempt starts the sink over.
TEST_F(ClientTest, SinkIsNotAskedForErrorsAndStartsOverAfterACutAnswer) {
  {
    SCOPED_TRACE("error answer");
    MemorySink sink(1000, MemorySink::kTake);
    RecordingCallback callback;
    auto request = EchoRequest(Target(), NextCallId(), "x", &callback, 60000,
                               std::string(500, 'e'), 0, /*interface_id=*/99);
    request->set_data_sink(&sink);
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
    EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed);
    EXPECT_EQ(sink.destinations(), 0);
  }
  for (const cluster::Faults& faults :
       {cluster::Faults{.corrupt_header_crc = true, .count = 1},
        cluster::Faults{.corrupt_message_crc = true, .count = 1}}) {
    SCOPED_TRACE(faults.corrupt_header_crc ? "corrupt header"
                                           : "corrupt message");
    ASSERT_TRUE(SucceedsEventually());
    MemorySink sink(1000, MemorySink::kTake);
    peer_->SetFaults(faults);
    RecordingCallback callback;
    auto request = EchoRequest(Target(), NextCallId(), "x", &callback, 60000,
                               std::string(500, 'h'));
    request->set_data_sink(&sink);
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
    peer_->SetFaults({});
    EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed);
    EXPECT_EQ(callback.error().error_type(), pbrpc::RPC_CHECKSUM_ERROR);
    EXPECT_EQ(sink.destinations(), 0);
  }
  {
    SCOPED_TRACE("cut answer");
    // After the resets above, a connection that is up again.
    ASSERT_TRUE(SucceedsEventually());
    const std::string sent(300000, 'c');
    MemorySink sink(300000, MemorySink::kTake);
    peer_->SetFaults({.reset_mid_frame = true, .count = 1});
    RecordingCallback cut;
    auto request =
        EchoRequest(Target(), NextCallId(), "cut", &cut, 60000, sent);
    request->set_data_sink(&sink);
    client_->SendRequest(request);
    ASSERT_TRUE(WaitUntil([&] { return cut.completions() > 0; }));
    EXPECT_EQ(cut.outcome(), RecordingCallback::kFailed);
    EXPECT_EQ(cut.error().error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(cut.breaches(), 0);
    peer_->SetFaults({});
    ASSERT_TRUE(SucceedsEventually());
    PlaceRecordingCallback again;
    auto retry =
        EchoRequest(Target(), NextCallId(), "again", &again, 60000, sent);
    retry->set_data_sink(&sink);
    client_->SendRequest(retry);
    ASSERT_TRUE(WaitUntil([&] { return again.completions() > 0; }));
    ASSERT_EQ(again.outcome(), RecordingCallback::kFinished);
    EXPECT_EQ(again.data(), sent);
    EXPECT_EQ(again.data_memory(), sink.memory());
    EXPECT_EQ(sink.destinations(), 2);
    EXPECT_EQ(sink.arrivals().back(), 300000);
  }
}

// A request cancelled while its data trickles into the sink's memory ends
// only once the data is in: the caller frees that memory when told, and a
// write after that would land in freed memory (the address sanitizer
// catches it).
TEST_F(ClientTest, CancelWhileDataArrivesInTheSinkWaitsForTheData) {
  constexpr int64_t kSize = 1500;
  peer_->SetFaults(
      {.dribble = true, .dribble_gap = std::chrono::microseconds(1000)});
  MemorySink sink(kSize, MemorySink::kTake);
  RecordingCallback callback;
  auto request = EchoRequest(Target(), NextCallId(), "slow", &callback, 60000,
                             std::string(kSize, 's'));
  request->set_data_sink(&sink);
  client_->SendRequest(request);
  ASSERT_TRUE(WaitUntil([&] { return sink.destinations() > 0; }));
  request->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
  const std::vector<int64_t> arrivals = sink.arrivals();
  sink.FreeMemory();
  EXPECT_EQ(callback.breaches(), 0);
  ASSERT_EQ(callback.outcome(), RecordingCallback::kFinished)
      << callback.error().error_message();
  EXPECT_EQ(callback.data(), std::string(kSize, 's'));
  ASSERT_FALSE(arrivals.empty());
  EXPECT_EQ(arrivals.back(), kSize);
  // Two periodic checks later nothing has touched the memory.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kCheckIntervalS));
  peer_->SetFaults({});
  EXPECT_TRUE(SucceedsEventually());
}

TEST_F(ClientTest, InterimResponsesPrecedeTheFinalOne) {
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  const int64_t streaming = metrics.streaming_rpcs_in_flight.Get();
  peer_->SetFaults({.interim = 2});
  RecordingCallback callback;
  RoundTrip(&callback, "stream");
  EXPECT_EQ(callback.outcome(), RecordingCallback::kFinished);
  EXPECT_EQ(callback.interims(), 2);
  EXPECT_EQ(callback.breaches(), 0);
  EXPECT_EQ(TokenOf(callback.message()), "stream");
  EXPECT_EQ(metrics.streaming_rpcs_in_flight.Get(), streaming);
}

TEST_F(ClientTest, KeepAlivesAreReadWithoutCompletingAnything) {
  const int64_t keep_alives = GetRpcClientMetrics().keep_alive_received.Get();
  peer_->SetKeepAliveInterval(std::chrono::milliseconds(20));
  peer_->SetFaults({.delay = std::chrono::milliseconds(400)});
  RecordingCallback callback;
  RoundTrip(&callback, "slow");
  EXPECT_EQ(callback.outcome(), RecordingCallback::kFinished)
      << callback.error().error_message();
  EXPECT_GT(GetRpcClientMetrics().keep_alive_received.Get(), keep_alives);
  // The connection asked for keep-alives with an empty record marker.
  EXPECT_GE(peer_->stats().keep_alives_received, 1);
}

TEST_F(ClientTest, SilentPeerTimesTheRequestOut) {
  peer_->SetFaults({.silent = true});
  RecordingCallback callback;
  RoundTrip(&callback, "unanswered", /*timeout_ms=*/1000);
  EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed);
  EXPECT_EQ(callback.error().error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(callback.error().error_message(), "Request timed out");
  EXPECT_GE(GetRpcClientMetrics().timed_out_requests.Get(
                "rpc-target=peer-under-test"),
            1);
}

// A callback that holds the loop up, so that the next response and the
// periodic check (with the next request's deadline passed) are both ready
// when the loop runs again.
class BlockingCallback : public RecordingCallback {
 public:
  void Finish(const pbrpc::RPCHeader& header, BufferView message,
              std::vector<BufferView> data, bool run_inline) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    RecordingCallback::Finish(header, std::move(message), std::move(data),
                              run_inline);
  }
};

TEST_F(ClientTest, TimeoutAndResponseInOnePassCompleteOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    BlockingCallback blocker;
    RecordingCallback late;
    client_->SendRequest(
        EchoRequest(Target(), NextCallId(), "block", &blocker));
    client_->SendRequest(EchoRequest(Target(), NextCallId(), "late", &late,
                                     /*timeout_ms=*/1000));
    ASSERT_TRUE(WaitUntil(
        [&] { return blocker.completions() > 0 && late.completions() > 0; }));
    // Either the response or the time-out won; never both.
    EXPECT_EQ(late.breaches(), 0);
    EXPECT_EQ(late.completions(), 1);
    if (late.outcome() == RecordingCallback::kFailed) {
      EXPECT_EQ(late.error().error_message(), "Request timed out");
    }
    EXPECT_EQ(blocker.breaches(), 0);
    ASSERT_TRUE(SucceedsEventually());
  }
}

// Requests sent back to back from one thread: the first ones find the
// connection idle and are written on the sending thread, the others queue
// behind a write in progress; the peer must see them in sending order
// whichever way each went, and every callback runs once, on the worker.
TEST_F(ClientTest, OneSendersRequestsArriveInOrderWhicheverThreadWritesThem) {
  constexpr uint32_t kOrderInterface = 8;
  constexpr int kRequests = 300;
  Mutex mu;
  std::vector<std::string> arrived;
  peer_->Register(kOrderInterface, client_testing::kEchoProc,
                  [&](cluster::Call& call) {
                    pbrpc::ServicePingRequest message;
                    message.ParseFromString(call.message);
                    MutexLock lock(&mu);
                    arrived.push_back(message.token());
                    return cluster::Reply::Raw(call.message);
                  });
  RecordingCallback warm_up;
  RoundTrip(&warm_up, "connect");
  ASSERT_EQ(warm_up.outcome(), RecordingCallback::kFinished);

  class ThreadRecordingCallback : public RecordingCallback {
   public:
    void Finish(const pbrpc::RPCHeader& header, BufferView message,
                std::vector<BufferView> data, bool run_inline) override {
      thread_name_ = GetThreadName();
      RecordingCallback::Finish(header, std::move(message), std::move(data),
                                run_inline);
    }
    std::string thread_name_;
  };
  std::vector<ThreadRecordingCallback> callbacks(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Every tenth carries enough data to keep its write going a while.
    const std::string data(i % 10 == 0 ? 1 << 20 : 0, 'd');
    client_->SendRequest(EchoRequest(Target(), NextCallId(), std::to_string(i),
                                     &callbacks[i], 60000, data, 0,
                                     kOrderInterface));
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& callback : callbacks) {
      if (callback.completions() == 0) return false;
    }
    return true;
  }));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(callbacks[i].completions(), 1);
    EXPECT_EQ(callbacks[i].breaches(), 0);
    ASSERT_EQ(callbacks[i].outcome(), RecordingCallback::kFinished)
        << callbacks[i].error().error_message();
    EXPECT_EQ(TokenOf(callbacks[i].message()), std::to_string(i));
    EXPECT_EQ(callbacks[i].thread_name_, "V-rpc-wrk9");
  }
  MutexLock lock(&mu);
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(arrived[i], std::to_string(i));
  EXPECT_EQ(client_->open_connection_count(), 1u);
}

// A peer that accepts and then never reads: a large request written on the
// sender's thread stalls once the socket buffers fill. The periodic check
// must still time the connection out, which ends the stalled write, fails
// both requests once and sets the sender free.
TEST_F(ClientTest, PeerThatStopsReadingCannotHoldTheSenderPastTheTimeOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   {asio::ip::make_address("127.0.0.1"), 0});
  const TargetDescriptor target =
      LoopbackTarget(acceptor.local_endpoint().port());
  // Made ahead: framing this much takes a while under the sanitizers, and
  // the first request's time-out must find the write already stalled.
  RecordingCallback stalled;
  std::shared_ptr<ClientRequest> large =
      EchoRequest(target, NextCallId(), "stalled", &stalled,
                  /*timeout_ms=*/60000, std::string(16 << 20, 's'));
  RecordingCallback first;
  client_->SendRequest(
      EchoRequest(target, NextCallId(), "first", &first, /*timeout_ms=*/1000));
  asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  // The keep-alive request and the first request have arrived: the
  // connection is idle again, and the next request goes out directly.
  ASSERT_TRUE(WaitUntil([&] { return accepted.available() > 12; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    client_->SendRequest(large);
    sent = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    return first.completions() > 0 && stalled.completions() > 0 && sent.load();
  }));
  sender.join();
  for (const RecordingCallback* callback : {&first, &stalled}) {
    EXPECT_EQ(callback->completions(), 1);
    EXPECT_EQ(callback->breaches(), 0);
    EXPECT_EQ(callback->outcome(), RecordingCallback::kFailed);
    EXPECT_EQ(callback->error().error_type(), pbrpc::NETWORK_ERROR);
  }
  EXPECT_EQ(first.error().error_message(), "Request timed out");
}

TEST_F(ClientTest, StopFailsRequestsInFlightAndRefusesNewOnes) {
  peer_->SetFaults({.silent = true});
  RecordingCallback callback;
  client_->SendRequest(EchoRequest(Target(), NextCallId(), "x", &callback));
  ASSERT_TRUE(WaitUntil([&] { return peer_->stats().requests >= 1; }));
  client_->Stop();
  EXPECT_EQ(callback.completions(), 1);
  EXPECT_EQ(callback.error().error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(callback.error().error_message(), "Cancelled during shutdown");

  RecordingCallback refused;
  EXPECT_THROW(
      client_->SendRequest(EchoRequest(Target(), NextCallId(), "y", &refused)),
      ClientStoppedException);
  EXPECT_EQ(refused.completions(), 0);
  const std::string logged = test_support::LoggedBy([&] { client_->Stop(); });
  EXPECT_NE(logged.find("Tried to stop the RPC client although it was "
                        "already stopped."),
            std::string::npos);
  client_.reset();
}

TEST_F(ClientTest, InactiveConnectionClosesSilentlyAndIsReplaced) {
  client_->Stop();
  client_ = MakeClient(kConnectTimeoutS, /*linger_s=*/1);
  client_->Start();
  RecordingCallback first;
  RoundTrip(&first, "first");
  ASSERT_EQ(first.outcome(), RecordingCallback::kFinished);
  ASSERT_TRUE(WaitUntil([&] {
    return client_->open_connection_count() == 0 &&
           client_->closing_connection_count() == 0;
  }));
  RecordingCallback second;
  RoundTrip(&second, "second");
  EXPECT_EQ(second.outcome(), RecordingCallback::kFinished);
  EXPECT_EQ(peer_->stats().connections_accepted, 2);
}

// A listener whose accept queue is full: the kernel drops further SYNs and
// a connect hangs until the client gives up.
class FullListener {
 public:
  FullListener() {
    fd_.Reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(
        bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
        0);
    EXPECT_EQ(listen(fd_.get(), 0), 0);
    socklen_t length = sizeof(address);
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (auto& filler : fillers_) {
      filler.Reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      connect(filler.get(), reinterpret_cast<sockaddr*>(&address),
              sizeof(address));
    }
  }
  uint16_t port() const { return port_; }

 private:
  ScopedFd fd_;
  ScopedFd fillers_[3];
  uint16_t port_ = 0;
};

TEST_F(ClientTest, ConnectTimeoutFailsTheRequestsAndCountsOnce) {
  client_->Stop();
  client_ = MakeClient(/*connect_timeout_s=*/1, kLingerS);
  client_->Start();
  FullListener listener;
  const int64_t timed_out = GetConnectionMetrics().timed_out_connecting.Get();
  RecordingCallback first;
  RecordingCallback second;
  const TargetDescriptor target = LoopbackTarget(listener.port());
  client_->SendRequest(EchoRequest(target, NextCallId(), "a", &first));
  client_->SendRequest(EchoRequest(target, NextCallId(), "b", &second));
  ASSERT_TRUE(WaitUntil(
      [&] { return first.completions() > 0 && second.completions() > 0; }));
  const std::string expected =
      "connecting to '127.0.0.1:" + std::to_string(listener.port()) +
      "' timed out";
  EXPECT_EQ(first.error().error_message(), expected);
  EXPECT_EQ(second.error().error_message(), expected);
  // Another periodic check later, still counted once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(GetConnectionMetrics().timed_out_connecting.Get(), timed_out + 1);
  EXPECT_EQ(first.breaches() + second.breaches(), 0);
}

TEST_F(ClientTest, FailedConnectsBackOffDoublingFromTheAttemptStart) {
  peer_->Stop();
  auto fail_now = [&](const std::string& token) {
    RecordingCallback callback;
    RoundTrip(&callback, token);
    EXPECT_EQ(callback.outcome(), RecordingCallback::kFailed) << token;
    return callback.error().error_message();
  };
  const std::string waiting =
      "Connection to '127.0.0.1:" + std::to_string(peer_->tcp_port()) +
      "' failed. Waiting for reconnect";
  const auto first_attempt = std::chrono::steady_clock::now();
  EXPECT_NE(fail_now("refused").find("Could not connect to host"),
            std::string::npos);
  EXPECT_EQ(fail_now("too early"), waiting);
  // One second after the first attempt began, the next may go out.
  std::this_thread::sleep_until(first_attempt +
                                std::chrono::milliseconds(1100));
  const auto second_attempt = std::chrono::steady_clock::now();
  EXPECT_NE(fail_now("refused again").find("Could not connect to host"),
            std::string::npos);
  // Now the wait is two seconds.
  std::this_thread::sleep_until(second_attempt +
                                std::chrono::milliseconds(1200));
  EXPECT_EQ(fail_now("still too early"), waiting);
  peer_->Start();
  EXPECT_TRUE(SucceedsEventually());
}

TEST_F(ClientTest, ReconnectsAfterThePeerProcessRestarts) {
  cluster::ClusterProcess process({"--echo=7:1"});
  const TargetDescriptor target = LoopbackTarget(process.tcp_port());
  auto round_trip = [&](const std::string& token) {
    RecordingCallback callback;
    client_->SendRequest(EchoRequest(target, NextCallId(), token, &callback));
    EXPECT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
    EXPECT_EQ(callback.breaches(), 0);
    return callback.outcome() == RecordingCallback::kFinished;
  };
  ASSERT_TRUE(round_trip("before"));
  process.Restart();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool succeeded = false;
  while (!succeeded && std::chrono::steady_clock::now() < deadline) {
    succeeded = round_trip("after");
    if (!succeeded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(succeeded);
}

// The endpoint monitor tells connections of their endpoint's fate from its
// own threads and may hold a connection a moment after its client has
// gone. Notices that race the client's end must reach no freed loop
// (AddressSanitizer and ThreadSanitizer watch).
TEST(ClientConcurrentTest, MonitorNoticesRacingTheClientsEndReachNoFreedLoop) {
  ScopedGlobalBufferPool pool;
  cluster::RpcPeer peer{cluster::PeerOptions{}};
  peer.RegisterEcho(client_testing::kEchoInterface, client_testing::kEchoProc);
  peer.Start();
  auto bystander =
      std::make_shared<test_support::RecordingSubscriber>(uint16_t{1});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto monitor = std::make_shared<EndpointMonitor>();
    auto client =
        std::make_unique<Client>(kConnectTimeoutS, kCheckIntervalS, kLingerS,
                                 nullptr, "V-rpc-wrk9", monitor, nullptr);
    client->Start();
    RecordingCallback callback;
    client->SendRequest(EchoRequest(LoopbackTarget(peer.tcp_port()),
                                    NextCallId(), "subscribe", &callback));
    ASSERT_TRUE(WaitUntil([&] { return callback.completions() > 0; }));
    ASSERT_EQ(RecordingCallback::kFinished, callback.outcome());
    std::shared_ptr<MonitoredEndpoint> endpoint = monitor->GetAndSubscribe(
        "127.0.0.1", peer.tcp_port(), bystander.get(), bystander);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
      for (int64_t start_ms = 1; !done.load(); ++start_ms) {
        endpoint->SetAlive(false, 0);
        endpoint->SetAlive(true, start_ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    client->Stop();
    client.reset();
    done = true;
    flipper.join();
  }
}

// The client's timers on the fake clock: the periodic check and the
// connect time-out run once the clock reaches them, not after the real
// time that they stand for. The clock is installed before anything that
// reads it is made, and put back after all of it has gone.
class ClientClockTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 1000000;
  static constexpr std::chrono::seconds kRealTimePerStep{2};

  struct InstalledFakeClock {
    InstalledFakeClock() {
      // The global time keeps the offset between the wall clock and the
      // monotonic clock that it first saw: that of the real clock, as in
      // the library, not the fake one's (tests after this one use it).
      TimeSync::Get();
      FakeClock::Install();
      FakeClock::SetNowMillis(kStartMs);
    }
    ~InstalledFakeClock() { FakeClock::Shutdown(); }
  };

  void SetUp() override {
    peer_ = std::make_unique<cluster::RpcPeer>(cluster::PeerOptions{});
    peer_->RegisterEcho(client_testing::kEchoInterface,
                        client_testing::kEchoProc);
    peer_->Start();
  }

  void TearDown() override {
    if (client_ != nullptr) client_->Stop();
    client_.reset();
  }

  void StartClient(int64_t connect_timeout_s, int64_t check_interval_s) {
    client_ =
        std::make_unique<Client>(connect_timeout_s, check_interval_s, kLingerS,
                                 nullptr, "V-rpc-wrk8", monitor_, nullptr);
    client_->Start();
  }

  // Moves the clock on by `step_ms` up to `steps` times, giving each step
  // kRealTimePerStep, until `done` holds.
  static bool AdvanceUntil(int64_t step_ms, int steps,
                           const std::function<bool()>& done) {
    for (int step = 0; step < steps; ++step) {
      FakeClock::SetNowMillis(Clock::Get()->NowSteadyMillis() + step_ms);
      const auto end = std::chrono::steady_clock::now() + kRealTimePerStep;
      while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return done();
  }

  InstalledFakeClock clock_;
  ScopedGlobalBufferPool pool_;
  std::shared_ptr<EndpointMonitor> monitor_ =
      std::make_shared<EndpointMonitor>();
  std::unique_ptr<cluster::RpcPeer> peer_;
  // Outlives the client, which completes a request still open when it
  // stops.
  RecordingCallback callback_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientClockTest, PeriodicCheckTimesTheRequestOutWhenTheClockGetsThere) {
  peer_->SetFaults({.silent = true});
  StartClient(/*connect_timeout_s=*/60, /*check_interval_s=*/10);
  client_->SendRequest(EchoRequest(LoopbackTarget(peer_->tcp_port()),
                                   NextCallId(), "unanswered", &callback_,
                                   /*timeout_ms=*/2000));
  ASSERT_TRUE(WaitUntil([&] { return peer_->stats().requests > 0; }));
  // Past the request's time-out and the check, short of the keep-alive
  // time-out.
  ASSERT_TRUE(AdvanceUntil(11000, 1, [&] {
    return callback_.completions() > 0;
  })) << "the check waits for the real time";
  EXPECT_EQ(callback_.outcome(), RecordingCallback::kFailed);
  EXPECT_EQ(callback_.error().error_message(), "Request timed out");
  EXPECT_EQ(callback_.breaches(), 0);
}

TEST_F(ClientClockTest, ConnectTimeOutRunsWhenTheClockGetsThere) {
  StartClient(/*connect_timeout_s=*/10, /*check_interval_s=*/600);
  FullListener listener;
  client_->SendRequest(EchoRequest(LoopbackTarget(listener.port()),
                                   NextCallId(), "a", &callback_,
                                   /*timeout_ms=*/3600000));
  // The time-out is armed once the address is resolved, a moment after
  // the send; each step passes one that is armed by then.
  ASSERT_TRUE(AdvanceUntil(11000, 3, [&] {
    return callback_.completions() > 0;
  })) << "the connect waits for the real time";
  EXPECT_EQ(callback_.error().error_message(),
            "connecting to '127.0.0.1:" + std::to_string(listener.port()) +
                "' timed out");
  EXPECT_EQ(callback_.breaches(), 0);
}

TEST(CallIdHashTest, CallIdsOfOneResidueFillEverySlot) {
  // A socket client of four only ever sees call ids of one residue mod 4.
  for (uint32_t residue = 0; residue < 4; ++residue) {
    std::set<size_t> slots;
    for (uint32_t i = 0; i < 4096; ++i) {
      slots.insert(CallIdHash()(i * 4 + residue) % 256);
    }
    EXPECT_EQ(slots.size(), 256u) << residue;
  }
}

}  // namespace
}  // namespace varnelo::rpc
