// Copyright the libvarnelo authors.

#include "rpc/retry_context.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/time_format.h"
#include "net/rpc_client.h"
#include "net/rpc_frame.h"
#include "net/target_connection_pool.h"
#include "rpc/access_key_repository.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/retry_context_trace.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_status_page.h"
#include "tasks/registered_timer.h"
#include "tasks/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging/latency_log.h"

namespace varnelo::rpc {

namespace {

// One warning per this many unsigned requests, per kind of key, and per
// this many interim responses that their callers do not take.
constexpr int kUnregisteredKeyLogEvery = 100;
// The network client refuses shorter time-outs.
constexpr int64_t kMinRequestTimeoutMs = 1000;
// Timer delays must stay below one day.
constexpr int64_t kMaxDelayMs = kSecondsInDay * kSecondsInMilliseconds / 2;

std::atomic<uint32_t> unregistered_context_warnings{0};
std::atomic<uint32_t> unregistered_key_warnings{0};
std::atomic<uint32_t> unexpected_interim_warnings{0};

GlobalConstant<bool>& LatencyLogEnabled() {
  static NoDestructor<GlobalConstant<bool>> constant(
      "enable_latency_log_retry_context", false,
      "Enable latency log for component retry_context");
  return *constant;
}

LatencyLog& RetryContextLatencyLog() {
  static NoDestructor<LatencyLog> log("retry_context", "interface_id,proc_id",
                                      LatencyLogEnabled());
  return *log;
}

// The tunable only: the "delayed_call" pool is made by the first call
// that needs it. Made at load, its threads would run in every process
// that merely loads the library, and a process forked from such a parent
// would inherit the pool without them: its retries would wait for ever.
[[maybe_unused]] const bool kRetryContextRegisteredAtLoad =
    (LatencyLogEnabled(), true);

pbrpc::RPCHeader::ErrorResponse MakeError(pbrpc::ErrorType type,
                                          const std::string& message) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  return error;
}

// The network client hands the message part of the frame, checksum record
// first (its checksum already checked); the control parses what follows.
BufferView WithoutChecksumRecord(const BufferView& message_part) {
  if (message_part.size() <= kChecksumRecordSize) return BufferView();
  return message_part.CreateView(
      Range(kChecksumRecordSize, message_part.size() - kChecksumRecordSize));
}

bool ShouldWarn(std::atomic<uint32_t>* counter) {
  return counter->fetch_add(1, std::memory_order_relaxed) %
             kUnregisteredKeyLogEvery ==
         0;
}

}  // namespace

Executor* RetryContext::DelayedCallExecutor() {
  static NoDestructor<ThreadPoolExecutor> executor("delayed_call",
                                                   DelayedCallThreads().Get());
  return executor.get();
}

RetryContext::RetryContext(RpcChannel* channel, const char* method_name,
                           std::shared_ptr<ClientRequestData> request_data,
                           RpcControl* control, TraceLog* trace_context,
                           LoggingDetailsCallback logging_details_cb)
    : channel_(channel),
      method_name_(method_name),
      client_request_data_(std::move(request_data)),
      control_(control),
      initial_call_id_(client_request_data_->call_id()),
      retry_mode_(GetRpcRetryMode()),
      trace_context_(trace_context),
      executor_(DelayedCallExecutor()),
      start_time_(Clock::Get()->NowSteadyNanos()),
      logging_details_cb_(std::move(logging_details_cb)) {
  control_->SetCallControl(this);
}

RetryContext::~RetryContext() = default;

void RetryContext::Call() {
  if (IsCancelRequested()) {
    CompleteWithError(pbrpc::CANCELLED,
                      "Request cancelled by user before resolve", false);
    return;
  }
  channel_->SendViaCurrentTarget(this, trace_context_);
}

void RetryContext::SendRpc(
    std::shared_ptr<const RpcChannel::CachedConnection> attempt_target) {
  const std::string& target = attempt_target->target;
  if (IsCancelRequested()) {
    CompleteWithError(pbrpc::CANCELLED, "Request cancelled by user before send",
                      false);
    return;
  }
  // The stub handed the channel a mutable request; the request data keeps
  // it const because nothing but the preparation callback may change it.
  auto* request = const_cast<google::protobuf::Message*>(
      client_request_data_->request_message());
  pbrpc::RPCHeader::ErrorResponse prepare_error;
  channel_->PrepareRequest(control_->prepare_request_callback(), request,
                           target, &prepare_error);
  if (prepare_error.has_error_type()) {
    RequestFailed(prepare_error, false);
    return;
  }
  client_request_data_->SetRpcTarget(target);
  if (!request->IsInitialized()) {
    // Redacted: a request may carry secrets, and this text reaches the log
    // and the caller's exception.
    const std::string text =
        "Request is not valid. Not all required fields have been "
        "initialized: " +
        request->InitializationErrorString() +
        " got: " + ToTextRedacted(*request);
    VN_LOG(kLogError) << text;
    CompleteWithError(pbrpc::IO_ERROR, text, false);
    return;
  }
  SignRequest();
  client_request_data_->ClearSerialized();
  if (!client_request_data_->SerializeToInternalBuffer()) {
    CompleteWithError(pbrpc::IO_ERROR,
                      "Could not serialize request. Incomplete protobuf?",
                      false);
    return;
  }
  const int64_t timeout_ms = GetRequestTimeoutMs();
  RpcStatusPage::Get()->RegisterRpcAttempt(
      initial_call_id_, steady_ns_t(start_time_), method_name_,
      client_request_data_->call_id(), attempt_target->descriptor_text,
      client_request_data_, timeout_ms);
  TraceSendRpc(initial_call_id_, method_name_, client_request_data_->call_id(),
               attempt_target->descriptor_text, client_request_data_->header(),
               *request);

  // The client request and the context hold the target: the channel may
  // replace its cached one at any time.
  TargetConnectionPool* const connection = attempt_target->connection.get();
  std::shared_ptr<ClientRequest> client_request =
      MakeClientRequest(attempt_target);
  if (client_request == nullptr) {
    // Cancelled while the attempt was being prepared: it never goes out.
    CompleteWithError(pbrpc::CANCELLED, "Request cancelled by user before send",
                      false);
    return;
  }
  // Before the hand-over: from then on the call may end at any moment.
  if (!attempt_target->descriptor.use_rdma()) {
    control_->NoteAnswerIsRoundTripAway();
  }
  std::string stopped_reason;
  if (!HandOver(connection, client_request, &stopped_reason)) {
    RequestFailed(MakeError(pbrpc::CANCELLED, stopped_reason), false);
  }
}

bool RetryContext::HandOver(TargetConnectionPool* connection,
                            const std::shared_ptr<ClientRequest>& request,
                            std::string* stopped_reason) {
  bool taken = true;
  try {
    if (connection != nullptr) {
      connection->sendRequest(request);
    } else {
      channel_->client()->SendRequest(request);
    }
  } catch (const ClientStoppedException& e) {
    taken = false;
    *stopped_reason = e.what();
  }
  std::optional<HeldEnd> held;
  {
    MutexLock lock(&mutex_);
    handing_over_ = false;
    held.swap(held_end_);
  }
  // With no end held, the network client may end the attempt, and with
  // it the call, on its own thread from here on: `this` is not touched
  // again unless the client did not take the request.
  if (!held.has_value()) return taken;
  if (held->error.has_value()) {
    RequestFailed(*held->error, /*run_inline=*/false);
  } else {
    FinishAttempt(std::move(held->message), std::move(held->data),
                  /*run_inline=*/false);
  }
  return true;
}

bool RetryContext::HoldWhileHandingOver(HeldEnd* end) {
  MutexLock lock(&mutex_);
  if (!handing_over_) return false;
  VN_CHECK(!held_end_.has_value()) << "an attempt ends once";
  held_end_.emplace(std::move(*end));
  return true;
}

std::shared_ptr<ClientRequest> RetryContext::MakeClientRequest(
    std::shared_ptr<const RpcChannel::CachedConnection> target) {
  const int64_t timeout_ms = GetRequestTimeoutMs();
  auto request = std::make_shared<ClientRequest>(
      target->descriptor, client_request_data_->call_id(),
      client_request_data_->header().request_header().priority(),
      /*is_fifo=*/false, client_request_data_->GetSendBuffers(),
      static_cast<int32_t>(timeout_ms), this);
  request->set_data_sink(control_->response_data_sink());
  request->set_socket_client_turn(control_->socket_client_turn());
  MutexLock lock(&mutex_);
  client_request_handle_ = request;
  request_target_ = std::move(target);
  if (cancel_requested_) return nullptr;
  request_in_flight_ = true;
  handing_over_ = true;
  return request;
}

void RetryContext::SignRequest() {
  const pbrpc::RPCHeader& header = client_request_data_->header();
  if (!header.request_header().has_delegation_credentials()) return;
  const std::string key_id =
      header.request_header().delegation_credentials().access_key_id();
  if (key_id.empty()) return;
  AccessKeyRepository& keys = AccessKeyRepository::Get();
  if (IsAccessContext(key_id)) {
    const AccessKey key = keys.GetAccessKeyForContext(key_id);
    if (!key.key_id.empty()) {
      client_request_data_->SignWithAccessKey(key.key_id, key.secret);
    } else if (ShouldWarn(&unregistered_context_warnings)) {
      VN_LOG(kLogWarning) << "Access key for context " << key_id.substr(1)
                          << " not yet registered with client";
    }
    return;
  }
  const std::string secret = keys.GetSecretForAccessKeyId(key_id);
  if (!secret.empty()) {
    client_request_data_->SignWithAccessKey(key_id, secret);
  } else if (ShouldWarn(&unregistered_key_warnings)) {
    VN_LOG(kLogWarning) << "Access key id " << key_id
                        << " not yet registered with client";
  }
}

void RetryContext::OnTargetUnresolvable(const std::string& target,
                                        bool all_unresolvable) {
  std::string message = "Could not resolve target: " + target + ". ";
  pbrpc::ErrorType type;
  if (all_unresolvable) {
    message += "All channel targets are permanently unresolvable.";
    type = pbrpc::ENTITY_NOT_FOUND;
  } else if (channel_->GetTargetCount() < 2) {
    message += "Assuming transient error, will retry.";
    type = pbrpc::IO_ERROR;
  } else {
    message += "Will try other replicas.";
    type = pbrpc::RETRY_OTHER_IMMEDIATELY;
  }
  client_request_data_->SetRpcTarget(target);
  RequestFailed(MakeError(type, message), false, FailedAt::kResolution);
}

void RetryContext::Finish(const pbrpc::RPCHeader& /*header*/,
                          BufferView message, std::vector<BufferView> data,
                          bool run_inline) {
  HeldEnd end{std::move(message), std::move(data), std::nullopt};
  if (HoldWhileHandingOver(&end)) return;
  FinishAttempt(std::move(end.message), std::move(end.data), run_inline);
}

void RetryContext::FinishAttempt(BufferView message,
                                 std::vector<BufferView> data,
                                 bool run_inline) {
  {
    MutexLock lock(&mutex_);
    request_in_flight_ = false;
  }
  const int64_t now = Clock::Get()->NowSteadyNanos();
  const int64_t duration = now - start_time_;
  LatencyLog& latency_log = RetryContextLatencyLog();
  if (latency_log.IsEnabled()) {
    latency_log.Log(start_time_, now,
                    std::to_string(client_request_data_->interface_id()) + "," +
                        std::to_string(client_request_data_->proc_id()));
  }
  RpcStatusPage::Get()->CompleteAttempt(initial_call_id_,
                                        steady_ns_t(start_time_), method_name_,
                                        client_request_data_, now, nullptr);
  TraceFinishRpc(initial_call_id_, method_name_, now, duration);
  if (retry_state_.attempts() > 1) {
    std::string target;
    std::string host_and_port = "unknown";
    {
      MutexLock lock(&mutex_);
      if (client_request_handle_ != nullptr) {
        target = client_request_data_->rpc_target();
        host_and_port =
            client_request_handle_->target_descriptor().HostAndPort();
      }
    }
    VN_LOG(kLogWarning) << "Request " << DescribeRequestForLogging() << "to "
                        << target << "@" << host_and_port
                        << " finished successfully after "
                        << FormatDuration(duration) << " and "
                        << retry_state_.attempts()
                        << " attempts. Initial call id: " << initial_call_id_
                        << "; Last error: "
                        << (last_error_ != nullptr
                                ? ToShortTextRedacted(*last_error_)
                                : std::string());
  }
  {
    MutexLock lock(&mutex_);
    if (client_request_handle_ != nullptr) {
      control_->SetConnectionEpoch(client_request_handle_->connection_epoch());
    }
  }
  const std::string target_text = ReleaseAttempt();
  // The network layer hands at most one data view per response.
  BufferView data_view = data.empty() ? BufferView() : std::move(data.front());
  control_->RequestCompleted(
      WithoutChecksumRecord(message), std::move(data_view), nullptr,
      std::string(), trace_context_, duration,
      retry_state_.FirstAttemptWasSuccessful(), initial_call_id_, start_time_,
      target_text, run_inline);
  // The control no longer knows the call, so no cancel can reach it.
  delete this;
}

void RetryContext::OnInterimResponse(const pbrpc::RPCHeader& header,
                                     BufferView message,
                                     std::vector<BufferView> data,
                                     bool run_inline) {
  if (!control_->accepts_interim_responses()) {
    // The caller waits for one answer: handed an interim one, it would
    // take it for the end of the call while the call still runs. The
    // frame's views go with it; the final response ends the call.
    if (ShouldWarn(&unexpected_interim_warnings)) {
      VN_LOG(kLogWarning) << "Request " << DescribeRequestForLogging()
                          << "received an interim response, which it does "
                             "not take; waiting for the final one";
    }
    return;
  }
  if (retry_state_.attempts() > 1) {
    VN_LOG(kLogWarning) << "Request " << DescribeRequestForLogging()
                        << "successfully received interim response after "
                        << retry_state_.attempts()
                        << " attempts. Initial call id: " << initial_call_id_
                        << "; Last error: "
                        << (last_error_ != nullptr
                                ? ToShortTextRedacted(*last_error_)
                                : std::string());
    last_error_.reset();
  }
  retry_state_.ResetAttempts();
  BufferView data_view = data.empty() ? BufferView() : std::move(data.front());
  control_->AddInterimResponse(initial_call_id_, start_time_,
                               WithoutChecksumRecord(message),
                               std::move(data_view), run_inline);
}

void RetryContext::OnFailure(const pbrpc::RPCHeader::ErrorResponse& error,
                             bool run_inline, bool /*from_server*/) {
  HeldEnd end{BufferView(), {}, error};
  if (HoldWhileHandingOver(&end)) return;
  RequestFailed(error, run_inline);
}

void RetryContext::RequestFailed(const pbrpc::RPCHeader::ErrorResponse& error,
                                 bool run_inline, FailedAt failed_at) {
  const int64_t now = Clock::Get()->NowSteadyNanos();
  const int64_t duration = now - start_time_;
  pbrpc::RPCHeader::ErrorResponse final_error = error;
  switch (Fail(error, duration, now, failed_at)) {
    case kCallAfterDelay:
      CallAfterDelay();
      return;
    case kCallImmediately:
      ScheduleImmediateCall();
      return;
    case kCancelled:
      final_error.set_error_type(pbrpc::CANCELLED);
      final_error.set_error_message("Request cancelled");
      break;
    case kGiveUp:
      final_error.set_error_type(pbrpc::RETRY);
      final_error.set_error_message(
          "Giving up due to interactive retry mode. Last error: " +
          ToShortTextRedacted(error));
      break;
    case kHandOver:
      break;
  }
  EndCall(BufferView(), BufferView(), &final_error, run_inline);
}

void RetryContext::CompleteWithError(pbrpc::ErrorType type,
                                     const std::string& message,
                                     bool run_inline) {
  const pbrpc::RPCHeader::ErrorResponse error = MakeError(type, message);
  EndCall(BufferView(), BufferView(), &error, run_inline);
}

void RetryContext::EndCall(BufferView message, BufferView data,
                           const pbrpc::RPCHeader::ErrorResponse* error,
                           bool run_inline) {
  const int64_t duration = Clock::Get()->NowSteadyNanos() - start_time_;
  const std::string target_text = ReleaseAttempt();
  control_->RequestCompleted(
      std::move(message), std::move(data), error, DescribeRequestForLogging(),
      trace_context_, duration, retry_state_.FirstAttemptWasSuccessful(),
      initial_call_id_, start_time_, target_text, run_inline);
  // The control no longer knows the call, so no cancel can reach it; its
  // owner may already have destroyed it and the channel, which the context
  // does not touch any more.
  delete this;
}

RetryContext::FailAction RetryContext::Fail(
    const pbrpc::RPCHeader::ErrorResponse& error, int64_t duration_ns,
    int64_t now_ns, FailedAt failed_at) {
  if (call_options_ == nullptr) {
    call_options_ = BuildCallOptions();
    retry_state_.Initialize(call_options_);
  }
  GetRpcMetrics().rpc_channel_error_code.IncrementBy(ErrorCodeQualifier(error),
                                                     1);
  TargetDescriptor failed;
  bool cancelled;
  {
    MutexLock lock(&mutex_);
    if (client_request_handle_ != nullptr) {
      const TargetDescriptor& sent =
          client_request_handle_->target_descriptor();
      failed = TargetDescriptor(sent.host(), sent.port(),
                                client_request_data_->rpc_target(),
                                /*encrypt_traffic=*/false, /*use_rdma=*/false);
    }
    request_in_flight_ = false;
    cancelled = cancel_requested_;
  }
  RpcStatusPage::Get()->CompleteAttempt(initial_call_id_,
                                        steady_ns_t(start_time_), method_name_,
                                        client_request_data_, now_ns, &error);
  TraceFinishErrorRpc(initial_call_id_, method_name_, error, start_time_,
                      now_ns, duration_ns);

  last_error_ = std::make_unique<pbrpc::RPCHeader::ErrorResponse>(error);
  const int32_t attempts_before = retry_state_.attempts();
  retry_state_.AbsorbErrorResponse(error, channel_->GetEndpointCount());
  const std::string details = LoggingDetails();
  auto* request = const_cast<google::protobuf::Message*>(
      client_request_data_->request_message());
  channel_->NotifyErrorResponse(request, *last_error_);
  bool redirected_back = false;
  AbsorbErrorResponse(error, failed, &redirected_back);

  const int32_t type = error.error_type();
  const std::string from =
      "received error from " + failed.target() + "@" + failed.HostAndPort();
  if (cancelled) {
    if (IsLogLevelEnabled(kLogWarning) && retry_state_.ShouldRetry()) {
      VN_LOG(kLogWarning) << "Request " << DescribeRequestForLogging() << from
                          << " was cancelled."
                          << " " << details;
    }
    return kCancelled;
  }
  const int32_t mode = call_options_->retry_mode;
  if (!retry_state_.ShouldRetry()) {
    const int32_t max_attempts =
        call_options_->max_attempts == RPCOptions::kNotSet
            ? 0
            : call_options_->max_attempts;
    // A full device and an exceeded quota reach the caller as themselves
    // (ENOSPC, EDQUOT) when they are not retried, never as "giving up".
    const bool caller_error =
        type == pbrpc::DEVICE_FULL || type == pbrpc::OUT_OF_QUOTA;
    if (IsRetryableErrorType(type) && !caller_error &&
        mode != kRpcRetryModeOnlyRedirect && mode != kRpcRetryModeNever &&
        mode != kRpcRetryModeMaintenance &&
        max_attempts < retry_state_.attempts()) {
      VN_LOG(kLogWarning) << "Request " << DescribeRequestForLogging() << from
                          << " Last error: " << ToShortTextRedacted(error)
                          << ". "
                          << "Giving up after " << attempts_before
                          << " attempts."
                          << " " << details;
      return kGiveUp;
    }
    return kHandOver;
  }

  if (type != pbrpc::REDIRECT) GetRpcMetrics().retries.Increment();
  const uint32_t new_call_id = NextCallId();
  bool log = true;
  if (retry_state_.attempts() < RpcLogErrorsAfter().Get() ||
      mode == kRpcRetryModeOnlyRedirect) {
    log = false;
  } else if (retry_state_.LastErrorIsInternal()) {
    log = RpcLogInternalErrorAfter().Get() < retry_state_.attempts();
  }
  if (log && IsLogLevelEnabled(kLogWarning)) {
    VN_LOG(kLogWarning) << "Request " << DescribeRequestForLogging() << from
                        << (IsRetryableOnOtherTarget(type)
                                ? " retrying on different server"
                                : " retrying")
                        << " with call_id=" << new_call_id << ": "
                        << ToShortTextRedacted(error) << " " << details;
  }
  client_request_data_->SetCallId(new_call_id);
  if (redirected_back) {
    if (mode != kRpcRetryModeInteractive && mode != kRpcRetryModeMaintenance) {
      retry_state_.ForceShortDelay();
    }
    return kCallAfterDelay;
  }
  const bool delay = failed_at == FailedAt::kResolution
                         ? retry_state_.ShouldDelayUnresolved()
                         : retry_state_.ShouldDelay();
  return delay ? kCallAfterDelay : kCallImmediately;
}

void RetryContext::AbsorbErrorResponse(
    const pbrpc::RPCHeader::ErrorResponse& error,
    const TargetDescriptor& failed, bool* redirected_back) {
  const int32_t type = error.error_type();
  if (type == pbrpc::REDIRECT) {
    *redirected_back = channel_->AbsorbRedirect(error.redirect_target());
  } else if (IsRetryableOnOtherTarget(type)) {
    const bool invalidate = type == pbrpc::NETWORK_ERROR ||
                            type == pbrpc::UNKNOWN_RPC_TARGET ||
                            retry_state_.RetryOtherRunExhausted();
    channel_->ReportFailure(failed, invalidate);
    if (invalidate) retry_state_.ResetFailover();
  }
  if (type == pbrpc::INVALID_ARGUMENTS) {
    // The service refused the request itself. Redacted: a request may
    // carry secrets.
    const google::protobuf::Message* request =
        client_request_data_->request_message();
    VN_LOG(kLogError) << "Malformed request " << DescribeRequestForLogging()
                      << ": "
                      << (request != nullptr ? ToShortTextRedacted(*request)
                                             : std::string())
                      << " with " << client_request_data_->data_size()
                      << " bytes user data: " << error.error_message();
  }
}

int64_t RetryContext::GetRequestTimeoutMs() const {
  const int32_t control_timeout_s = control_->options().request_timeout_s;
  const int64_t timeout_s = control_timeout_s != RPCOptions::kNotSet
                                ? control_timeout_s
                                : channel_->options().request_timeout_s;
  // The network client would end the process for less than a second; a
  // time-out that is not set or too short gets that second.
  return std::max(timeout_s * 1000, kMinRequestTimeoutMs);
}

std::shared_ptr<RPCOptions> RetryContext::BuildCallOptions() const {
  auto options = std::make_shared<RPCOptions>(channel_->options());
  options->request_timeout_s =
      static_cast<int32_t>(GetRequestTimeoutMs() / 1000);
  const RPCOptions& overrides = control_->options();
  if (overrides.retry_delay_s != RPCOptions::kNotSet) {
    options->retry_delay_s = overrides.retry_delay_s;
  }
  if (retry_mode_ != kRpcRetryModeUndefined) options->retry_mode = retry_mode_;
  if (overrides.retry_mode != kRpcRetryModeUndefined) {
    options->retry_mode = overrides.retry_mode;
  }
  return options;
}

void RetryContext::CallAfterDelay() {
  GetRpcMetrics().scheduled_delayed_calls.IncrementBy(1);
  const int64_t delay_ms = std::clamp<int64_t>(
      int64_t{retry_state_.retry_delay_secs()} * 1000, 0, kMaxDelayMs);
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    VN_CHECK(delayed_call_timer_.get() == nullptr);
    if (delayed_call_name_.empty()) {
      delayed_call_name_ = "RetryContext::DelayedCall(" +
                           std::to_string(initial_call_id_) + ", " +
                           method_name_ + ")";
    }
    delayed_call_timer_ = std::make_shared<RegisteredTimer>(
        delayed_call_name_, [this] { DelayedCall(); }, executor_,
        /*non_blocking=*/true);
    timer = delayed_call_timer_;
  }
  // Not under mutex_: the timer runs DelayedCall under its own mutex, and
  // DelayedCall takes mutex_. Once scheduled, the call may end and the
  // context go at any time.
  GetDefaultTimer()->ScheduleWithJitter(timer, delay_ms, delay_ms / 10);
}

void RetryContext::ScheduleImmediateCall() {
  GetRpcMetrics().scheduled_delayed_calls.IncrementBy(1);
  executor_->Add("RetryContext::ScheduleImmediateCall",
                 [this] { DelayedCall(); });
}

void RetryContext::DelayedCall() {
  GetRpcMetrics().scheduled_delayed_calls.DecrementBy(1);
  bool cancelled;
  {
    MutexLock lock(&mutex_);
    delayed_call_timer_.reset();
    cancelled = cancel_requested_;
  }
  if (!cancelled) {
    Call();
    return;
  }
  VN_LOG(kLogInfo) << "Delayed request to " << method_name_ << " "
                   << client_request_data_->interface_id() << "/"
                   << client_request_data_->proc_id()
                   << " (call_id=" << client_request_data_->call_id() << ")"
                   << " "
                   << " aborted.";
  CompleteWithError(pbrpc::CANCELLED, "Delayed retry has been aborted", false);
}

void RetryContext::RequestCancel() {
  MutexLock lock(&mutex_);
  cancel_requested_ = true;
  if (request_in_flight_) {
    VN_CHECK(delayed_call_timer_.get() == nullptr);
    client_request_handle_->Cancel();
  }
}

std::string RetryContext::DescribeWait() {
  std::string where = "a target not resolved yet";
  {
    MutexLock lock(&mutex_);
    if (request_target_ != nullptr) {
      where = request_target_->target + "@" +
              request_target_->descriptor.HostAndPort();
    }
  }
  return std::string(method_name_) + " (" +
         std::to_string(client_request_data_->interface_id()) + ":" +
         std::to_string(client_request_data_->proc_id()) +
         ", initial call id " + std::to_string(initial_call_id_) + ") from " +
         where;
}

bool RetryContext::IsCancelRequested() {
  MutexLock lock(&mutex_);
  return cancel_requested_;
}

std::string RetryContext::GetTargetText() {
  MutexLock lock(&mutex_);
  return request_target_ != nullptr ? request_target_->descriptor_text
                                    : std::string("unknown");
}

std::string RetryContext::ReleaseAttempt() {
  client_request_data_->ReleaseBuffers();
  MutexLock lock(&mutex_);
  std::string target_text = request_target_ != nullptr
                                ? request_target_->descriptor_text
                                : std::string("unknown");
  client_request_handle_.reset();
  request_target_.reset();
  return target_text;
}

std::string RetryContext::DescribeRequestForLogging() const {
  return std::to_string(client_request_data_->interface_id()) + ":" +
         std::to_string(client_request_data_->proc_id()) + " (" +
         std::to_string(client_request_data_->call_id()) + ") ";
}

std::string RetryContext::LoggingDetails() const {
  if (!logging_details_cb_) return std::string();
  const google::protobuf::Message* request =
      client_request_data_->request_message();
  return request != nullptr ? logging_details_cb_(*request) : std::string();
}

}  // namespace varnelo::rpc
