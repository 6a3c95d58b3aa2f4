// Copyright the libvarnelo authors.

#include "net/connection_handle.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <google/protobuf/arena.h>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/system_info.h"
#include "net/client_request.h"
#include "net/connection_epoch.h"
#include "net/endpoint_monitor.h"
#include "net/message_sorter.h"
#include "net/monitored_endpoint.h"
#include "net/rpc_client_metrics.h"
#include "net/record_marker.h"
#include "net/rpc_frame.h"
#include "rpc/common/secret_replace_printer.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo::rpc {
namespace {

// What the deferred reset (deferred_reset_timer_) has to do.
enum DeferredReset : int32_t {
  kNoDeferredReset = 0,
  kEndpointDead = 1,
  kServerRestarted = 2,
  kRequestOnOtherConnection = 3,
};

constexpr int64_t kShardsPerCpu = 10;
constexpr int kDestructorPolls = 500000;
constexpr int64_t kDestructorPollMicros = 10;
constexpr int64_t kDestructorWaitNs = 5'000'000'000;
// The first block of a response header's arena and the most its later
// blocks take.
constexpr size_t kArenaFirstBlock = 256;
constexpr size_t kArenaMaxBlock = 8192;
// A peer that floods a connection with unknown call ids must not make it
// fetch the kernel's TCP statistics for every one of them.
constexpr int64_t kTcpStatisticsRefreshSpacingNs = 1'000'000'000;

GlobalConstant<bool>& EnableLatencyLog() {
  static NoDestructor<GlobalConstant<bool>> flag(
      "enable_latency_log_rpc_connection_handle", false,
      "Enable latency log for component rpc_connection_handle");
  return *flag;
}
[[maybe_unused]] const bool kConnectionHandleTunablesRegisteredAtLoad =
    (EnableLatencyLog(), true);

int64_t CoarseNanosNow() { return Clock::Get()->SteadyCoarseNanos(); }

bool IsClosing(ConnectionHandle::State state) {
  return state == ConnectionHandle::WAIT_FOR_CLOSE ||
         state == ConnectionHandle::CLOSED;
}

std::vector<BufferView> DataViews(const BufferView& data) {
  std::vector<BufferView> views;
  if (!data.empty()) views.push_back(data);
  return views;
}

// Holds one count of num_async_operations_ until the scope ends.
class AsyncOperation {
 public:
  explicit AsyncOperation(std::atomic<int32_t>* count) : count_(count) {
    count_->fetch_add(1);
  }
  ~AsyncOperation() { count_->fetch_sub(1); }
  AsyncOperation(const AsyncOperation&) = delete;
  AsyncOperation& operator=(const AsyncOperation&) = delete;

 private:
  std::atomic<int32_t>* const count_;
};

}  // namespace

size_t ConnectionHandle::RequestTableKeyHash::operator()(
    uint32_t call_id) const {
  // The finaliser of MurmurHash3: every input bit reaches every output bit.
  uint64_t h = call_id;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

ConnectionHandle::ConnectionHandle(
    const TargetDescriptor& target,
    std::shared_ptr<EndpointMonitor> endpoint_monitor,
    std::unique_ptr<TransportInterface> transport,
    int64_t max_reconnect_backoff_s, int32_t send_batch_size,
    bool inline_callbacks, OtherConnectionLookup other_connections,
    std::function<void()> close_callback)
    : target_(target.target()),
      request_table_(kRequestTableStripes, kRequestTableSlots),
      requests_to_send_(kShardsPerCpu * std::max(1, GetNumberOfUsableCpus())),
      max_reconnect_backoff_s_(std::max<int64_t>(1, max_reconnect_backoff_s)),
      send_batch_size_(std::max(1, send_batch_size)),
      inline_callbacks_(inline_callbacks),
      last_send_ns_(CoarseNanosNow()),
      endpoint_monitor_(std::move(endpoint_monitor)),
      last_receive_ns_(CoarseNanosNow()),
      transport_(std::move(transport)),
      connect_timer_(std::make_shared<RegisteredTimer>(
          "ConnectionHandle::Connect", [this] { ReconnectAfterBackoff(); },
          /*non_blocking=*/true)),
      deferred_reset_timer_(std::make_shared<RegisteredTimer>(
          "ConnectionHandle::DeferredReset", [this] { RunDeferredReset(); },
          /*non_blocking=*/true)),
      is_rdma_(transport_ != nullptr && transport_->IsRdma()),
      latency_log_("rpc_connection_handle" + target.host() + "_" +
                       std::to_string(target.port()),
                   "", EnableLatencyLog()),
      other_connections_(std::move(other_connections)),
      close_callback_(std::move(close_callback)) {
  GetRpcClientMetrics().refactored_connection_state.IncrementBy(INITIALIZED, 1);
  if (transport_ != nullptr) {
    transport_->SetReceiveHandler(
        [this](TransportInterface::TransportError error,
               const std::string& text, const BufferView& header,
               const BufferView& message, const BufferView& data,
               long generation, int response_number, TraceLog* trace) {
          ReceiveHandler(error, text, header, message, data, generation,
                         response_number, trace);
        });
  }
}

ConnectionHandle::~ConnectionHandle() {
  if (transport_ != nullptr) {
    VN_CHECK(state() == CLOSED) << state();
    FailAllRequests(pbrpc::CANCELLED,
                    "Connection to " + GetTargetString() + " closing.");
    VN_CHECK(requests_to_send_.empty()) << requests_to_send_.size();
    VN_CHECK(requests_between_to_send_and_request_table_.load() == 0)
        << requests_between_to_send_and_request_table_.load();
    VN_CHECK(request_table_.empty()) << request_table_.size();
    // About 5 s, however slowly the sleeps return on a loaded machine.
    const int64_t give_up_ns =
        Clock::Get()->NowSteadyNanos() + kDestructorWaitNs;
    for (int i = 0; i < kDestructorPolls && num_async_operations_.load() > 0 &&
                    Clock::Get()->NowSteadyNanos() < give_up_ns;
         ++i) {
      SleepForMicroseconds(kDestructorPollMicros);
    }
    if (num_async_operations_.load() > 0) {
      VN_LOG(kLogError) << num_async_operations_.load()
                        << " async operations did not finish";
    }
    connect_timer_->Cancel();
    deferred_reset_timer_->Cancel();
    transport_.reset();
  }
  GetRpcClientMetrics().refactored_connection_state.IncrementBy(state(), -1);
}

// ---------------------------------------------------------------------------
// State.

void ConnectionHandle::SetStateUnmutexed(State state) {
  const State current = connection_state_.load();
  if (current == CLOSED) return;
  if (current == WAIT_FOR_CLOSE && state != CLOSED) return;
  auto& gauge = GetRpcClientMetrics().refactored_connection_state;
  gauge.IncrementBy(current, -1);
  gauge.IncrementBy(state, 1);
  connection_state_.exchange(state);
}

std::shared_ptr<MonitoredEndpoint> ConnectionHandle::CopyMonitoredEndpoint() {
  MutexLock lock(&mutex_);
  return monitored_endpoint_;
}

int64_t ConnectionHandle::reconnect_backoff_s() const {
  MutexLock lock(&mutex_);
  return reconnect_backoff_s_;
}

bool ConnectionHandle::IsClosed() { return state() == CLOSED; }

std::string ConnectionHandle::GetTargetString() {
  return transport_->GetTargetString();
}

Expected<uint16_t> ConnectionHandle::GetLocalPort() {
  return transport_->GetLocalPort();
}

// ---------------------------------------------------------------------------
// Connecting, resetting, closing.

void ConnectionHandle::Connect() {
  num_async_operations_.fetch_add(1);
  int64_t generation;
  {
    MutexLock lock(&mutex_);
    const State current = state();
    if (current == CONNECTING || IsClosing(current)) {
      num_async_operations_.fetch_sub(1);
      return;
    }
    VN_CHECK(current == INITIALIZED || current == WAIT_FOR_RECONNECT)
        << "Connecting to " << GetTargetString()
        << " unexpected state: " << current;
    SetStateUnmutexed(CONNECTING);
    last_connect_attempt_s_ = Clock::Get()->NowSteadySeconds();
    generation = last_reset_generation_.load();
  }
  // A transport may report one attempt twice: its connect timer expires,
  // and the abandoned connect completes later. Only the first report
  // counts; the attempt was reset by it.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  transport_->AsyncConnect(
      [this, generation, reported](TransportInterface::TransportError error,
                                   const std::string& text) {
        if (reported->exchange(true)) return;
        PostConnect(error, text, generation);
      },
      [this] { PostResolve(); }, generation);
}

void ConnectionHandle::PostResolve() {
  if (endpoint_monitor_ == nullptr) return;
  Expected<uint16_t> port = transport_->GetEndpointPort();
  Expected<std::string> address = transport_->GetEndpointAddress();
  if (!port.has_value() || !address.has_value()) {
    FailAllRequests(pbrpc::NETWORK_ERROR,
                    "Endpoint " + GetTargetString() +
                        " was reset during resolve. Resetting.");
    return;
  }
  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  if (endpoint == nullptr) {
    // Subscribing may notify this handle at once; the monitor's locks are
    // never taken under mutex_, so that cannot deadlock.
    std::shared_ptr<MonitoredEndpoint> subscribed =
        endpoint_monitor_->GetAndSubscribe(
            *address, *port, static_cast<const void*>(this),
            std::weak_ptr<EndpointSubscriber>(weak_from_this()));
    MutexLock lock(&mutex_);
    if (monitored_endpoint_ == nullptr) monitored_endpoint_ = subscribed;
    endpoint = monitored_endpoint_;
  }
  if (endpoint == nullptr || endpoint->IsAlive()) return;
  FailAllRequests(pbrpc::NETWORK_ERROR,
                  "Endpoint " + *address + ":" + std::to_string(*port) +
                      " is probably dead, aborting to avoid connect timeout");
}

void ConnectionHandle::PostConnect(TransportInterface::TransportError error,
                                   const std::string& text,
                                   int64_t generation) {
  // Ends the count that Connect started.
  struct ConnectDone {
    std::atomic<int32_t>* count;
    ~ConnectDone() { count->fetch_sub(1); }
  } done{&num_async_operations_};

  if (error == TransportInterface::ABORTED) {
    VN_LOG(kLogInfo)
        << "ConnectionHandle connect stopped because of Reset during connect";
    return;
  }
  if (error != TransportInterface::SUCCESS) {
    if (!IsClosing(state())) {
      ResetGeneration(pbrpc::NETWORK_ERROR,
                      "Connecting to " + GetTargetString() +
                          " failed, trying to reconnect: " + text,
                      generation);
    }
    return;
  }
  {
    MutexLock lock(&mutex_);
    if (IsClosing(state())) return;
    const int64_t current = last_reset_generation_.load();
    VN_CHECK(current >= generation)
        << "last_reset_generation_ >= reset_generation";
    if (generation < current || state() != CONNECTING) {
      VN_LOG(kLogInfo) << "Ignoring successful connect to " << GetTargetString()
                       << " because it was already superseded when the "
                          "callback was run. (last reset generation: "
                       << current << ", operation generation: " << generation
                       << ", connection state: " << state() << ")";
      return;
    }
  }
  // The transport is called without mutex_: a reset or close that comes in
  // meanwhile is caught by the second look below.
  Expected<void> monitoring = transport_->SendEmptyRPC();
  if (!monitoring.has_value()) {
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Failed to enable connection monitoring to host '" +
                        GetTargetString() + "': " + monitoring.error(),
                    generation);
    return;
  }
  Expected<uint16_t> local_port = transport_->GetLocalPort();
  if (local_port.has_value() && endpoint_monitor_ != nullptr) {
    ChannelSecurityInformation security;
    Expected<ChannelSecurityInformation> info =
        transport_->GetSecurityInformation();
    if (info.has_value()) security = *info;
    std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
    if (endpoint != nullptr) {
      endpoint->RegisterConnection(*local_port, target_, security);
    } else {
      VN_LOG(kLogWarning)
          << "monitored_endpoint_ is null at PostConnect. This can happen if "
             "a Reset is triggered at the same time.";
    }
  }
  {
    MutexLock lock(&mutex_);
    if (state() != CONNECTING || last_reset_generation_.load() != generation) {
      return;
    }
    reconnect_backoff_s_ = 1;
    // Before any request can be sent on the new channel.
    connection_number_.store(NewConnectionNumber());
    SetStateUnmutexed(ALIVE);
  }
  InternalSendRequest(nullptr, 0);
}

void ConnectionHandle::ResetGeneration(pbrpc::ErrorType error,
                                       const std::string& reason,
                                       int64_t generation) {
  {
    MutexLock lock(&mutex_);
    const State current = state();
    VN_CHECK(current != INITIALIZED)
        << "connection_state_.get() != INITIALIZED";
    if (IsClosing(current) || current == WAIT_FOR_RECONNECT ||
        (generation != -1 && generation != last_reset_generation_.load())) {
      return;
    }
    SetStateUnmutexed(WAIT_FOR_RECONNECT);
    VN_LOG(kLogInfo) << "Resetting connection due to error "
                     << pbrpc::ErrorType_Name(error) << " " << reason;
  }
  // The transport may run the completion inside AsyncReset, holding its own
  // lock; the failing of requests (their callbacks) and the reconnect must
  // not run there. Whichever of the two arrives second runs PostReset.
  num_async_operations_.fetch_add(1);
  reset_arrivals_.store(0);
  transport_->AsyncReset(&transport_generation_, [this, error, reason] {
    if (reset_arrivals_.fetch_add(1) == 1) PostReset(error, reason);
  });
  if (reset_arrivals_.fetch_add(1) == 1) PostReset(error, reason);
}

void ConnectionHandle::PostReset(pbrpc::ErrorType error,
                                 const std::string& reason) {
  const int64_t queued = std::max<int64_t>(0, requests_to_send_.size());
  const int64_t in_flight = request_table_.size();
  {
    MutexLock lock(&mutex_);
    last_reset_generation_.store(transport_generation_);
    // No answer of the next channel may carry this one's number.
    connection_number_.store(0);
  }
  FailAllRequests(error, reason);

  int64_t delay_s;
  {
    MutexLock lock(&mutex_);
    const int64_t now_s = Clock::Get()->NowSteadySeconds();
    if (now_s > last_connect_attempt_s_) {
      delay_s = std::max<int64_t>(
          0, reconnect_backoff_s_ - (now_s - last_connect_attempt_s_));
    } else {
      delay_s = reconnect_backoff_s_;
    }
    reconnect_backoff_s_ =
        std::min(2 * reconnect_backoff_s_, max_reconnect_backoff_s_);
    backoff_generation_ = last_reset_generation_.load();
  }
  if (queued > 0 || in_flight > 0) {
    VN_LOG(kLogInfo) << "Resetting connection to " << GetTargetString()
                     << " with " << in_flight << " in-flight, " << queued
                     << ": " << pbrpc::ErrorType_Name(error) << " " << reason
                     << ". Reconnect in " << delay_s << "s";
  }
  if (delay_s == 0) {
    Connect();
  } else {
    GetDefaultTimer()->Schedule(connect_timer_,
                                delay_s * kSecondsInMilliseconds);
  }
  num_async_operations_.fetch_sub(1);
}

void ConnectionHandle::ReconnectAfterBackoff() {
  {
    MutexLock lock(&mutex_);
    // A timer that fired although a newer reset, a close or a connect
    // overtook it has nothing left to do.
    if (state() != WAIT_FOR_RECONNECT ||
        backoff_generation_ != last_reset_generation_.load()) {
      return;
    }
  }
  Connect();
}

void ConnectionHandle::Close(pbrpc::ErrorType error,
                             const std::string& reason) {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  {
    MutexLock lock(&mutex_);
    if (IsClosing(state())) return;
    SetStateUnmutexed(WAIT_FOR_CLOSE);
    endpoint = monitored_endpoint_;
  }
  if (endpoint != nullptr)
    endpoint->Unsubscribe(static_cast<const void*>(this));
  num_async_operations_.fetch_add(1);
  transport_->AsyncClose(
      [this, error, reason] { CloseHandler(error, reason); });
}

void ConnectionHandle::CloseInactive() {
  Close(pbrpc::NETWORK_ERROR, "Connection was inactive for too long");
}

void ConnectionHandle::CloseHandler(pbrpc::ErrorType error,
                                    const std::string& reason) {
  FailAllRequests(error, reason);
  std::function<void()> callback;
  {
    MutexLock lock(&mutex_);
    VN_CHECK(state() == WAIT_FOR_CLOSE)
        << "connection_state_.get() == WAIT_FOR_CLOSE";
    callback = std::move(close_callback_);
    close_callback_ = nullptr;
    SetStateUnmutexed(CLOSED);
  }
  // Without mutex_: the owner may take its own locks. The count held since
  // Close keeps the destructor waiting until this returns.
  if (callback) callback();
  // Requests that slipped into the queue after the walk above.
  FailQueuedIfNotSendable();
  num_async_operations_.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Periodic checks and the endpoint monitor.

void ConnectionHandle::CheckKeepAlive() {
  if (request_table_.empty()) return;
  const int64_t now = CoarseNanosNow();
  if (now - last_receive_ns_.load() <= kKeepAliveTimeoutNs) return;
  const int64_t generation = last_reset_generation_.load();
  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  if (endpoint != nullptr) endpoint->MarkDead();
  GetRpcClientMetrics().close_due_to_missing_keep_alive.Increment();
  last_receive_ns_.store(now);
  ResetGeneration(pbrpc::NETWORK_ERROR,
                  "Connection timed out, no responses or keep-alives",
                  generation);
}

void ConnectionHandle::OnEndpointStateChange(bool alive,
                                             bool restarted) noexcept {
  if (IsClosing(state())) return;
  DeferredReset what;
  if (restarted) {
    GetRpcClientMetrics().close_due_to_server_restart.Increment();
    what = kServerRestarted;
  } else if (alive) {
    return;
  } else {
    GetRpcClientMetrics().close_due_to_endpoint_monitor.Increment();
    what = kEndpointDead;
  }
  // The monitor may hold its locks here, and the reset fails requests
  // (their callbacks) and calls the transport: it runs on the timer pool,
  // for the connection that is current now.
  ScheduleDeferredReset(what, 0);
}

void ConnectionHandle::ScheduleDeferredReset(int32_t what, uint32_t call_id) {
  deferred_call_id_.store(call_id);
  deferred_reset_generation_.store(last_reset_generation_.load());
  pending_deferred_reset_.store(what);
  GetDefaultTimer()->Schedule(deferred_reset_timer_, 0);
}

void ConnectionHandle::RunDeferredReset() {
  const int32_t what = pending_deferred_reset_.exchange(kNoDeferredReset);
  if (what == kNoDeferredReset) return;
  const int64_t generation = deferred_reset_generation_.load();
  const State current = state();
  if (current == INITIALIZED || IsClosing(current)) return;
  std::string reason;
  switch (what) {
    case kServerRestarted:
      reason = "Server " + GetTargetString() + " has been restarted";
      break;
    case kEndpointDead:
      reason = "Endpoint is not available";
      break;
    default:
      reason = "Request " + std::to_string(deferred_call_id_.load()) +
               " was received on a different connection.";
      break;
  }
  ResetGeneration(pbrpc::NETWORK_ERROR, reason, generation);
}

// ---------------------------------------------------------------------------
// Sending.

void ConnectionHandle::SendRequest(
    const std::shared_ptr<ClientRequest>& request) {
  const State current = state();
  if (current == CONNECTING) {
    std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
    if (endpoint != nullptr && !endpoint->IsAlive()) {
      FailRequest(request, pbrpc::NETWORK_ERROR,
                  "Endpoint " + DescribeEndpoints() +
                      " is currently trying to connect but is probably dead, "
                      "aborting requests to avoid connect timeout");
      return;
    }
  }
  switch (current) {
    case INITIALIZED:
    case CONNECTING:
    case ALIVE:
      GetRpcClientMetrics().rpcs_ready_for_send.Increment();
      request->RequestSent();
      if (requests_to_send_.size() <= 0 && InternalSendRequest(request, 1)) {
        return;
      }
      requests_to_send_.Push(request);
      InternalSendRequest(nullptr, 1);
      // The state may have changed since it was read above, after the
      // reset or close had emptied the queue.
      FailQueuedIfNotSendable();
      return;
    case WAIT_FOR_CLOSE:
    case CLOSED:
      FailRequest(request, pbrpc::NETWORK_ERROR,
                  "Connection to '" + GetTargetString() + "' closed");
      return;
    case WAIT_FOR_RECONNECT:
      FailRequest(request, pbrpc::NETWORK_ERROR,
                  "Connection to '" + GetTargetString() +
                      "' failed, waiting for reconnect");
      return;
  }
}

void ConnectionHandle::FailQueuedIfNotSendable() {
  const State current = state();
  if (current != WAIT_FOR_RECONNECT && !IsClosing(current)) return;
  const std::string reason =
      current == WAIT_FOR_RECONNECT
          ? "Connection to '" + GetTargetString() +
                "' failed, waiting for reconnect"
          : "Connection to '" + GetTargetString() + "' closed";
  std::shared_ptr<ClientRequest> request;
  while (requests_to_send_.TryPop(&request)) {
    GetRpcClientMetrics().rpcs_ready_for_send.DecrementBy(1);
    FailRequest(request, pbrpc::NETWORK_ERROR, reason);
  }
}

bool ConnectionHandle::InternalSendRequest(
    std::shared_ptr<ClientRequest> request, int32_t nr_sync_sends) {
  std::vector<std::shared_ptr<ClientRequest>> requests;
  requests.reserve(
      static_cast<size_t>(std::max(send_batch_size_, nr_sync_sends)));
  if (request != nullptr) requests.push_back(std::move(request));

  if (!is_rdma_) {
    bool expected = false;
    if (!sending_.compare_exchange_strong(expected, true)) return false;
  }
  num_async_operations_.fetch_add(1);
  if (state() != ALIVE) {
    if (!is_rdma_) sending_.store(false);
    num_async_operations_.fetch_sub(1);
    return false;
  }
  const int64_t generation = last_reset_generation_.load();
  requests_between_to_send_and_request_table_.fetch_add(1);

  const size_t wanted =
      static_cast<size_t>(std::max(nr_sync_sends, send_batch_size_));
  while (requests.size() < wanted) {
    std::shared_ptr<ClientRequest> next;
    if (!requests_to_send_.TryPop(&next)) break;
    requests.push_back(std::move(next));
  }
  if (requests.empty()) {
    if (!is_rdma_) sending_.store(false);
    num_async_operations_.fetch_sub(1);
    requests_between_to_send_and_request_table_.fetch_sub(1);
    // A request queued while sending_ was held would wait for nobody.
    if (requests_to_send_.size() > 0) {
      return InternalSendRequest(nullptr, nr_sync_sends);
    }
    return false;
  }

  if (request_table_.empty()) last_receive_ns_.store(CoarseNanosNow());
  std::vector<unsigned int> call_ids;
  call_ids.reserve(requests.size());
  // Read again now that the channel is made (it holds for the requests
  // until they leave): a sync over it then vouches for them.
  const int64_t newest = NewestConnectionNumber();
  for (const std::shared_ptr<ClientRequest>& rq : requests) {
    VN_CHECK(rq->deadline_ms() != 0) << "rq->deadline_ms() != steady_ms_t(0)";
    // Runs are not told to this client's requests (SameRunByPing).
    rq->set_sent_under(newest, 0);
    const bool inserted = request_table_.Insert(
        rq->call_id(), RequestTableEntry{rq, nullptr, nullptr});
    VN_CHECK(inserted) << "call id " << rq->call_id() << " is in flight twice";
    call_ids.push_back(rq->call_id());
  }
  const int32_t n = static_cast<int32_t>(requests.size());
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  metrics.rpcs_ready_for_send.DecrementBy(n);
  metrics.rpcs_in_flight.IncrementBy(n);
  metrics.batch_send.Add(n, 1);
  requests_between_to_send_and_request_table_.fetch_sub(1);
  num_sending_.fetch_add(n);
  num_async_operations_.fetch_add(n - 1);

  VN_CHECK(nr_sync_sends >= 0) << "nr_sync_sends >= 0";
  const int32_t remaining =
      nr_sync_sends != 0 ? nr_sync_sends - n : send_batch_size_;
  auto on_sent = [this, generation, remaining](
                     const std::vector<unsigned int>& ids,
                     TransportInterface::TransportError error,
                     const std::string& text, long transport_generation) {
    SendHandler(ids, error, text, transport_generation, generation, remaining);
  };
  if (nr_sync_sends != 0) {
    transport_->SyncSendRequest(call_ids, requests, std::move(on_sent));
  } else {
    transport_->AsyncSendRequest(call_ids, requests, std::move(on_sent));
  }
  return true;
}

void ConnectionHandle::SendHandler(const std::vector<unsigned int>& call_ids,
                                   TransportInterface::TransportError error,
                                   const std::string& text,
                                   int64_t /*generation*/,
                                   int64_t sent_generation, int32_t remaining) {
  const int32_t n = static_cast<int32_t>(call_ids.size());
  const int32_t previous = num_sending_.fetch_sub(n);
  VN_CHECK(previous >= n)
      << "Completed more requests than were sending in the first place";
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  if (error == TransportInterface::SUCCESS) {
    std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
    if (endpoint != nullptr) endpoint->AddRequestsInFlight(n);
    metrics.rpc_sent.IncrementBy(n);
    last_send_ns_.store(CoarseNanosNow());
    if (previous == n && !is_rdma_) sending_.store(false);
    InternalSendRequest(nullptr, std::max(remaining, 0));
    num_async_operations_.fetch_sub(n);
    return;
  }
  if (previous == n && !is_rdma_) sending_.store(false);
  const bool closing = IsClosing(state());
  const std::string reason =
      closing ? "Closed during send" : "Failed to send: " + text;
  for (unsigned int call_id : call_ids) {
    RequestTableEntry entry;
    if (request_table_.Erase(call_id, &entry)) {
      FailInFlightRequest(entry, pbrpc::NETWORK_ERROR, reason);
    }
  }
  if (closing) {
    metrics.dropped_connections.IncrementBy(n);
  } else {
    // The generation the requests went out on: when the transport has been
    // reset since, this failure is the old channel's and resets nothing.
    ResetGeneration(pbrpc::NETWORK_ERROR, reason, sent_generation);
  }
  num_async_operations_.fetch_sub(n);
}

// ---------------------------------------------------------------------------
// Failing.

void ConnectionHandle::FailRequest(
    const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType error,
    const std::string& reason) {
  const bool found = request_table_.Find(request->call_id());
  VN_CHECK(!found) << "Request ID to fail is present in request table: "
                   << request->call_id();
  pbrpc::RPCHeader::ErrorResponse response;
  response.set_error_type(error);
  response.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  response.set_error_message(reason);
  request->callback()->OnFailure(response, inline_callbacks_,
                                 /*from_server=*/false);
}

void ConnectionHandle::FailInFlightRequest(const RequestTableEntry& entry,
                                           pbrpc::ErrorType error,
                                           const std::string& reason) {
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  metrics.rpcs_in_flight.DecrementBy(1);
  if (entry.request->interim_response_received()) {
    metrics.streaming_rpcs_in_flight.DecrementBy(1);
  }
  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  if (endpoint != nullptr) endpoint->OnRequestFinished();
  CompleteAfterInterims(entry, [this, request = entry.request, error, reason] {
    FailRequest(request, error, reason);
  });
}

void ConnectionHandle::FailAllRequests(pbrpc::ErrorType error,
                                       const std::string& reason) {
  std::shared_ptr<ClientRequest> request;
  while (requests_to_send_.TryPop(&request)) {
    GetRpcClientMetrics().rpcs_ready_for_send.DecrementBy(1);
    FailRequest(request, error, reason);
  }
  for (auto key = request_table_.KeysBegin(); key.Valid(); ++key) {
    RequestTableEntry entry;
    if (request_table_.Erase(*key, &entry)) {
      FailInFlightRequest(entry, error, reason);
    }
  }
}

bool ConnectionHandle::DropIfCancelledOrTimedOut(RequestTableEntry* entry,
                                                 int64_t now_ms,
                                                 bool* dropped) {
  const ClientRequest& request = *entry->request;
  VN_CHECK(request.deadline_ms() > 0)
      << "RequestSent should have been called before";
  const bool result = request.IsCancelled() || request.deadline_ms() < now_ms;
  *dropped = result;
  return result;
}

void ConnectionHandle::CheckTimeouts() {
  const int64_t now_ms = Clock::Get()->NowSteadyMillis();
  // A time-out resets the connection that the request went out on, not a
  // successor that a reset during the walk has already made.
  const int64_t generation = last_reset_generation_.load();
  for (auto key = request_table_.KeysBegin(); key.Valid(); ++key) {
    const uint32_t call_id = *key;
    bool dropped = false;
    RequestTableEntry entry;
    request_table_.UpdateAndMaybeErase(
        call_id,
        [now_ms, &dropped](RequestTableEntry* candidate) {
          return DropIfCancelledOrTimedOut(candidate, now_ms, &dropped);
        },
        &entry);
    // Not dropped: a response, a failure or a reset took it first, or it
    // is still within its deadline.
    if (!dropped) continue;
    if (entry.request->IsCancelled()) {
      const std::string reason = "Request was canceled by user";
      GetRpcClientMetrics().cancelled_requests.Increment();
      FailInFlightRequest(entry, pbrpc::CANCELLED, reason);
      VN_LOG(kLogInfo) << "Request call_id=" << call_id
                       << " failed with: " << reason;
      continue;
    }
    GetRpcClientMetrics().timed_out_requests.IncrementBy(
        "rpc-target=" + entry.request->target_descriptor().target(), 1);
    FailInFlightRequest(entry, pbrpc::NETWORK_ERROR, "Request timed out");
    ResetGeneration(pbrpc::NETWORK_ERROR, "Request on connection timed out",
                    generation);
    break;
  }
}

bool ConnectionHandle::IsBusy() {
  return request_table_.size() >= kBusyRequests;
}

bool ConnectionHandle::IsIdleSince(int64_t steady_ns) {
  return last_send_ns_.load() < steady_ns && requests_to_send_.size() <= 0 &&
         requests_between_to_send_and_request_table_.load() == 0 &&
         request_table_.empty();
}

// ---------------------------------------------------------------------------
// Receiving.

void ConnectionHandle::CompleteAfterInterims(const RequestTableEntry& entry,
                                             std::function<void()> complete) {
  if (entry.gate != nullptr) {
    MutexLock lock(&entry.gate->mutex);
    if (entry.gate->delivering > 0) {
      // The last interim delivery to return runs it.
      entry.gate->completion = std::move(complete);
      return;
    }
  }
  complete();
}

void ConnectionHandle::ReceiveHandler(
    TransportInterface::TransportError error, const std::string& text,
    const BufferView& header, const BufferView& message, const BufferView& data,
    int64_t generation, int32_t response_number, TraceLog* /*trace*/) noexcept {
  AsyncOperation operation(&num_async_operations_);
  if (error != TransportInterface::SUCCESS) {
    if (!IsClosing(state())) {
      ResetGeneration(pbrpc::NETWORK_ERROR, text, generation);
    }
    return;
  }
  // A message of a channel that a reset has replaced: its requests were
  // failed with the reset.
  if (generation < last_reset_generation_.load()) return;

  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  last_receive_ns_.store(CoarseNanosNow());
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  if (header.empty()) {
    metrics.keep_alive_received.Increment();
    if (endpoint != nullptr) endpoint->OnResponseReceived(/*interim=*/true);
    return;
  }
  metrics.received_size.Add(
      header.size() + message.size() + data.size() + RecordMarker::kSize, 1);
  const int64_t received_ns = Clock::Get()->NowSteadyNanos();

  google::protobuf::ArenaOptions options;
  options.start_block_size = kArenaFirstBlock;
  options.max_block_size = kArenaMaxBlock;
  google::protobuf::Arena arena(options);
  auto* parsed =
      google::protobuf::Arena::CreateMessage<pbrpc::RPCHeader>(&arena);
  std::string parse_error;
  const pbrpc::ErrorType parse_result = ParseRpcResponse(
      header, message, GetTargetString(), parsed, &parse_error);
  if (parse_result != 0) {
    ResetGeneration(parse_result, parse_error, generation);
    return;
  }
  const uint32_t call_id = parsed->call_id();
  RequestTableEntry entry;
  if (!request_table_.Find(call_id, &entry)) {
    HandleUnknownResponse(call_id, *parsed, generation);
    return;
  }
  const bool interim = parsed->interim_response();
  if ((!interim && response_number == 1) ||
      response_number == TransportInterface::NO_RESPONSE_NUMBER) {
    ProcessOrderedResponse(interim, call_id, *parsed, message, data,
                           entry.request, received_ns);
    return;
  }

  std::shared_ptr<MessageSorter> sorter = entry.sorter;
  if (sorter == nullptr) {
    const bool present =
        request_table_.Update(call_id, [&sorter](RequestTableEntry* current) {
          if (current->sorter == nullptr) {
            current->sorter = std::make_shared<MessageSorter>();
          }
          sorter = current->sorter;
        });
    if (!present) {
      VN_LOG(kLogError) << "call_id=" << call_id
                        << ": Request no longer present in request table on "
                           "sorter creation";
      return;
    }
  }
  // The arena dies with this handler; a response that waits in the sorter
  // keeps its own copy of the header and its own view references.
  auto header_copy = std::make_shared<pbrpc::RPCHeader>(*parsed);
  sorter->AddResponse(
      response_number, [this, interim, call_id, header_copy, message, data,
                        request = entry.request, received_ns] {
        ProcessOrderedResponse(interim, call_id, *header_copy, message, data,
                               request, received_ns);
      });
}

void ConnectionHandle::ProcessOrderedResponse(
    bool interim, uint32_t call_id, const pbrpc::RPCHeader& header,
    const BufferView& message, const BufferView& data,
    const std::shared_ptr<ClientRequest>& request, int64_t received_ns) {
  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  RpcClientMetrics& metrics = GetRpcClientMetrics();
  if (interim) {
    // Marks the delivery under the stripe lock, so that a failure or the
    // final response that removes the request meanwhile waits for it.
    std::shared_ptr<InterimGate> gate;
    std::shared_ptr<ClientRequest> filed;
    const bool present =
        request_table_.Update(call_id, [&](RequestTableEntry* current) {
          if (current->gate == nullptr) {
            current->gate = std::make_shared<InterimGate>();
          }
          gate = current->gate;
          filed = current->request;
          MutexLock lock(&gate->mutex);
          ++gate->delivering;
        });
    if (!present) {
      VN_LOG(kLogInfo) << "Request call_id=" << call_id
                       << " was originially found but is no longer present "
                          "while processing response";
      return;
    }
    VN_CHECK(filed.get() == request.get()) << "entry.request.get() == rq";
    metrics.interim_responses.Increment();
    if (endpoint != nullptr) endpoint->OnResponseReceived(/*interim=*/true);
    if (!request->interim_response_received()) {
      metrics.streaming_rpcs_in_flight.IncrementBy(1);
    }
    request->SetInterimResponseReceived();
    request->callback()->OnInterimResponse(header, message, DataViews(data),
                                           inline_callbacks_);
    metrics.response_processing_time.Add(
        Clock::Get()->NowSteadyNanos() - received_ns, 1);
    std::function<void()> completion;
    {
      MutexLock lock(&gate->mutex);
      if (--gate->delivering == 0 && gate->completion) {
        completion = std::move(gate->completion);
        gate->completion = nullptr;
      }
    }
    if (completion) completion();
    return;
  }

  RequestTableEntry entry;
  if (!request_table_.Erase(call_id, &entry)) {
    VN_LOG(kLogInfo) << "Request call_id=" << call_id
                     << " was originially found but is no longer present "
                        "while processing response";
    return;
  }
  VN_CHECK(entry.request.get() == request.get()) << "entry.request.get() == rq";
  latency_log_.Log(request->send_time_ns(), received_ns, "");
  metrics.request_roundtrip_latency.Add(received_ns - request->send_time_ns(),
                                        1);
  metrics.rpcs_in_flight.DecrementBy(1);
  if (endpoint != nullptr) endpoint->OnResponseReceived(/*interim=*/false);
  if (request->interim_response_received()) {
    metrics.streaming_rpcs_in_flight.DecrementBy(1);
  }
  if (entry.gate == nullptr) {
    // The common case: no interim part of this request is being delivered,
    // so the views are handed over without a copy.
    if (header.has_error_response()) {
      request->callback()->OnFailure(header.error_response(), inline_callbacks_,
                                     /*from_server=*/true);
    } else {
      if (endpoint != nullptr) {
        request->SetAnsweringConnection(endpoint, connection_number_.load());
      }
      request->callback()->Finish(header, message, DataViews(data),
                                  /*run_inline=*/true);
    }
  } else {
    if (endpoint != nullptr) {
      request->SetAnsweringConnection(endpoint, connection_number_.load());
    }
    auto header_copy = std::make_shared<pbrpc::RPCHeader>(header);
    CompleteAfterInterims(entry, [this, header_copy, message, data, request] {
      if (header_copy->has_error_response()) {
        request->callback()->OnFailure(header_copy->error_response(),
                                       inline_callbacks_,
                                       /*from_server=*/true);
      } else {
        request->callback()->Finish(*header_copy, message, DataViews(data),
                                    /*run_inline=*/true);
      }
    });
  }
  metrics.response_processing_time.Add(
      Clock::Get()->NowSteadyNanos() - received_ns, 1);
}

void ConnectionHandle::HandleUnknownResponse(uint32_t call_id,
                                             const pbrpc::RPCHeader& header,
                                             int64_t generation) {
  const std::string description = DescribeEndpoints();
  std::string debug = "No debug info";
  if (endpoint_monitor_ != nullptr) {
    const int64_t now = CoarseNanosNow();
    int64_t last = last_tcp_statistics_refresh_ns_.load();
    if (now - last >= kTcpStatisticsRefreshSpacingNs &&
        last_tcp_statistics_refresh_ns_.compare_exchange_strong(last, now)) {
      endpoint_monitor_->RefreshTcpStatistics();
    }
  }
  Expected<uint16_t> local_port = transport_->GetLocalPort();
  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  if (local_port.has_value() && endpoint != nullptr) {
    debug = endpoint->ToString(*local_port);
  }
  const std::string response = ToShortTextRedacted(header);
  if (is_rdma_) {
    VN_LOG(kLogInfo) << "Queue pair client received response for unknown "
                        "request (probably cancelled by user) from "
                     << description << " (call id = " << call_id << ")."
                     << " Response: " << response;
    return;
  }
  const bool claimed =
      other_connections_ &&
      other_connections_(call_id, description, debug, response);
  if (claimed) {
    GetRpcClientMetrics().unknown_request_different_connection.Increment();
    ResetGeneration(pbrpc::NETWORK_ERROR,
                    "Unexpectedly received response " +
                        std::to_string(call_id) + " on wrong connection " +
                        description,
                    generation);
    return;
  }
  GetRpcClientMetrics().unknown_request_probably_cancelled.Increment();
  VN_LOG(kLogInfo) << "Multi core client received response for unknown "
                      "request (probably cancelled by user) from "
                   << description << " (call id = " << call_id << ")."
                   << " Response: " << response;
}

bool ConnectionHandle::MaybeCancelRequest(uint32_t call_id,
                                          const std::string& received_on,
                                          const std::string& received_on_debug,
                                          const std::string& response) {
  RequestTableEntry entry;
  if (!request_table_.Find(call_id, &entry)) return false;
  std::string debug = "No debug info";
  Expected<uint16_t> local_port = transport_->GetLocalPort();
  std::shared_ptr<MonitoredEndpoint> endpoint = CopyMonitoredEndpoint();
  if (local_port.has_value() && endpoint != nullptr) {
    debug = endpoint->ToString(*local_port);
  }
  const std::string description = DescribeEndpoints();
  GetRpcClientMetrics().unknown_request_different_connection_instances.Append(
      std::to_string(call_id) + ": Sent on " + description + "; Received on " +
      received_on + "\n");
  if (IsLogLevelEnabled(kLogError)) {
    VN_LOG(kLogError) << "Network Problems! Found request " << call_id
                      << " in connection " << description << "(" << debug << ")"
                      << " for response received on " << received_on << "("
                      << received_on_debug << "), response: " << response
                      << "\nRequest: " << GetRPCHeaderAsString(*entry.request);
  }
  // The caller walks the connection pools under their locks, and the reset
  // completes requests through their callbacks, which may send again: it
  // runs on the timer pool.
  ScheduleDeferredReset(kRequestOnOtherConnection, call_id);
  return true;
}

// ---------------------------------------------------------------------------
// Descriptions.

std::string ConnectionHandle::DescribeEndpoints() {
  std::ostringstream out;
  out << target_ << "(remote{" << GetTargetString() << "}";
  Expected<std::string> local_address = transport_->GetLocalAddress();
  Expected<uint16_t> local_port = transport_->GetLocalPort();
  if (local_address.has_value() && local_port.has_value()) {
    out << " local{" << *local_address << ":" << *local_port << "}";
  } else {
    out << " local{unavailable}";
  }
  Expected<std::string> endpoint_address = transport_->GetEndpointAddress();
  Expected<uint16_t> endpoint_port = transport_->GetEndpointPort();
  if (endpoint_address.has_value() && endpoint_port.has_value()) {
    out << " target_remote{" << *endpoint_address << ":" << *endpoint_port
        << "}";
  } else {
    out << " target_remote{unavailable}";
  }
  Expected<std::string> remote_address = transport_->GetRemoteAddress();
  Expected<uint16_t> remote_port = transport_->GetRemotePort();
  if (remote_address.has_value() && remote_port.has_value()) {
    out << " real_remote{" << *remote_address << ":" << *remote_port << "}";
  } else {
    out << " real_remote{unavailable}";
  }
  Expected<std::string> file_handle = transport_->GetFileHandle();
  if (file_handle.has_value()) out << " filehandle{" << *file_handle << "}";
  out << ")";
  return out.str();
}

std::ostream& operator<<(std::ostream& os, ConnectionHandle& handle) {
  return os << "ConnectionHandle{" << handle.DescribeEndpoints() << "}";
}

}  // namespace varnelo::rpc
