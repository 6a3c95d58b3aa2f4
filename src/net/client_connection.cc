// Copyright the libvarnelo authors.

#include "net/client_connection.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "metrics/array_metric.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"
#include "net/buffer_pool.h"
#include "net/client.h"
#include "net/client_connection_internal.h"
#include "net/client_request.h"
#include "net/connection_epoch.h"
#include "net/connection_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/memory_bandwidth_monitor.h"
#include "net/monitored_endpoint.h"
#include "net/record_marker.h"
#include "net/rpc_client_metrics.h"
#include "net/rpc_frame.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo::rpc {
namespace {

using client_connection_internal::JoinCallIds;
using client_connection_internal::NowCoarseNanos;

GaugeArrayMetric<8> connection_state_metric(
    "/rpc_client/connection_state", "Current connection in state",
    {"INITIALIZED", "CONNECTING", "IDLE", "ACTIVE", "DRAIN_FOR_RESET",
     "DRAIN_FOR_CLOSE", "CLOSED", "WAIT_FOR_RECONNECT"},
    {});
CounterMetric connection_attempts_metric("/rpc_client/connection_attempts",
                                         "Number of connection attempts", {});
CounterMetric connection_established_metric(
    "/rpc_client/connection_established", "Number of connections established",
    {});
CounterMetric connection_retry_backoff_metric(
    "/rpc_client/connection_retry_backoff",
    "Number of times a connection waits before reconnecting", {});
DynamicQualifiedCounterMetric low_prio_timed_out_requests_metric(
    "/rpc_client/low_prio_timed_out_requests",
    "Number of timed out low priority requests");

std::string ErrorTypeName(pbrpc::ErrorType type) {
  return pbrpc::ErrorType_Name(type);
}

// The OpenSSL text of the earliest error queued on this thread, taken
// from the queue.
std::string TakeEarliestOpenSslError() {
  const unsigned long error = ERR_get_error();
  if (error == 0) return "";
  char text[256];
  ERR_error_string_n(error, text, sizeof(text));
  return text;
}

template <typename T>
std::string DescriptorText(const Expected<T>& value) {
  if (!value) return "";
  std::ostringstream text;
  text << *value;
  return text.str();
}

}  // namespace

const char* ClientConnection::StateName(State state) {
  switch (state) {
    case INITIALIZED:
      return "INITIALIZED";
    case CONNECTING:
      return "CONNECTING";
    case IDLE:
      return "IDLE";
    case ACTIVE:
      return "ACTIVE";
    case DRAIN_FOR_RESET:
      return "DRAIN_FOR_RESET";
    case DRAIN_FOR_CLOSE:
      return "DRAIN_FOR_CLOSE";
    case CLOSED:
      return "CLOSED";
    case WAIT_FOR_RECONNECT:
      return "WAIT_FOR_RECONNECT";
  }
  return "UNKNOWN";
}

ClientConnection::ClientConnection(
    const TargetDescriptor& target,
    std::shared_ptr<asio::io_context> io_context, int64_t connect_timeout_ns,
    int64_t max_backoff_ns, std::shared_ptr<SSLOptions> ssl_options,
    std::shared_ptr<EndpointMonitor> endpoint_monitor, Client* client)
    : client_(client),
      io_context_(std::move(io_context)),
      target_name_(target.target()),
      host_(target.host()),
      port_(std::to_string(target.port())),
      host_and_port_(host_ + ":" + port_),
      traffic_encryption_(target.encrypt_traffic()),
      connect_timeout_ns_(connect_timeout_ns),
      max_backoff_ns_(std::max(max_backoff_ns, kInitialBackoffNanos)),
      ssl_options_(std::move(ssl_options)),
      endpoint_monitor_(std::move(endpoint_monitor)),
      resolver_(*io_context_),
      connect_timer_(*io_context_),
      last_used_ns_(NowCoarseNanos()),
      keep_alive_time_ns_(last_used_ns_),
      descriptors_{Unexpected("Not connected"), Unexpected("Not connected"),
                   Unexpected("Not connected"), Unexpected("Not connected"),
                   Unexpected("Not connected")} {
  VN_CHECK(endpoint_monitor_ != nullptr) << "endpoint_monitor_";
  connection_state_metric.Increment(INITIALIZED);
  GetConnectionMetrics().no_connections.Increment();
  CreateChannel();
}

ClientConnection::~ClientConnection() {
  VN_CHECK(state() == CLOSED) << "connection_state_.get() == CLOSED";
  VN_CHECK(requests_to_send_.empty())
      << "requests_to_send_.empty() " << requests_to_send_.size();
  VN_CHECK(pending_calls_.empty())
      << "pending_calls_.empty() " << pending_calls_.size();
  VN_CHECK(requests_being_written_.empty())
      << "requests_being_written_.empty() "
      << JoinCallIds(requests_being_written_);
  ClearReceiveViews();
  connection_state_metric.IncrementBy(state(), -1);
  GetConnectionMetrics().no_connections.DecrementBy(1);
  if (channel_ != nullptr) channel_->close();
}

void ClientConnection::SetState(State state) {
  if (state != IDLE) {
    MutexLock lock(&direct_mu_);
    direct_open_ = false;
    direct_channel_.reset();
    direct_endpoint_.reset();
  }
  const State old = state_.exchange(state, std::memory_order_acq_rel);
  if (old == state) return;
  connection_state_metric.IncrementBy(old, -1);
  connection_state_metric.Increment(state);
}

void ClientConnection::BecomeIdle() {
  SetState(IDLE);
  if (!bare_channel_ || channel_ == nullptr) return;
  MutexLock lock(&direct_mu_);
  direct_open_ = true;
  direct_channel_ = channel_;
  direct_generation_ = generation_;
  direct_endpoint_ = monitored_endpoint_;
}

int64_t ClientConnection::PingedRun() const {
  return monitored_endpoint_ != nullptr ? monitored_endpoint_->pinged_run_ms()
                                        : 0;
}

bool ClientConnection::IsClosing() const {
  const State current = state();
  return current == DRAIN_FOR_CLOSE || current == CLOSED;
}

bool ClientConnection::IsInDrainState() const {
  const State current = state();
  return current == DRAIN_FOR_RESET || current == DRAIN_FOR_CLOSE;
}

void ClientConnection::BeginBusy(bool* flag) {
  if (*flag) return;
  *flag = true;
  utilization_.BeginBusy();
}

void ClientConnection::EndBusy(bool* flag) {
  if (!*flag) return;
  *flag = false;
  utilization_.EndBusy();
}

// ---- Requests in. ----

void ClientConnection::EnqueueRequest(
    const std::shared_ptr<ClientRequest>& request) {
  AdoptDirectWrites();
  const uint32_t call_id = request->call_id();
  if (!request_table_.emplace(call_id, request).second) {
    // Replacing the entry would leave the earlier request without its
    // callback for ever; the newcomer is the one that cannot be matched.
    pbrpc::RPCHeader::ErrorResponse error;
    error.set_error_type(pbrpc::NETWORK_ERROR);
    error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
    error.set_error_message("Call id " + std::to_string(call_id) +
                            " is already in use on connection to '" +
                            host_and_port_ + "'");
    request->callback()->OnFailure(error, /*run_inline=*/false,
                                   /*from_server=*/false);
    return;
  }
  requests_to_send_.push_back(call_id);
  GetRpcClientMetrics().rpcs_ready_for_send.IncrementBy(1);
  DoProcess();
}

bool ClientConnection::WriteDirectly(
    const std::shared_ptr<ClientRequest>& request) {
  std::shared_ptr<AbstractSocketChannel> channel;
  int64_t generation = 0;
  {
    MutexLock lock(&direct_mu_);
    if (!direct_open_ || direct_writing_ || direct_channel_ == nullptr) {
      return false;
    }
    direct_writing_ = true;
    channel = direct_channel_;
    generation = direct_generation_;
    // Listed before the first byte leaves: the response may be read
    // before this thread returns from the write.
    request->set_sent_under(
        NewestConnectionNumber(),
        direct_endpoint_ != nullptr ? direct_endpoint_->pinged_run_ms() : 0);
    direct_written_.push_back({request, NowCoarseNanos()});
    has_direct_written_.store(true, std::memory_order_release);
  }
  AbstractSocketChannel::WriteBufferList buffers;
  int64_t bytes = 0;
  for (const BufferView& view : request->send_buffers()) {
    buffers.push_back(
        asio::buffer(view.memory(), static_cast<size_t>(view.size())));
    bytes += view.size();
  }
  std::error_code error;
  channel->write(buffers, error);
  GetRpcClientMetrics().rpc_sent.IncrementBy(1);
  GetConnectionMetrics().bytes_tx.IncrementBy(bytes);
  bool write_wanted = false;
  {
    MutexLock lock(&direct_mu_);
    direct_writing_ = false;
    write_wanted = write_wanted_;
    write_wanted_ = false;
  }
  if (error || write_wanted) {
    // The handler holds no strong reference: the loop may be gone, and
    // with it every handler it still queued.
    asio::post(*io_context_,
               [weak = weak_from_this(), generation, error, write_wanted] {
                 if (std::shared_ptr<ClientConnection> self = weak.lock()) {
                   self->AfterDirectWrite(generation, error, write_wanted);
                 }
               });
  }
  return true;
}

void ClientConnection::AfterDirectWrite(int64_t generation,
                                        const std::error_code& error,
                                        bool write_wanted) {
  // A write on a channel that a drain has replaced failed because of that
  // drain, whose reset reached its requests already.
  if (error && generation == generation_ &&
      (state() == IDLE || state() == ACTIVE)) {
    AdoptDirectWrites();
    if (error == asio::error::eof) {
      GetRpcClientMetrics().dropped_connections.Increment();
      Close(pbrpc::NETWORK_ERROR, "Connection lost while sending request");
    } else {
      Reset(pbrpc::NETWORK_ERROR, "Could not send request to '" +
                                      host_and_port_ + "': " + error.message());
    }
    return;
  }
  if (write_wanted && state() == IDLE) SendRequest();
}

void ClientConnection::AdoptDirectWrites(bool look_under_lock) {
  if (!look_under_lock &&
      !has_direct_written_.load(std::memory_order_acquire)) {
    return;
  }
  std::vector<DirectWrite> written;
  {
    MutexLock lock(&direct_mu_);
    written.swap(direct_written_);
    has_direct_written_.store(false, std::memory_order_relaxed);
  }
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  for (DirectWrite& write : written) {
    const uint32_t call_id = write.request->call_id();
    if (!request_table_.emplace(call_id, write.request).second) {
      // The bytes are out; whatever answers belongs to the earlier request.
      pbrpc::RPCHeader::ErrorResponse error;
      error.set_error_type(pbrpc::NETWORK_ERROR);
      error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
      error.set_error_message("Call id " + std::to_string(call_id) +
                              " is already in use on connection to '" +
                              host_and_port_ + "'");
      write.request->callback()->OnFailure(error, /*run_inline=*/false,
                                           /*from_server=*/false);
      continue;
    }
    if (pending_calls_.empty()) keep_alive_time_ns_ = write.written_ns;
    pending_calls_.insert(call_id);
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->AddRequestsInFlight(1);
    }
    metrics.rpcs_in_flight.IncrementBy(1);
    last_used_ns_ = std::max(last_used_ns_, write.written_ns);
  }
}

void ClientConnection::DoProcess() {
  switch (state()) {
    case INITIALIZED:
      VN_CHECK(!has_endpoint_) << "endpoint_ == nullptr";
      Connect();
      return;
    case CONNECTING:
      if (monitored_endpoint_ != nullptr && !monitored_endpoint_->IsAlive()) {
        FailAllRequests(pbrpc::NETWORK_ERROR,
                        "Endpoint " + Describe() +
                            " is currently trying to connect but is probably "
                            "dead, aborting requests to avoid connect timeout");
      }
      return;
    case IDLE:
      VN_CHECK(has_endpoint_) << "endpoint_ != nullptr";
      SendRequest();
      return;
    case ACTIVE:
    case DRAIN_FOR_RESET:
    case DRAIN_FOR_CLOSE:
      return;
    case CLOSED:
      FailAllRequests(pbrpc::NETWORK_ERROR,
                      "Connection to '" + host_and_port_ + "' closed");
      return;
    case WAIT_FOR_RECONNECT:
      if (NowCoarseNanos() < reconnect_time_ns_) {
        FailAllRequests(pbrpc::NETWORK_ERROR,
                        "Connection to '" + host_and_port_ +
                            "' failed. Waiting for reconnect");
        return;
      }
      reconnect_time_ns_ = 0;
      Connect();
      return;
  }
}

// ---- Connecting. ----

void ClientConnection::Connect() {
  BeginBusy(&busy_connecting_);
  connection_attempts_metric.Increment();
  VN_CHECK(state() == INITIALIZED || state() == WAIT_FOR_RECONNECT)
      << "connection_state_.get() == INITIALIZED || connection_state_.get() "
         "== WAIT_FOR_RECONNECT";
  SetState(CONNECTING);
  connect_start_ns_ = NowCoarseNanos();
  if (channel_ == nullptr) {
    EndBusy(&busy_connecting_);
    Reset(channel_error_type_, channel_error_);
    return;
  }
  RegisterAsyncOperation(1);
  const int64_t generation = generation_;
  const int64_t start = connect_start_ns_;
  resolver_.async_resolve(
      host_, port_,
      [self = shared_from_this(), start, generation](
          const std::error_code& error,
          const asio::ip::tcp::resolver::results_type& results) {
        self->PostResolve(error, results, start, generation);
      });
}

void ClientConnection::PostResolve(
    const std::error_code& error,
    const asio::ip::tcp::resolver::results_type& results,
    int64_t resolve_start_ns, int64_t generation) {
  UnregisterAsyncOperation();
  const int64_t now = NowCoarseNanos();
  GetConnectionMetrics().dns_resolve_latency.Add(now - resolve_start_ns, 1);
  VN_CHECK(state() == CONNECTING || IsInDrainState())
      << "connection_state_.get() == State::CONNECTING || IsInDrainState()";
  if (generation != generation_) return;
  if (error == asio::error::eof) {
    EndBusy(&busy_connecting_);
    Close(pbrpc::NETWORK_ERROR, "Connection failed during resolve");
    return;
  }
  if (error == asio::error::operation_aborted || IsInDrainState()) {
    EndBusy(&busy_connecting_);
    return;
  }
  if (error) {
    EndBusy(&busy_connecting_);
    ResetAfterFailedConnect(error);
    if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
    return;
  }
  if (results.empty()) {
    EndBusy(&busy_connecting_);
    Reset(pbrpc::NETWORK_ERROR,
          "Cannot resolve hostname: '" + host_and_port_ + "'");
    return;
  }
  endpoint_ = results.begin()->endpoint();
  has_endpoint_ = true;
  const std::string address = endpoint_.address().to_string();
  monitored_endpoint_ = endpoint_monitor_->GetAndSubscribe(
      address, endpoint_.port(), this, weak_from_this());
  if (monitored_endpoint_ != nullptr && !monitored_endpoint_->IsAlive()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + address + ":" +
                        std::to_string(endpoint_.port()) +
                        " is probably dead, aborting to avoid connect timeout");
  }
  RegisterAsyncOperation(2);
  connect_timer_.expires_at(ClockTimerExpiryAfter(connect_timeout_ns_));
  connect_timer_.async_wait(
      [self = shared_from_this(), generation](const std::error_code& error) {
        self->OnConnectTimeout(error, generation);
      });
  channel_->async_connect(endpoint_,
                          [self = shared_from_this(), start = now,
                           generation](const std::error_code& error) {
                            self->PostConnect(error, start, generation);
                          });
}

void ClientConnection::OnConnectTimeout(const std::error_code& error,
                                        int64_t generation) {
  UnregisterAsyncOperation();
  if (error == asio::error::operation_aborted) return;
  VN_CHECK(!error) << "!err " << error.message();
  // A timer that expired cannot be cancelled: when the connect completed
  // in the same pass, this handler still runs and must find the attempt
  // over. Only the attempt it was armed for, still connecting, times out.
  if (generation != generation_ || state() != CONNECTING) return;
  GetConnectionMetrics().timed_out_connecting.Increment();
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
  Reset(pbrpc::NETWORK_ERROR,
        "connecting to '" + host_and_port_ + "' timed out");
}

void ClientConnection::PostConnect(const std::error_code& error,
                                   int64_t connect_start_ns,
                                   int64_t generation) {
  UnregisterAsyncOperation();
  VN_CHECK(state() == CONNECTING || IsInDrainState())
      << "connection_state_.get() == CONNECTING || IsInDrainState() state: "
      << state() << ", error: " << error.message();
  GetConnectionMetrics().tcp_connect_latency.Add(
      NowCoarseNanos() - connect_start_ns, 1);
  connect_timer_.cancel();
  EndBusy(&busy_connecting_);
  if (generation != generation_) return;
  if (error == asio::error::eof) {
    Close(pbrpc::NETWORK_ERROR, "Connection lost during connect");
    return;
  }
  if (state() != CONNECTING) return;
  if (error) {
    has_endpoint_ = false;
    ResetAfterFailedConnect(error);
    return;
  }
  connection_established_metric.Increment();
  // Numbered by its first answer (net/connection_epoch.h).
  connection_number_ = 0;
  answered_ = std::make_shared<std::atomic<int64_t>>(0);
  keep_alive_time_ns_ = NowCoarseNanos();
  Expected<uint16_t> local_port = channel_->local_port();
  {
    WriterLock lock(&descriptors_mu_);
    descriptors_.local_port = local_port;
    descriptors_.local_address = channel_->local_address();
    descriptors_.remote_port = channel_->remote_port();
    descriptors_.remote_address = channel_->remote_address();
    descriptors_.file_handle = channel_->file_handle();
  }
  if (local_port && monitored_endpoint_ != nullptr) {
    Expected<ChannelSecurityInformation> security =
        channel_->security_information();
    monitored_endpoint_->RegisterConnection(
        *local_port, target_name_,
        security ? *security : ChannelSecurityInformation());
  }
  const std::string monitoring_error = EnableConnectionMonitoring();
  if (!monitoring_error.empty()) {
    Reset(pbrpc::NETWORK_ERROR,
          "Failed to enable connection monitoring to host '" + host_and_port_ +
              "': " + monitoring_error);
    return;
  }
  backoff_ns_ = kInitialBackoffNanos;
  reconnect_time_ns_ = 0;
  VN_CHECK(requests_being_written_.empty())
      << "requests_being_written_.empty()";
  {
    const Expected<ChannelSecurityInformation> security =
        channel_->security_information();
    bare_channel_ = security && !security->data_encryption;
  }
  if (requests_to_send_.empty()) {
    BecomeIdle();
  } else {
    SetState(IDLE);
    SendRequest();
  }
  ReadRecordMarker();
}

std::string ClientConnection::EnableConnectionMonitoring() {
  if (channel_ == nullptr) return "No socket";
  // An empty record marker asks the service for keep-alives.
  static constexpr std::array<char, RecordMarker::kSize> kEmptyMarker{};
  std::error_code error;
  channel_->write({asio::buffer(kEmptyMarker)}, error);
  return error ? error.message() : "";
}

// ---- Writing. ----

void ClientConnection::SendRequest() {
  VN_CHECK(requests_to_send_.empty() || requests_being_written_.empty())
      << "requests_to_send_.empty() || requests_being_written_.empty() "
      << host_and_port_ << " with " << RequestCounts() << " in state "
      << state();
  {
    MutexLock lock(&direct_mu_);
    if (direct_writing_) {
      // Behind the direct write: its writer hands the queue back to us.
      if (!requests_to_send_.empty()) {
        direct_open_ = false;
        write_wanted_ = true;
      }
      return;
    }
    direct_open_ = false;
  }
  AdoptDirectWrites();
  if (requests_to_send_.empty()) {
    BecomeIdle();
    return;
  }
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  std::deque<uint32_t> call_ids;
  call_ids.swap(requests_to_send_);
  metrics.rpcs_ready_for_send.DecrementBy(
      static_cast<int64_t>(call_ids.size()));
  write_buffers_.clear();
  writing_.clear();
  int64_t bytes = 0;
  for (uint32_t call_id : call_ids) {
    auto it = request_table_.find(call_id);
    // Failed or cancelled while it waited.
    if (it == request_table_.end()) continue;
    const std::shared_ptr<ClientRequest>& request = it->second;
    for (const BufferView& view : request->send_buffers()) {
      write_buffers_.push_back(
          asio::buffer(view.memory(), static_cast<size_t>(view.size())));
      bytes += view.size();
    }
    requests_being_written_.push_back(call_id);
    // Now that the channel is made: a sync over it vouches for the request.
    request->set_sent_under(NewestConnectionNumber(), PingedRun());
    writing_.push_back(request);
    if (pending_calls_.empty()) keep_alive_time_ns_ = NowCoarseNanos();
    pending_calls_.insert(call_id);
    if (monitored_endpoint_ != nullptr) {
      monitored_endpoint_->AddRequestsInFlight(1);
    }
  }
  if (requests_being_written_.empty()) {
    BecomeIdle();
    return;
  }
  const size_t count = requests_being_written_.size();
  metrics.rpcs_in_flight.IncrementBy(static_cast<int64_t>(count));
  SetState(ACTIVE);
  BeginBusy(&busy_writing_);
  RegisterAsyncOperation(1);
  channel_->async_write(
      write_buffers_,
      [self = shared_from_this(), count, bytes, generation = generation_](
          const std::error_code& error, size_t /*written*/) {
        self->PostWrite(error, count, bytes, generation);
      });
  metrics.rpc_sent.IncrementBy(static_cast<int64_t>(count));
}

void ClientConnection::PostWrite(const std::error_code& error,
                                 size_t requests_written, int64_t bytes,
                                 int64_t generation) {
  UnregisterAsyncOperation();
  EndBusy(&busy_writing_);
  VN_CHECK(state() == ACTIVE || IsInDrainState())
      << "connection_state_.get() == ACTIVE || IsInDrainState()";
  VN_CHECK(!requests_being_written_.empty())
      << "!requests_being_written_.empty()";
  VN_CHECK(requests_written == requests_being_written_.size())
      << "rpcs_written == requests_being_written_.size()";
  GetConnectionMetrics().bytes_tx.IncrementBy(bytes);
  writing_.clear();
  write_buffers_.clear();
  if (generation != generation_) {
    requests_being_written_.clear();
    return;
  }
  if (error == asio::error::eof) {
    VN_LOG(kLogInfo) << "Connection lost while sending request "
                     << JoinCallIds(requests_being_written_);
    GetRpcClientMetrics().dropped_connections.Increment();
    requests_being_written_.clear();
    Close(pbrpc::NETWORK_ERROR, "Connection lost while sending request");
    return;
  }
  requests_being_written_.clear();
  if (error) {
    Reset(pbrpc::NETWORK_ERROR, "Could not send request to '" + host_and_port_ +
                                    "': " + error.message());
    return;
  }
  last_used_ns_ = NowCoarseNanos();
  if (!IsInDrainState()) SendRequest();
}

// ---- Failing. ----

void ClientConnection::FailRequest(uint32_t call_id, pbrpc::ErrorType type,
                                   const std::string& message) {
  auto it = request_table_.find(call_id);
  if (it == request_table_.end()) {
    VN_LOG(kLogInfo) << "Could not fail request " << call_id;
    return;
  }
  std::shared_ptr<ClientRequest> request = std::move(it->second);
  request_table_.erase(it);
  if (request->interim_response_received()) {
    GetRpcClientMetrics().streaming_rpcs_in_flight.DecrementBy(1);
  }
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(message);
  request->callback()->OnFailure(error, /*run_inline=*/false,
                                 /*from_server=*/false);
}

void ClientConnection::FailAllRequests(pbrpc::ErrorType type,
                                       const std::string& message) {
  AdoptDirectWrites();
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  std::deque<uint32_t> queued;
  queued.swap(requests_to_send_);
  for (uint32_t call_id : queued) {
    metrics.rpcs_ready_for_send.DecrementBy(1);
    FailRequest(call_id, type, message);
  }
  std::set<uint32_t> in_flight;
  in_flight.swap(pending_calls_);
  for (uint32_t call_id : in_flight) {
    metrics.rpcs_in_flight.DecrementBy(1);
    if (monitored_endpoint_ != nullptr)
      monitored_endpoint_->OnRequestFinished();
    FailRequest(call_id, type, message);
  }
}

void ClientConnection::FailUnknownResponses(
    const std::vector<uint32_t>& call_ids) {
  AdoptDirectWrites();
  if (call_ids.empty() || request_table_.empty()) return;
  const std::unordered_set<uint32_t> wanted(call_ids.begin(), call_ids.end());
  std::vector<std::shared_ptr<ClientRequest>> found;
  for (const auto& [call_id, request] : request_table_) {
    if (wanted.count(call_id) != 0) found.push_back(request);
  }
  if (found.empty()) return;
  VN_CHECK(client_ != nullptr) << "client_";
  std::string ids;
  const std::string description = Describe();
  const std::string tcp_information = TcpInformation("No debug info");
  for (const std::shared_ptr<ClientRequest>& request : found) {
    client_->FoundUnknownResponse(*request, description, tcp_information);
    ids += std::to_string(request->call_id()) + ", ";
  }
  Reset(pbrpc::NETWORK_ERROR,
        "Requests " + ids + " were received on different connections.");
}

void ClientConnection::CheckRequestTimeouts() {
  AdoptDirectWrites();
  std::vector<std::shared_ptr<ClientRequest>> snapshot;
  snapshot.reserve(request_table_.size());
  for (const auto& entry : request_table_) snapshot.push_back(entry.second);
  for (const std::shared_ptr<ClientRequest>& request : snapshot) {
    // A request failed by an earlier step of this walk is done.
    auto it = request_table_.find(request->call_id());
    if (it == request_table_.end() || it->second != request) continue;
    if (request->HasTimedOut()) {
      const std::string qualifier =
          "rpc-target=" + request->target_descriptor().target();
      if (request->priority() < 0) {
        low_prio_timed_out_requests_metric.IncrementBy(qualifier, 1);
      } else {
        GetRpcClientMetrics().timed_out_requests.IncrementBy(qualifier, 1);
      }
      Reset(pbrpc::NETWORK_ERROR, "Request timed out");
      return;
    }
    if (!request->IsCancelled()) continue;
    const uint32_t call_id = request->call_id();
    if (receive_sink_call_id_ == call_id) {
      // Its data is being read into the caller's memory, which must stay
      // valid until the read is done: the answer completes it.
      continue;
    }
    if (std::find(requests_being_written_.begin(),
                  requests_being_written_.end(),
                  call_id) != requests_being_written_.end()) {
      VN_LOG(kLogInfo) << "Skipping request currently being sent call_id="
                       << call_id;
      continue;
    }
    GetRpcClientMetrics().cancelled_requests.Increment();
    FailRequest(call_id, pbrpc::CANCELLED, "Request was canceled by user");
    VN_LOG(kLogInfo) << "Request call_id=" << call_id
                     << " failed with: Request was canceled by user";
  }
}

// ---- Liveness. ----

void ClientConnection::CheckKeepAlive() {
  AdoptDirectWrites();
  const int64_t now = NowCoarseNanos();
  if (pending_calls_.empty() ||
      now - keep_alive_time_ns_ <= kKeepAliveTimeoutNanos) {
    return;
  }
  GetRpcClientMetrics().close_due_to_missing_keep_alive.Increment();
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->MarkDead();
  keep_alive_time_ns_ = now;
  Reset(pbrpc::NETWORK_ERROR,
        "Connection timed out, no responses or keep-alives");
}

bool ClientConnection::IsIdleSince(int64_t time_ns) const {
  return last_used_ns_ < time_ns && pending_calls_.empty() &&
         requests_to_send_.empty() &&
         !has_direct_written_.load(std::memory_order_acquire);
}

void ClientConnection::CloseInactive() {
  {
    // A direct write admitted since the idle test keeps the connection.
    MutexLock lock(&direct_mu_);
    if (direct_writing_ || !direct_written_.empty()) return;
    direct_open_ = false;
  }
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

void ClientConnection::OnEndpointStateChange(bool alive,
                                             bool restarted) noexcept {
  if (alive && !restarted) return;
  std::weak_ptr<ClientConnection> weak = weak_from_this();
  if (weak.expired()) {
    VN_LOG(kLogError) << "Could not trigger connection reset of " << Describe()
                      << " state " << state() << " alive " << (alive ? 1 : 0)
                      << " service restarted " << (restarted ? 1 : 0);
    return;
  }
  if (alive) {
    asio::post(*io_context_, [weak, host_and_port = host_and_port_] {
      GetRpcClientMetrics().close_due_to_server_restart.Increment();
      if (std::shared_ptr<ClientConnection> self = weak.lock()) {
        self->Reset(pbrpc::NETWORK_ERROR,
                    "Server " + host_and_port + " has been restarted");
      }
    });
    return;
  }
  GetRpcClientMetrics().close_due_to_endpoint_monitor.Increment();
  asio::post(*io_context_, [weak] {
    if (std::shared_ptr<ClientConnection> self = weak.lock()) {
      self->Reset(pbrpc::NETWORK_ERROR, "Endpoint is not available");
    }
  });
}

Expected<uint16_t> ClientConnection::GetLocalPort() {
  ReaderLock lock(&descriptors_mu_);
  return descriptors_.local_port;
}

// ---- Reset, close and drain. ----

void ClientConnection::CancelPendingOperations() {
  resolver_.cancel();
  connect_timer_.cancel();
  if (channel_ != nullptr) channel_->close();
}

void ClientConnection::ResetAfterFailedConnect(const std::error_code& error) {
  if (IsTlsError(error)) {
    Reset(pbrpc::AUTH_FAILED,
          "Could not connect to host '" + host_and_port_ +
              "' due to an SSL error: " + DescribeTlsError(error) + " " +
              TakeEarliestOpenSslError());
  } else {
    Reset(pbrpc::NETWORK_ERROR, "Could not connect to host '" + host_and_port_ +
                                    "': " + error.message());
  }
}

void ClientConnection::Reset(pbrpc::ErrorType type, const std::string& reason) {
  const State current = state();
  if (current == DRAIN_FOR_RESET || current == DRAIN_FOR_CLOSE ||
      current == CLOSED || current == WAIT_FOR_RECONNECT) {
    return;
  }
  if (!requests_to_send_.empty() || !pending_calls_.empty() ||
      !requests_being_written_.empty()) {
    VN_LOG(kLogInfo) << "Resetting connection with " << RequestCounts()
                     << ". Connection: " << Describe() << ": "
                     << ErrorTypeName(type) << " " << reason;
  }
  CancelPendingOperations();
  reset_type_ = type;
  reset_reason_ = reason;
  SetState(DRAIN_FOR_RESET);
  if (num_async_operations_ == 0) ScheduleDrain();
}

void ClientConnection::Close(pbrpc::ErrorType type, const std::string& reason) {
  const State current = state();
  if (current == DRAIN_FOR_CLOSE || current == CLOSED) return;
  if (reason.find("inactive for too long") == std::string::npos) {
    VN_LOG(kLogInfo) << "Closing connection " << Describe()
                     << ErrorTypeName(type) << " " << reason;
  }
  reset_type_ = type;
  reset_reason_ = reason;
  Unsubscribe();
  if (current == DRAIN_FOR_RESET) {
    // The drain already on its way ends in CLOSED now.
    SetState(DRAIN_FOR_CLOSE);
    return;
  }
  CancelPendingOperations();
  SetState(DRAIN_FOR_CLOSE);
  if (num_async_operations_ == 0) ScheduleDrain();
}

void ClientConnection::Unsubscribe() {
  if (monitored_endpoint_ != nullptr) monitored_endpoint_->Unsubscribe(this);
}

void ClientConnection::RegisterAsyncOperation(int count) {
  VN_CHECK(!IsInDrainState()) << "!IsInDrainState() " << state();
  num_async_operations_ += count;
}

void ClientConnection::UnregisterAsyncOperation() {
  --num_async_operations_;
  VN_CHECK(num_async_operations_ >= 0)
      << "Number of async operations dropped below 0 " << state();
  if (num_async_operations_ == 0 && IsInDrainState()) ScheduleDrain();
}

void ClientConnection::ScheduleDrain() {
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // Never inside the call that began the drain: its caller may still be
  // using what the drain ends.
  asio::post(*io_context_, [self = shared_from_this()] { self->PostDrain(); });
}

void ClientConnection::PostDrain() {
  drain_scheduled_ = false;
  VN_CHECK(IsInDrainState()) << "IsInDrainState() " << state();
  VN_CHECK(num_async_operations_ == 0)
      << "Async operations registered during PostDrain";
  ClearReceiveViews();
  // What the old channel sent past its last frame is nothing to the next.
  read_ahead_begin_ = 0;
  read_ahead_end_ = 0;
  if (state() == DRAIN_FOR_RESET) {
    PrepareReconnect();
    return;
  }
  if (channel_ != nullptr) channel_->close();
  channel_.reset();
  has_endpoint_ = false;
  ++generation_;
  SetDescriptors("closed");
  SetState(CLOSED);
  FailAllRequests(reset_type_, reset_reason_);
  monitored_endpoint_.reset();
}

void ClientConnection::PrepareReconnect() {
  ++generation_;
  CreateChannel();
  has_endpoint_ = false;
  SetState(WAIT_FOR_RECONNECT);
  FailAllRequests(reset_type_, reset_reason_);
  const int64_t now = NowCoarseNanos();
  const int64_t start = connect_start_ns_;
  if (start == 0) {
    reconnect_time_ns_ = now + backoff_ns_;
  } else if (now >= start && backoff_ns_ >= now - start) {
    reconnect_time_ns_ = start + backoff_ns_;
  } else {
    reconnect_time_ns_ = now;
  }
  connection_retry_backoff_metric.Increment();
  backoff_ns_ = std::min(backoff_ns_ * 2, max_backoff_ns_);
}

void ClientConnection::CreateChannel() {
  std::unique_ptr<AbstractSocketChannel> channel;
  channel_error_.clear();
  channel_error_type_ = pbrpc::NETWORK_ERROR;
  try {
    if (ssl_options_ != nullptr && ssl_options_->enabled()) {
      channel = std::make_unique<SSLSocketChannel>(*io_context_, ssl_options_,
                                                   traffic_encryption_, host_);
    } else if (traffic_encryption_) {
      // Never in the clear: the client refuses such targets before they
      // reach a connection; should one arrive, it gets no channel.
      channel_error_type_ = pbrpc::ACCESS_DENIED;
      channel_error_ = "Target requires encryption, but TLS setup is missing";
    } else {
      channel = std::make_unique<TCPSocketChannel>(*io_context_);
    }
  } catch (const std::exception& e) {
    channel_error_type_ = pbrpc::AUTH_FAILED;
    channel_error_ = std::string("Could not set up TLS for '") +
                     host_and_port_ + "': " + e.what();
  }
  if (channel_ != nullptr) channel_->close();
  channel_ = std::move(channel);
  SetDescriptors("Not connected");
}

void ClientConnection::SetDescriptors(const std::string& reason) {
  WriterLock lock(&descriptors_mu_);
  descriptors_.local_address = Unexpected(reason);
  descriptors_.local_port = Unexpected(reason);
  descriptors_.remote_address = Unexpected(reason);
  descriptors_.remote_port = Unexpected(reason);
  descriptors_.file_handle = Unexpected(reason);
}

// ---- Descriptions. ----

std::string ClientConnection::Describe() const {
  std::string text = target_name_ + "(remote{" + host_and_port_ + "}";
  ReaderLock lock(&descriptors_mu_);
  if (descriptors_.local_address && descriptors_.local_port) {
    text += " local{" + *descriptors_.local_address + ":" +
            DescriptorText(descriptors_.local_port) + "}";
  } else {
    text += " local{unavailable}";
  }
  if (descriptors_.remote_address && descriptors_.remote_port) {
    text += " real_remote{" + *descriptors_.remote_address + ":" +
            DescriptorText(descriptors_.remote_port) + "}";
  } else {
    text += " real_remote{unavailable}";
  }
  if (descriptors_.file_handle) {
    text += " filehandle{" + *descriptors_.file_handle + "}";
  }
  return text + ")";
}

std::string ClientConnection::TcpInformation(const std::string& fallback) {
  Expected<uint16_t> local_port = GetLocalPort();
  if (!local_port || monitored_endpoint_ == nullptr) return fallback;
  return monitored_endpoint_->ToString(*local_port);
}

std::string ClientConnection::RequestCounts() const {
  return std::to_string(pending_calls_.size()) + " in-flight, " +
         std::to_string(requests_to_send_.size()) + " pending, calls " +
         JoinCallIds(requests_being_written_) + " on socket";
}

}  // namespace varnelo::rpc
