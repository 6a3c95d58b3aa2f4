// Copyright the libvarnelo authors.

#include "net/ping_service_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "metrics/histogram_metric.h"
#include "metrics/metric.h"
#include "metrics/scalar_metrics.h"
#include "net/asio_service.h"
#include "net/buffer_view.h"
#include "net/client_request_data.h"
#include "net/record_marker.h"
#include "foundation/SERVICEPING.pb.h"
#include "pbrpc/RPC.pb.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo::rpc {

namespace {

constexpr int64_t kMaxPingAgeSeconds =
    PingServiceClient::kMaxPingAgeNanos / 1000000000;
// How long the destructor waits for the I/O context to finish the socket's
// work; past it the context is taken not to run any more.
constexpr int64_t kShutdownWaitMs = 10000;
// Answers whose token is logged are cut to this many bytes.
constexpr size_t kLoggedTokenBytes = 200;

struct PingGlobals {
  CounterMetric pings_sent{"/udp_client/pings_sent", "Number of pings sent.",
                           NoteFilters{}};
  CounterMetric ping_send_errors{
      "/udp_client/ping_send_errors", "Number of pings that had send errors.",
      NoteFilters{new MetricUpperLimit(kLogWarning, 0)}};
  CounterMetric ping_responses_received{"/udp_client/ping_responses_received",
                                        "Number of ping responses received.",
                                        NoteFilters{}};
  LatencyHistogramMetric ping_rtt{
      "/rpc_client/ping_rtt", "Round-Trip-Time for UDP ping requests sent",
      DefaultLatencyBucketsNs(),
      NoteFilters{new MetricUpperLimit(kLogInfo, 500000000),
                  new MetricUpperLimit(kLogWarning, 1000000000),
                  new MetricUpperLimit(kLogError, 10000000000)}};
  CounterMetric ping_too_late{
      "/rpc_client/ping_too_late",
      "Ping response was too late, older than " +
          std::to_string(kMaxPingAgeSeconds) + "s, and was dropped",
      NoteFilters{new MetricUpperLimit(kLogWarning, 0)}};
  GlobalConstant<float> simulate_ping_drop{
      "net.simulate.rpc_ping_drop", 0.0f,
      "Simulate dropping pings during send. This is the drop rate, should be "
      "between 0 and 1."};
};

PingGlobals& Globals() {
  static NoDestructor<PingGlobals> globals;
  return *globals;
}

// Registered while the library loads, so that metrics and tunable are
// listed before the first ping.
[[maybe_unused]] const bool kGlobalsRegisteredAtLoad = (Globals(), true);

int ShardCount(int per_cpu, int limit) {
  const int cpus = std::max(1, GetNumberOfUsableCpus());
  return std::min(limit, per_cpu * cpus);
}

}  // namespace

PingServiceClient::PingServiceClient()
    : send_buffer_(new char[kPingBufferSize]),
      receive_buffer_(new char[kPingBufferSize]),
      send_queue_(ShardCount(10, std::numeric_limits<int>::max())),
      ping_requests_(ShardCount(20, 1024)) {}

PingServiceClient::PingServiceClient(std::shared_ptr<AsioService> asio_service)
    : PingServiceClient() {
  asio_service_ = std::move(asio_service);
  if (asio_service_ == nullptr) return;
  // One strand carries every operation on the socket, so that sends
  // started from callers' threads never meet the receive loop or the
  // close inside the socket object.
  auto strand = asio::make_strand(asio_service_->io_context());
  try {
    socket_ = std::make_unique<asio::ip::udp::socket>(
        strand, asio::ip::udp::endpoint(asio::ip::udp::v6(), 0));
  } catch (const std::system_error& error) {
    if (error.code().value() != EAFNOSUPPORT) throw;
    VN_LOG(kLogWarning) << "IPv6 disabled on this host. Using IPv4 fallback.";
    socket_ = std::make_unique<asio::ip::udp::socket>(
        strand, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  }
  receive_references_.Increase();
  asio::post(socket_->get_executor(), [this] { StartReceive(); });
}

PingServiceClient::~PingServiceClient() {
  if (socket_ != nullptr) {
    // Closed on the socket's strand; the pending receive completes with
    // operation_aborted and ends the loop, sends still queued fail fast.
    bool context_runs = RunOnStrandAndWait([this] {
      std::error_code ignored;
      socket_->cancel(ignored);
      socket_->close(ignored);
    });
    if (context_runs) {
      context_runs = receive_references_.WaitForNoReferencesForMilliseconds(
          kShutdownWaitMs);
    }
    // Every completion runs on the strand: once the flag is down and a
    // task queued behind them has run, none is left that touches *this.
    const int64_t deadline = Clock::Get()->NowSteadyMillis() + kShutdownWaitMs;
    while (context_runs) {
      while (send_in_progress_.load() &&
             Clock::Get()->NowSteadyMillis() <= deadline) {
        SleepForMicroseconds(1);
      }
      context_runs = !send_in_progress_.load() && RunOnStrandAndWait([] {});
      if (context_runs && !send_in_progress_.load()) break;
    }
    if (!context_runs) {
      // Nothing runs the socket's handlers any more; they are destroyed
      // with the context, never run.
      VN_LOG(kLogError) << "Ping client shut down while its I/O context did "
                           "not run; pending socket operations abandoned";
      if (receive_references_.HasReferences()) receive_references_.Decrease();
    }
  }
  ping_requests_.Clear();
}

bool PingServiceClient::RunOnStrandAndWait(std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::post(socket_->get_executor(), [task = std::move(task), done] {
    task();
    done->set_value();
  });
  return finished.wait_for(std::chrono::milliseconds(kShutdownWaitMs)) ==
         std::future_status::ready;
}

uint16_t PingServiceClient::local_port() const {
  if (socket_ == nullptr) return 0;
  std::error_code error;
  const asio::ip::udp::endpoint local = socket_->local_endpoint(error);
  return error ? 0 : local.port();
}

void PingServiceClient::SetPingRequest(PingRequest* request, Callback cb) {
  request->sent_time_ms_ = Clock::Get()->NowRealtimeMillis();
  request->callback_ = std::move(cb);
}

bool PingServiceClient::IsOlderThan(const PingRequest& request,
                                    int64_t cutoff_ms) {
  return request.sent_time_ms_ < cutoff_ms;
}

void PingServiceClient::SendPing(const std::string& host, uint16_t port,
                                 Callback cb) {
  VN_CHECK(cb) << "cb";
  VN_CHECK(socket_ != nullptr) << "ping client without a socket";
  const std::string token = host + "-" + std::to_string(port) + ";" +
                            std::to_string(Clock::Get()->SteadyNanos());
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (error) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "not a numeric address: " + EscapeForMessage(host));
  }
  const asio::ip::udp::endpoint destination(address, port);
  ping_requests_.CreateAndOrUpdate(token, [&cb](PingRequest* request, bool) {
    SetPingRequest(request, cb);
  });
  send_queue_.Push({destination, token});
  queued_.fetch_add(1);
  SendNextPing();
}

void PingServiceClient::SendNextPing() {
  bool idle = false;
  if (send_in_progress_.compare_exchange_strong(idle, true)) {
    SendNextPingHoldingFlag();
  }
}

void PingServiceClient::SendNextPingHoldingFlag() {
  for (;;) {
    std::pair<asio::ip::udp::endpoint, std::string> next;
    if (send_queue_.TryPop(&next)) {
      queued_.fetch_sub(1);
      const int32_t size = SerializePing(next.second);
      Globals().pings_sent.Increment();
      asio::post(socket_->get_executor(), [this, destination = next.first,
                                           size] {
        socket_->async_send_to(
            asio::buffer(send_buffer_.get(), size), destination,
            [this, destination](const std::error_code& error, size_t bytes) {
              HandleSendCompletion(destination, error, bytes);
            });
      });
      return;
    }
    send_in_progress_.store(false);
    // A ping pushed after the pop above but before the flag went down
    // found the flag up and left its sending to this thread.
    if (queued_.load() <= 0) return;
    bool idle = false;
    if (!send_in_progress_.compare_exchange_strong(idle, true)) return;
  }
}

int32_t PingServiceClient::SerializePing(const std::string& token) {
  pbrpc::ServicePingRequest request;
  request.set_token(token);
  request.set_local_timestamp_ms(0);
  const uint32_t call_id = static_cast<uint32_t>(++call_counter_);
  ClientRequestData client_request(kPingInterfaceId, kPingProcId, call_id, 0,
                                   nullptr, &request, {}, 0, false, 0);
  VN_CHECK(client_request.SerializeToInternalBuffer())
      << "client_request.SerializeToInternalBuffer()";
  const std::vector<BufferView> buffers_to_send =
      client_request.GetSendBuffers();
  VN_CHECK(buffers_to_send.size() == 1) << "buffers_to_send.size() == 1";
  VN_CHECK(buffers_to_send[0].size() < kPingBufferSize)
      << "buffers_to_send[0].size() < kPingBufferSize";
  std::memcpy(send_buffer_.get(), buffers_to_send[0].memory(),
              buffers_to_send[0].size());
  return static_cast<int32_t>(buffers_to_send[0].size());
}

void PingServiceClient::HandleSendCompletion(
    const asio::ip::udp::endpoint& endpoint, const std::error_code& error,
    size_t bytes_transferred) {
  if (error && !(error.category() == asio::error::get_netdb_category() &&
                 error.value() == 4)) {
    VN_LOG(kLogError) << "Ping to " << endpoint << " had error "
                      << error.category().name() << ":" << error.value()
                      << " bytes transferred " << bytes_transferred;
    Globals().ping_send_errors.Increment();
  }
  // The flag stays up from one send to the next, so that the destructor
  // never sees it down while this completion still runs.
  SendNextPingHoldingFlag();
}

void PingServiceClient::StartReceive() {
  socket_->async_receive_from(
      asio::buffer(receive_buffer_.get(), kPingBufferSize), sender_endpoint_,
      [this](const std::error_code& error, size_t bytes) {
        if (HandleResponse(error, bytes)) {
          StartReceive();
        } else {
          receive_references_.Decrease();
        }
      });
}

bool PingServiceClient::ParseAnswer(size_t bytes_received, std::string* token,
                                    int64_t* service_start_ms) const {
  const char* datagram = receive_buffer_.get();
  const RecordMarker marker(datagram);
  const uint64_t header_end =
      RecordMarker::kSize + uint64_t{marker.header_len()};
  const uint64_t message_end = header_end + marker.message_length();
  // Both parts are read within the datagram, which lies within the
  // buffer, so the lengths below fit an int.
  if (message_end > bytes_received) return false;

  // A checksum record before either part parses as a field: the header's
  // own crc_iscsi, and one that the answer does not declare.
  pbrpc::RPCHeader header;
  if (!header.ParseFromArray(datagram + RecordMarker::kSize,
                             static_cast<int>(marker.header_len())) ||
      header.message_type() != pbrpc::RPC_RESPONSE_SUCCESS) {
    return false;
  }
  pbrpc::ServicePingResponse response;
  if (!response.ParseFromArray(datagram + header_end,
                               static_cast<int>(marker.message_length()))) {
    return false;
  }
  *token = response.token();
  *service_start_ms = response.service_start_timestamp_ms();
  return true;
}

bool PingServiceClient::HandleResponse(const std::error_code& error,
                                       size_t bytes_received) {
  if (error == asio::error::eof || error == asio::error::operation_aborted ||
      !socket_->is_open()) {
    return false;
  }
  if (bytes_received <= 11) {
    ignored_responses_.fetch_add(1);
    return true;
  }
  Globals().ping_responses_received.Increment();

  std::string token;
  int64_t service_start_ms = 0;
  if (!ParseAnswer(bytes_received, &token, &service_start_ms)) {
    ignored_responses_.fetch_add(1);
    return true;
  }

  const std::vector<std::string> parts = SplitString(token, ";", false);
  PingRequest request;
  const bool found = ping_requests_.Erase(token, &request);

  if (parts.size() != 2) {
    ignored_responses_.fetch_add(1);
    VN_LOG(kLogError)
        << "Received ping response token that is invalid, dropping response: "
        << EscapeForMessage(token, kLoggedTokenBytes);
    return true;
  }
  int64_t sent_nanos = 0;
  try {
    sent_nanos = std::stoll(parts[1]);
  } catch (const std::logic_error&) {
    ignored_responses_.fetch_add(1);
    VN_LOG(kLogError)
        << "Failed to parse ping response token time, dropping response: "
        << EscapeForMessage(token, kLoggedTokenBytes);
    return true;
  }
  // The time is the peer's echo of ours; a forged one must not overflow.
  int64_t rtt = 0;
  if (__builtin_sub_overflow(Clock::Get()->SteadyNanos(), sent_nanos, &rtt)) {
    rtt = std::numeric_limits<int64_t>::max();
  }
  if (rtt >= 0) Globals().ping_rtt.Add(rtt, 1);
  if (rtt > kMaxPingAgeNanos) {
    ignored_responses_.fetch_add(1);
    Globals().ping_too_late.Increment();
  } else if (found) {
    request.callback_(request.sent_time_ms_, service_start_ms);
  } else {
    ignored_responses_.fetch_add(1);
    VN_LOG(kLogError) << "Received ping response with unknown token "
                      << EscapeForMessage(token, kLoggedTokenBytes);
  }
  return true;
}

void PingServiceClient::DropPingsOlderThan(int64_t age_ms) {
  const int64_t cutoff = Clock::Get()->NowRealtimeMillis() - age_ms;
  ping_requests_.IterateAndMaybeErase(
      [cutoff](PingRequest* request, const std::string&) {
        return IsOlderThan(*request, cutoff);
      });
}

}  // namespace varnelo::rpc
