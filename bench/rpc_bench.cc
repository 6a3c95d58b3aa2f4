// Copyright the libvarnelo authors.
//
// Round trips over loopback: a plain asio echo client and server as the
// baseline, beside the library's clients against the test cluster's RPC
// peer, with small requests (p50/p99 latency from one thread, requests per
// second from eight) and 1 MiB payloads (MiB/s from one and eight
// threads); and the framing and checksums of a 1 MiB request alone.
//
// Each client is one line of Clients(): a name and a factory of one
// connection per benchmark thread: the plain echo, RPC frames on a blocking
// socket (the test peer's own share), the multi-core client's transport
// driven directly, and the default multi-client and the
// multi-core client (feature "new_net_client") through their request
// interface, and the same echo as a call of the call layer through either
// client: channel, retry context, cached resolution of a direct target, the
// caller waiting on an RpcControl; once more with every call recorded for
// the "/rpc" page with redacted texts.
//
// The call layer's own figures: BM_CallLayerAdded (what a channel adds to
// either client's round trip, both measured in turn) and BM_CallLayerAlone
// (a channel over a client that answers at once), each the median of
// several runs:
//   rpc_bench --benchmark_filter=CallLayer
//
// The waiting threads poll before they sleep (rpc_client_busy_poll_us);
// the same lines without polling:
//   rpc_bench --benchmark_filter=VersusEcho/small
//   --set=rpc_client_busy_poll_us=0

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/crc32c.h"
#include "base/global_constant.h"
#include "benchmark/benchmark.h"
#include "foundation/SERVICEPING.pb.h"
#include "net/asio_service.h"
#include "net/buffer_pool.h"
#include "net/busy_poll.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "net/transport_asio_implementation.h"
#include "rpc/direct_only_target_resolver.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_status_page.h"
#include "rpc_peer.h"
#include "threads/semaphore.h"

namespace varnelo {
namespace {

constexpr int64_t kSmallPayload = 0;
constexpr int64_t kMebibyte = 1 << 20;
constexpr uint32_t kEchoInterface = 7;
constexpr uint32_t kEchoProc = 1;
// Untimed calls before the call-layer lines measure.
constexpr int kWarmUpCalls = 200;
// Runs of each call-layer line; their medians are the figures.
constexpr int kRepetitions = 5;

// The echo call's header and message, as the frames sent without a client
// carry them.
pbrpc::RPCHeader EchoRequestHeader() {
  pbrpc::RPCHeader header;
  header.set_call_id(1);
  header.set_message_type(pbrpc::RPC_REQUEST);
  header.mutable_request_header()->set_interface_id(kEchoInterface);
  header.mutable_request_header()->set_proc_id(kEchoProc);
  return header;
}

pbrpc::ServicePingRequest EchoMessage() {
  pbrpc::ServicePingRequest message;
  message.set_token("bench");
  return message;
}

// One connection of one benchmark thread: a blocking round trip carrying
// `payload` bytes each way.
class RoundTripClient {
 public:
  virtual ~RoundTripClient() = default;
  virtual void RoundTrip(int64_t payload) = 0;
};

// The process-wide fixtures, made on first use and kept to the end.
struct Fixtures {
  Fixtures() {
    peer = std::make_unique<cluster::RpcPeer>([] {
      cluster::PeerOptions options;
      options.udp = false;
      options.io_threads = 8;
      return options;
    }());
    peer->RegisterEcho(kEchoInterface, kEchoProc);
    peer->Start();
    StartEchoServer();
  }

  // The baseline server: each message is an 8-byte length and that many
  // bytes, echoed back unchanged.
  void StartEchoServer() {
    echo_acceptor = std::make_unique<asio::ip::tcp::acceptor>(
        echo_io,
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    echo_port = echo_acceptor->local_endpoint().port();
    std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(echo_io);
        std::error_code ec;
        echo_acceptor->accept(*socket, ec);
        if (ec) return;
        socket->set_option(asio::ip::tcp::no_delay(true));
        std::thread([socket] {
          std::vector<char> buffer;
          for (;;) {
            uint64_t length = 0;
            std::error_code error;
            asio::read(*socket, asio::buffer(&length, sizeof(length)), error);
            if (error) return;
            buffer.resize(length + sizeof(length));
            std::memcpy(buffer.data(), &length, sizeof(length));
            asio::read(*socket,
                       asio::buffer(buffer.data() + sizeof(length), length),
                       error);
            if (error) return;
            asio::write(*socket, asio::buffer(buffer), error);
            if (error) return;
          }
        }).detach();
      }
    }).detach();
  }

  ScopedGlobalBufferPool pool;
  std::unique_ptr<cluster::RpcPeer> peer;
  std::shared_ptr<rpc::AsioService> service =
      std::make_shared<rpc::AsioService>(nullptr);
  asio::io_context echo_io;
  std::unique_ptr<asio::ip::tcp::acceptor> echo_acceptor;
  uint16_t echo_port = 0;
};

Fixtures& GetFixtures() {
  static Fixtures* fixtures = new Fixtures();
  return *fixtures;
}

class PlainEchoClient : public RoundTripClient {
 public:
  PlainEchoClient() : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            GetFixtures().echo_port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  void RoundTrip(int64_t payload) override {
    // A small request is the size of a small RPC frame.
    const uint64_t length = payload == kSmallPayload ? 48 : payload;
    out_.resize(sizeof(length) + length, 'p');
    std::memcpy(out_.data(), &length, sizeof(length));
    asio::write(socket_, asio::buffer(out_));
    in_.resize(out_.size());
    asio::read(socket_, asio::buffer(in_));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::vector<char> out_, in_;
};

// RPC frames written and read on a blocking socket, without any of the
// library's asynchronous machinery: what the test peer alone costs beside
// the plain echo.
class BlockingFrameClient : public RoundTripClient {
 public:
  BlockingFrameClient() : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            GetFixtures().peer->tcp_port()));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  void RoundTrip(int64_t payload) override {
    if (frame_.empty() || payload != payload_) {
      const pbrpc::ServicePingRequest message = EchoMessage();
      const pbrpc::RPCHeader header = EchoRequestHeader();
      SerializeRpcMessageToBuffer(header, message,
                                  static_cast<uint32_t>(payload), &frame_);
      data_.assign(payload, 'd');
      payload_ = payload;
    }
    const std::array<asio::const_buffer, 2> out = {
        asio::buffer(frame_.memory(), frame_.size()), asio::buffer(data_)};
    asio::write(socket_, out);
    char marker_bytes[RecordMarker::kSize];
    asio::read(socket_, asio::buffer(marker_bytes));
    const RecordMarker marker(marker_bytes);
    in_.resize(marker.frame_length());
    asio::read(socket_, asio::buffer(in_));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  BufferView frame_;
  int64_t payload_ = -1;
  std::string data_;
  std::vector<char> in_;
};

// The multi-core client's transport, driven directly.
class TransportClient : public RoundTripClient {
 public:
  TransportClient()
      : target_("127.0.0.1", GetFixtures().peer->tcp_port(), "peer", false,
                false),
        transport_(GetFixtures().service, target_, 10) {
    transport_.SetReceiveHandler(
        [this](rpc::TransportInterface::TransportError error,
               const std::string&, const BufferView& header,
               const BufferView& message, const BufferView& data, long, int,
               TraceLog*) {
          pbrpc::RPCHeader parsed;
          std::string text;
          const bool ok =
              error == rpc::TransportInterface::SUCCESS &&
              ParseRpcResponse(header, message, "peer", &parsed, &text) == 0;
          received_bytes_.store(data.size(), std::memory_order_relaxed);
          answered_.store(ok ? static_cast<int64_t>(parsed.call_id()) : -1,
                          std::memory_order_release);
          // A semaphore polled first, as the request lines and the call
          // layer's control wait: what the line shows is the transport's,
          // not a condition variable's wake-up.
          done_.Post();
        });
    std::mutex mu;
    std::condition_variable cond;
    bool connected = false;
    transport_.AsyncConnect(
        [&](rpc::TransportInterface::TransportError, const std::string&) {
          std::lock_guard<std::mutex> lock(mu);
          connected = true;
          cond.notify_all();
        },
        [] {}, 0);
    std::unique_lock<std::mutex> lock(mu);
    cond.wait(lock, [&] { return connected; });
  }

  void RoundTrip(int64_t payload) override {
    const uint32_t call_id = ++call_id_;
    pbrpc::ServicePingRequest message;
    message.set_token("bench");
    std::vector<BufferView> buffers(1);
    SerializeRpcMessageToBuffer(
        [&] {
          pbrpc::RPCHeader header;
          header.set_call_id(call_id);
          header.set_message_type(pbrpc::RPC_REQUEST);
          header.mutable_request_header()->set_interface_id(kEchoInterface);
          header.mutable_request_header()->set_proc_id(kEchoProc);
          return header;
        }(),
        message, static_cast<uint32_t>(payload), &buffers[0]);
    if (payload > 0) {
      if (data_.size() != payload) {
        data_ = GetBufferPool()->AllocateView(payload);
        data_.FillRange(Range(0, payload), 'd');
      }
      buffers.push_back(data_);
    }
    auto request = std::make_shared<rpc::ClientRequest>(
        target_, call_id, 0, false, std::move(buffers), 30000, nullptr);
    transport_.AsyncSendRequest({call_id}, {request},
                                [](const std::vector<unsigned int>&,
                                   rpc::TransportInterface::TransportError,
                                   const std::string&, long) {});
    for (;;) {
      if (!rpc::BusyPoll([this] { return done_.TryWait(); })) done_.Wait();
      const int64_t answered = answered_.load(std::memory_order_acquire);
      if (answered == call_id || answered == -1) return;
    }
  }

 private:
  const rpc::TargetDescriptor target_;
  // Before the transport: its destructor waits for a receive handler that
  // may still be using them.
  Semaphore done_{0};
  std::atomic<int64_t> answered_{0};
  std::atomic<int64_t> received_bytes_{0};
  rpc::TransportAsioImplementation transport_;
  BufferView data_;
  uint32_t call_id_ = 0;
};

// Requests through one of the library's clients, shared by every
// benchmark thread as the call layer shares it; each thread waits for its
// own request's callback.
class RpcClientRoundTrip : public RoundTripClient,
                           public rpc::ClientRequestCallback {
 public:
  explicit RpcClientRoundTrip(rpc::RpcClient* client)
      : client_(client),
        target_("127.0.0.1", GetFixtures().peer->tcp_port(), "peer", false,
                false) {}
  ~RpcClientRoundTrip() override {
    while (notifying_.load(std::memory_order_acquire) != 0) {
      std::this_thread::yield();
    }
  }

  void RoundTrip(int64_t payload) override {
    // Unique over all threads: the multi-client spreads by call id.
    static std::atomic<uint32_t> next_call_id{1};
    const uint32_t call_id = next_call_id.fetch_add(1);
    pbrpc::ServicePingRequest message;
    message.set_token("bench");
    pbrpc::RPCHeader header;
    header.set_call_id(call_id);
    header.set_message_type(pbrpc::RPC_REQUEST);
    header.mutable_request_header()->set_interface_id(kEchoInterface);
    header.mutable_request_header()->set_proc_id(kEchoProc);
    header.mutable_request_header()->set_rpc_target(target_.target());
    std::vector<BufferView> buffers(1);
    SerializeRpcMessageToBuffer(header, message, static_cast<uint32_t>(payload),
                                &buffers[0]);
    if (payload > 0) {
      if (data_.size() != payload) {
        data_ = GetBufferPool()->AllocateView(payload);
        data_.FillRange(Range(0, payload), 'd');
      }
      buffers.push_back(data_);
    }
    client_->SendRequest(std::make_shared<rpc::ClientRequest>(
        target_, call_id, 0, false, std::move(buffers), 30000, this));
    // Polling first, as the call layer's control waits.
    if (!rpc::BusyPoll([this] { return done_.TryWait(); })) done_.Wait();
  }

  void Finish(const pbrpc::RPCHeader&, BufferView, std::vector<BufferView>,
              bool) override {
    Done();
  }
  void OnInterimResponse(const pbrpc::RPCHeader&, BufferView,
                         std::vector<BufferView>, bool) override {}
  void OnFailure(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override {
    Done();
  }

 private:
  void Done() {
    // A semaphore, as the call layer's control waits: a waiter woken from a
    // condition variable takes its mutex back marked as contended, and
    // letting go of it costs a system call per round trip that is the
    // waiter's, not the client's. The destructor waits for a post still
    // under way.
    notifying_.fetch_add(1, std::memory_order_relaxed);
    done_.Post();
    notifying_.fetch_sub(1, std::memory_order_release);
  }

  rpc::RpcClient* const client_;
  const rpc::TargetDescriptor target_;
  BufferView data_;
  Semaphore done_{0};
  // Done calls between their post and its end.
  std::atomic<int> notifying_{0};
};

// One started client of each kind for the whole run.
rpc::RpcClient* DefaultClient() {
  static rpc::RpcClient* client = [] {
    GetFixtures();
    auto* made = new rpc::MultiClient(10, 1, 600, nullptr);
    made->Start();
    return made;
  }();
  return client;
}

rpc::RpcClient* MultiCoreClient() {
  static rpc::RpcClient* client = [] {
    GetFixtures();
    auto* made = new rpc::MultiCoreClient(10, 1, 600, nullptr, "asio");
    made->Start();
    return made;
  }();
  return client;
}

// The echo as a call of the call layer, as a stub would make it, through
// `client` (not owned: the clients above live to the end).
class ChannelClient : public RoundTripClient {
 public:
  // `verbosity` of the "/rpc" call records while this client exists.
  ChannelClient(rpc::RpcClient* client, int32_t verbosity)
      : channel_(
            std::shared_ptr<rpc::RpcClient>(client, [](rpc::RpcClient*) {}),
            {"direct:127.0.0.1:" +
             std::to_string(GetFixtures().peer->tcp_port())},
            Resolver(),
            [] {
              RPCOptions options;
              options.max_attempts = 0;
              options.retry_delay_s = 1;
              options.request_timeout_s = 30;
              return options;
            }()),
        previous_verbosity_(RpcStatusPage::Get()->SetVerbosity(verbosity)) {
    request_.set_token("bench");
  }
  ~ChannelClient() override {
    RpcStatusPage::Get()->SetVerbosity(previous_verbosity_);
  }

  void RoundTrip(int64_t payload) override {
    std::vector<BufferView> data;
    if (payload > 0) {
      if (data_.size() != payload) {
        data_ = GetBufferPool()->AllocateView(payload);
        data_.FillRange(Range(0, payload), 'd');
      }
      data.push_back(data_);
    }
    RpcControl control;
    control.SetResponseMessage(&response_);
    channel_.SendRequest("echo", kEchoInterface, kEchoProc, &request_,
                         std::move(data), &control, 0);
    control.Wait();
  }

 private:
  static TargetResolverInterface* Resolver() {
    static DirectOnlyTargetResolver* resolver = new DirectOnlyTargetResolver();
    return resolver;
  }

  rpc::RpcChannel channel_;
  const int32_t previous_verbosity_;
  pbrpc::ServicePingRequest request_;
  pbrpc::ServicePingRequest response_;
  BufferView data_;
};

// A client that answers every request at once on the sending thread, as
// if the round trip took no time: what is left of a call through a
// channel over it is the call layer's own work, without wake-ups or a
// peer, and so a figure that machine load hardly moves.
class InlineAnswerClient : public rpc::RpcClient {
 public:
  InlineAnswerClient() {
    // The message part as the network client hands it: the checksum
    // record (already checked there), then the message.
    const std::string message = EchoMessage().SerializeAsString();
    answer_ = GetBufferPool()->AllocateView(
        kChecksumRecordSize + static_cast<int64_t>(message.size()));
    std::memset(answer_.memory(), 0, kChecksumRecordSize);
    std::memcpy(answer_.memory() + kChecksumRecordSize, message.data(),
                message.size());
    header_.set_message_type(pbrpc::RPC_RESPONSE_SUCCESS);
  }

  void SendRequest(
      const std::shared_ptr<rpc::ClientRequest>& request) override {
    header_.set_call_id(request->call_id());
    request->callback()->Finish(header_, answer_, {}, /*run_inline=*/true);
  }
  std::shared_ptr<rpc::TargetConnectionPool> GetTargetConnectionPool(
      const rpc::TargetDescriptor&) override {
    return nullptr;
  }
  void SetRpcChannelFactory(RpcChannelFactory*) override {}
  std::shared_ptr<rpc::EndpointMonitor> GetEndpointMonitor() override {
    return nullptr;
  }
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  void Start() override {}
  void Stop() override {}

 private:
  BufferView answer_;
  pbrpc::RPCHeader header_;
};

rpc::RpcClient* InlineClient() {
  static rpc::RpcClient* client = [] {
    GetFixtures();
    return new InlineAnswerClient();
  }();
  return client;
}

struct ClientLine {
  const char* name;
  std::function<std::unique_ptr<RoundTripClient>()> make;
};

const std::vector<ClientLine>& Clients() {
  static const std::vector<ClientLine> clients = {
      {"plain_asio_echo", [] { return std::make_unique<PlainEchoClient>(); }},
      {"blocking_frames",
       [] { return std::make_unique<BlockingFrameClient>(); }},
      {"transport_asio", [] { return std::make_unique<TransportClient>(); }},
      {"multi_client",
       [] { return std::make_unique<RpcClientRoundTrip>(DefaultClient()); }},
      {"multi_core_client",
       [] { return std::make_unique<RpcClientRoundTrip>(MultiCoreClient()); }},
      {"channel_multi_client",
       [] { return std::make_unique<ChannelClient>(DefaultClient(), 1); }},
      {"channel_multi_client_recorded",
       [] {
         return std::make_unique<ChannelClient>(
             DefaultClient(), RpcStatusPage::kVerbosityEverything);
       }},
      {"channel_multi_core_client",
       [] { return std::make_unique<ChannelClient>(MultiCoreClient(), 1); }},
  };
  return clients;
}

// The call layer alone, over the client that answers at once; latency
// only (its time is all on the caller's thread).
const std::vector<ClientLine>& CallLayerAloneLines() {
  static const std::vector<ClientLine> lines = {
      {"inline_answers",
       [] { return std::make_unique<ChannelClient>(InlineClient(), 1); }},
      {"inline_answers_recorded",
       [] {
         return std::make_unique<ChannelClient>(
             InlineClient(), RpcStatusPage::kVerbosityEverything);
       }},
  };
  return lines;
}

// Small requests from one thread: latency percentiles.
void BM_SmallLatency(benchmark::State& state, const ClientLine* line) {
  auto client = line->make();
  std::vector<int64_t> nanos;
  nanos.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    client->RoundTrip(kSmallPayload);
    nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
  }
  std::sort(nanos.begin(), nanos.end());
  if (!nanos.empty()) {
    state.counters["p50_us"] = nanos[nanos.size() / 2] / 1000.0;
    state.counters["p99_us"] = nanos[nanos.size() * 99 / 100] / 1000.0;
  }
}

// What the call layer adds to a small call: the bare client's round trip
// and the same echo as a call through a channel over that client, taken
// alternately from one thread so that both see the same machine load, each
// with its own latency samples. The counters are the two medians and their
// difference; the line runs kRepetitions times and reports the median of
// each counter over the runs ("added_p50_us" is the figure to read).
void BM_CallLayerAdded(benchmark::State& state, rpc::RpcClient* (*client)(),
                       int32_t verbosity) {
  RpcClientRoundTrip bare(client());
  ChannelClient channel(client(), verbosity);
  std::vector<int64_t> bare_nanos;
  std::vector<int64_t> channel_nanos;
  bare_nanos.reserve(1 << 16);
  channel_nanos.reserve(1 << 16);
  auto timed = [](RoundTripClient* round_trip, std::vector<int64_t>* nanos) {
    const auto start = std::chrono::steady_clock::now();
    round_trip->RoundTrip(kSmallPayload);
    nanos->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
  };
  // Connections, pools and caches are made by the first calls, not
  // measured ones.
  for (int i = 0; i < kWarmUpCalls; ++i) {
    bare.RoundTrip(kSmallPayload);
    channel.RoundTrip(kSmallPayload);
  }
  bool channel_first = false;
  for (auto _ : state) {
    // Alternating which goes first keeps a warm cache or a just-woken
    // thread from favouring one side.
    channel_first = !channel_first;
    if (channel_first) timed(&channel, &channel_nanos);
    timed(&bare, &bare_nanos);
    if (!channel_first) timed(&channel, &channel_nanos);
  }
  if (bare_nanos.empty()) return;
  auto median_us = [](std::vector<int64_t>* nanos) {
    std::nth_element(nanos->begin(), nanos->begin() + nanos->size() / 2,
                     nanos->end());
    return (*nanos)[nanos->size() / 2] / 1000.0;
  };
  const double bare_p50 = median_us(&bare_nanos);
  const double channel_p50 = median_us(&channel_nanos);
  state.counters["bare_p50_us"] = bare_p50;
  state.counters["channel_p50_us"] = channel_p50;
  state.counters["added_p50_us"] = channel_p50 - bare_p50;
}

// What this process has used so far: the times any of its threads blocked
// (voluntary context switches; each is a wake-up later, and unlike a
// latency the count per round trip hardly moves with the machine's load)
// and the CPU time of all its threads, user and system.
struct ProcessUsage {
  int64_t sleeps = 0;
  int64_t cpu_ns = 0;

  static ProcessUsage Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    ProcessUsage now;
    now.sleeps = usage.ru_nvcsw;
    now.cpu_ns =
        (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000000 +
        (int64_t{usage.ru_utime.tv_usec} + usage.ru_stime.tv_usec) * 1000;
    return now;
  }
  ProcessUsage& operator+=(const ProcessUsage& other) {
    sleeps += other.sleeps;
    cpu_ns += other.cpu_ns;
    return *this;
  }
  ProcessUsage operator-(const ProcessUsage& other) const {
    return {sleeps - other.sleeps, cpu_ns - other.cpu_ns};
  }
};

// A client against the plain echo, round trips of `payload` bytes taken
// alternately from one thread so that both meet the same machine load (a
// shared builder's load moves either alone by more than the targets'
// margins). The counters are both medians and the client's share:
// "times_echo_p50" for small requests (target: at most 2), "percent_of_echo"
// for 1 MiB, the echo's median time over the client's (target: at least
// 70). With repetitions, read the benchmark's own median over the runs.
// "echo_sleeps" and "client_sleeps" are the blocking waits of all threads
// (peers and servers included) per round trip of either side: the
// wake-ups that a round trip costs; "echo_cpu_us" and "client_cpu_us" the
// CPU time of all threads per round trip (getrusage counts in ticks of
// the scheduler, so only the mean over many round trips means anything). The
// targets are the clients' (the request lines and the channel lines); the
// blocking frames and the bare transport show what the peer, and the multi-core
// client's transport under its connection handles, take alone.
void BM_VersusEcho(benchmark::State& state, const ClientLine* line,
                   int64_t payload) {
  std::unique_ptr<RoundTripClient> echo = std::make_unique<PlainEchoClient>();
  std::unique_ptr<RoundTripClient> client = line->make();
  std::vector<int64_t> echo_nanos;
  std::vector<int64_t> client_nanos;
  echo_nanos.reserve(1 << 16);
  client_nanos.reserve(1 << 16);
  ProcessUsage echo_usage;
  ProcessUsage client_usage;
  auto timed = [payload](RoundTripClient* round_trip,
                         std::vector<int64_t>* nanos, ProcessUsage* usage) {
    const ProcessUsage before = ProcessUsage::Now();
    const auto start = std::chrono::steady_clock::now();
    round_trip->RoundTrip(payload);
    nanos->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
    *usage += ProcessUsage::Now() - before;
  };
  bool client_first = false;
  for (auto _ : state) {
    client_first = !client_first;
    if (client_first) timed(client.get(), &client_nanos, &client_usage);
    timed(echo.get(), &echo_nanos, &echo_usage);
    if (!client_first) timed(client.get(), &client_nanos, &client_usage);
  }
  if (echo_nanos.empty()) return;
  const double echo_count = static_cast<double>(echo_nanos.size());
  const double client_count = static_cast<double>(client_nanos.size());
  state.counters["echo_sleeps"] =
      static_cast<double>(echo_usage.sleeps) / echo_count;
  state.counters["client_sleeps"] =
      static_cast<double>(client_usage.sleeps) / client_count;
  state.counters["echo_cpu_us"] =
      static_cast<double>(echo_usage.cpu_ns) / 1000.0 / echo_count;
  state.counters["client_cpu_us"] =
      static_cast<double>(client_usage.cpu_ns) / 1000.0 / client_count;
  auto median_us = [](std::vector<int64_t>* nanos) {
    std::nth_element(nanos->begin(), nanos->begin() + nanos->size() / 2,
                     nanos->end());
    return (*nanos)[nanos->size() / 2] / 1000.0;
  };
  const double echo_p50 = median_us(&echo_nanos);
  const double client_p50 = median_us(&client_nanos);
  state.counters["echo_p50_us"] = echo_p50;
  state.counters["client_p50_us"] = client_p50;
  if (payload == kSmallPayload) {
    state.counters["times_echo_p50"] = client_p50 / echo_p50;
  } else {
    state.counters["percent_of_echo"] = 100.0 * echo_p50 / client_p50;
  }
}

// Round trips of `payload` bytes each way from every benchmark thread, one
// connection per thread.
void BM_Throughput(benchmark::State& state, const ClientLine* line,
                   int64_t payload) {
  auto client = line->make();
  for (auto _ : state) client->RoundTrip(payload);
  state.SetItemsProcessed(state.iterations());
  if (payload > 0) state.SetBytesProcessed(state.iterations() * payload);
}

// What the client does to a 1 MiB request and its response besides moving
// them: frame and checksum the request's header and message, checksum the
// data as the data path does, check the response's checksums.
void BM_FrameAndChecksumMebibyteRequest(benchmark::State& state) {
  GetFixtures();
  BufferView data = GetBufferPool()->AllocateView(kMebibyte);
  data.FillRange(Range(0, kMebibyte), 'd');
  const pbrpc::ServicePingRequest message = EchoMessage();
  const pbrpc::RPCHeader header = EchoRequestHeader();
  for (auto _ : state) {
    BufferView frame;
    SerializeRpcMessageToBuffer(header, message, kMebibyte, &frame);
    benchmark::DoNotOptimize(Crc32c(data.memory(), kMebibyte));
    const RecordMarker marker(frame.memory());
    pbrpc::RPCHeader parsed;
    std::string error;
    benchmark::DoNotOptimize(ParseRpcResponse(
        frame.CreateView(Range(RecordMarker::kSize, marker.header_len())),
        frame.CreateView(Range(RecordMarker::kSize + marker.header_len(),
                               marker.message_length())),
        "peer", &parsed, &error));
  }
  state.SetBytesProcessed(state.iterations() * kMebibyte);
}
BENCHMARK(BM_FrameAndChecksumMebibyteRequest);

const bool kRegistered = [] {
  for (const ClientLine& line : CallLayerAloneLines()) {
    benchmark::RegisterBenchmark(
        ("BM_CallLayerAlone/" + std::string(line.name)).c_str(),
        BM_SmallLatency, &line)
        ->UseRealTime()
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
  struct AddedLine {
    const char* name;
    rpc::RpcClient* (*client)();
    int32_t verbosity;
  };
  for (const AddedLine& line : {
           AddedLine{"multi_core_client", &MultiCoreClient, 1},
           AddedLine{"multi_client", &DefaultClient, 1},
           AddedLine{"multi_core_client_recorded", &MultiCoreClient,
                     RpcStatusPage::kVerbosityEverything},
           AddedLine{"multi_client_recorded", &DefaultClient,
                     RpcStatusPage::kVerbosityEverything},
       }) {
    benchmark::RegisterBenchmark(
        ("BM_CallLayerAdded/" + std::string(line.name)).c_str(),
        BM_CallLayerAdded, line.client, line.verbosity)
        ->UseRealTime()
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
  for (const ClientLine& line : Clients()) {
    const std::string name = line.name;
    if (name != "plain_asio_echo") {
      benchmark::RegisterBenchmark(("BM_VersusEcho/small/" + name).c_str(),
                                   BM_VersusEcho, &line, kSmallPayload)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("BM_VersusEcho/mebibyte/" + name).c_str(),
                                   BM_VersusEcho, &line, kMebibyte)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("BM_SmallLatency/" + name).c_str(),
                                 BM_SmallLatency, &line)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_SmallRequests/" + name).c_str(),
                                 BM_Throughput, &line, kSmallPayload)
        ->Threads(8)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Mebibyte/" + name).c_str(), BM_Throughput,
                                 &line, kMebibyte)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace varnelo

// Besides the benchmark library's flags, "--set=NAME=VALUE" sets the
// library's tunable NAME for the run (for instance
// --set=rpc_client_busy_poll_us=0 to see the clients without polling).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  constexpr std::string_view kSet = "--set=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kSet.size()) != kSet) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string_view setting = arg.substr(kSet.size());
    const size_t equals = setting.find('=');
    if (equals == std::string_view::npos ||
        !varnelo::SetGlobalConstantFromString(
            std::string(setting.substr(0, equals)),
            std::string(setting.substr(equals + 1)))) {
      fprintf(stderr, "%s: no tunable takes %s\n", argv[0], argv[i]);
      return 1;
    }
    benchmark::AddCustomContext(std::string(setting.substr(0, equals)),
                                std::string(setting.substr(equals + 1)));
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
