// Copyright the libvarnelo authors.

#include "rpc/rpc_control.h"

#include <cerrno>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "net/busy_poll.h"
#include "rpc/retry_context_trace.h"
#include "rpc/rpc_metrics.h"
#include "rpc/rpc_status_page.h"
#include "tasks/submit_task.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "time/clock.h"

namespace varnelo {

namespace {

constexpr char kDefaultCallbackName[] = "RpcControl::FinishViaCallback";
// An interrupted operation is noticed within this time.
constexpr int64_t kWaitSliceMs = 2000;
// A caller that has waited this long (steady clock) is told once, in the
// log, what it waits for: a service that stops answering keeps a call
// waiting as the retry options say, possibly for ever.
constexpr int64_t kSlowWaitWarningMs = 5000;
// Answers with less data complete within the usual polling window or soon
// after it; waking their waiter early would only cost the connection's
// thread a second wake-up call.
constexpr int64_t kMinArrivalNudgeBytes = 64 * 1024;
// How long a waiter woken by an arriving answer polls per byte of its
// data: a gigabyte per second, slower than a loopback or a fast network
// delivers and checks it. An answer slower than that wakes the waiter as
// any other.
constexpr int64_t kArrivalPollNanosPerByte = 1;

Executor* AsyncRpcCallbackExecutor() {
  static NoDestructor<ThreadPoolExecutor> executor(
      "async_rpc_callback", rpc::AsyncRpcCallbackThreads().Get());
  return executor.get();
}

bool IsComplete(const pbrpc::RPCHeader_ErrorResponse* error) {
  return error != nullptr && error->has_error_type();
}

// Parses `bytes` into `message`; on failure the reason, else empty.
bool ParseResponse(const BufferView& bytes, google::protobuf::Message* message,
                   std::string* reason) {
  const bool parsed = message->ParsePartialFromArray(
      bytes.memory(), static_cast<int>(bytes.size()));
  if (parsed && message->IsInitialized()) return true;
  *reason =
      "Cannot parse message data: " + message->InitializationErrorString();
  return false;
}

// Errnos that callers expect routinely; logging them would flood the log.
bool IsQuietErrno(int32_t posix_errno) {
  return posix_errno == 2 || posix_errno == 11 || posix_errno == 17 ||
         posix_errno == 39 || posix_errno == 61;
}

}  // namespace

RpcControl::RpcControl() : callback_executor_(AsyncRpcCallbackExecutor()) {}

RpcControl::~RpcControl() {
  VN_CHECK(response_data_.response_data_.size() == 0);
}

void RpcControl::SetCallback(std::function<void()> cb, const char* name) {
  VN_CHECK(cb);
  cb_ = std::move(cb);
  callback_name_ = name;
}

void RpcControl::SetUserCredentials(const pbrpc::UserCredentials& credentials) {
  user_credentials_ = std::make_unique<pbrpc::UserCredentials>(credentials);
}

void RpcControl::SetPrepareRequestCallback(PrepareRequestCallback cb) {
  PrepareRequestCallback old = std::move(prepare_request_cb_);
  prepare_request_cb_ = std::move(cb);
}

void RpcControl::SetCallControl(RpcCallControl* call_control) {
  MutexLock lock(&mutex_);
  call_control_ = call_control;
}

template <typename Change>
void RpcControl::Publish(Change&& change, bool completes) {
  {
    MutexLock lock(&mutex_);
    change();
  }
  // After the unlock: the end is the last touch of the control, and a
  // waiter woken under the mutex would only sleep again on it.
  if (completes) {
    wakeup_.Complete();
  } else {
    wakeup_.Notify();
  }
}

void RpcControl::RequestCompleted(
    BufferView response_message, BufferView response_data,
    const pbrpc::RPCHeader_ErrorResponse* error, std::string error_description,
    TraceLog* trace_context, int64_t overall_duration_ns,
    bool first_attempt_was_successful, uint32_t call_id, int64_t start_time_ns,
    std::string target_and_address, bool run_callback_inline) {
  response_data_.trace_context_ = trace_context;
  response_data_.response_data_ = std::move(response_message);
  response_data_.data_ = std::move(response_data);
  // Copied before the lock; a streaming caller may be looking at error_.
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> final_error;
  if (IsComplete(error)) {
    final_error = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(*error);
    response_data_.error_description_ = std::move(error_description);
  }
  response_data_.overall_duration_ns_ = overall_duration_ns;
  response_data_.first_attempt_was_successful_ = first_attempt_was_successful;
  response_data_.latest_target_and_address_ = std::move(target_and_address);

  // The call's key under the mutex: a streaming caller may still be
  // reading it for an interim response.
  auto complete = [&] {
    mutex_.AssertHeld();
    response_data_.call_id_ = call_id;
    response_data_.start_time_ = start_time_ns;
    if (error_ != nullptr) {
      // Only an interim response that did not parse is the error of a
      // running call: the stream failed with it and its caller asked the
      // call to end, so whatever ends it is dropped.
      response_data_.response_data_.Clear();
    } else if (final_error != nullptr) {
      error_ = std::move(final_error);
    }
    call_control_ = nullptr;
    request_completed_ = true;
  };
  if (cb_) {
    // Nobody waits; the callback may destroy the control or take the
    // mutex again.
    Publish(complete, /*completes=*/true);
    InvokeCallback(run_callback_inline);
    return;
  }
  Publish(complete, /*completes=*/true);
}

void RpcControl::RequestCompleted(BufferView response_message,
                                  BufferView response_data,
                                  const pbrpc::RPCHeader_ErrorResponse* error) {
  RequestCompleted(std::move(response_message), std::move(response_data), error,
                   0);
}

void RpcControl::RequestCompleted(BufferView response_message,
                                  BufferView response_data,
                                  const pbrpc::RPCHeader_ErrorResponse* error,
                                  int64_t overall_duration_ns) {
  RequestCompleted(std::move(response_message), std::move(response_data), error,
                   std::string(), nullptr, overall_duration_ns,
                   /*first_attempt_was_successful=*/true, /*call_id=*/1,
                   /*start_time_ns=*/0, std::string(),
                   /*run_callback_inline=*/false);
}

void RpcControl::AddInterimResponse(uint32_t call_id, int64_t start_time_ns,
                                    BufferView response_message,
                                    BufferView response_data,
                                    bool run_callback_inline) {
  VN_CHECK(accepts_interim_responses_)
      << "interim response for a call that takes none";
  bool queued = false;
  auto queue = [&] {
    mutex_.AssertHeld();
    // A stream that failed on an earlier response is ending: what it
    // still sends is nobody's.
    if (error_ != nullptr) return;
    response_data_.call_id_ = call_id;
    response_data_.start_time_ = start_time_ns;
    interim_responses_.emplace_back(std::move(response_message),
                                    std::move(response_data));
    queued = true;
  };
  if (cb_) {
    {
      MutexLock lock(&mutex_);
      queue();
    }
    if (queued) InvokeCallback(run_callback_inline);
    return;
  }
  Publish(queue, /*completes=*/false);
}

void RpcControl::InvokeCallback(bool run_inline) {
  if (run_inline) {
    VN_CHECK(cb_) << "no callback to run inline";
    cb_();
    return;
  }
  SubmitTask(callback_name_ != nullptr ? callback_name_ : kDefaultCallbackName,
             callback_executor_, [this] { cb_(); });
}

BufferView RpcControl::ArrivalSink::DataDestination(int64_t length) {
  BufferView destination = inner->DataDestination(length);
  if (destination.size() == length && length >= kMinArrivalNudgeBytes) {
    control_->NoteDataArriving(length);
  }
  return destination;
}

void RpcControl::NoteDataArriving(int64_t length) {
  arriving_bytes_.store(length);
  wakeup_.WakeSleeper();
}

bool RpcControl::HasEvent(bool take_interim, uint32_t* seen) {
  *seen = wakeup_.Load();
  if (rpc::CallWakeup::IsCompleted(*seen)) return true;
  // Only a streaming call is given interim responses (AddInterimResponse
  // checks it), so no other wait takes the mutex.
  if (!take_interim || !accepts_interim_responses_) return false;
  MutexLock lock(&mutex_);
  // Looked at again under the mutex: a response queued after this look is
  // published after it, and so moves the word from what is seen here.
  *seen = wakeup_.Load();
  return rpc::CallWakeup::IsCompleted(*seen) || !interim_responses_.empty();
}

void RpcControl::AwaitEvent(bool take_interim) {
  uint32_t seen;
  if (HasEvent(take_interim, &seen)) return;
  // Read when the waiter first goes to sleep: an answer taken while
  // polling costs no clock read.
  int64_t wait_start_ms = -1;
  bool warned = false;
  // Before the first sleep, and again once an answer's data is on its
  // way: otherwise a response that did not come within the window is a
  // slow one, and so is every later part of a stream. An attempt that went
  // out over a socket cannot be answered within the window, so its waiter
  // goes to sleep at once.
  bool polled = answer_is_round_trip_away_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t arriving = arriving_bytes_.exchange(0);
    const bool poll = !polled || arriving > 0;
    polled = true;
    if (poll && rpc::BusyPoll([&] { return wakeup_.Load() != seen; },
                              arriving * kArrivalPollNanosPerByte)) {
      if (HasEvent(take_interim, &seen)) return;
      continue;
    }
    if (wait_start_ms < 0) wait_start_ms = Clock::Get()->NowSteadyMillis();
    wakeup_.WaitWhile(seen, kWaitSliceMs,
                      [this] { return arriving_bytes_.load() != 0; });
    // An ended call needs neither a cancel request nor a warning.
    if (HasEvent(take_interim, &seen)) return;
    AfterSleep(wait_start_ms, &warned);
  }
}

void RpcControl::AfterSleep(int64_t wait_start_ms, bool* warned) {
  const bool interrupted = IsCurrentOperationInterrupted();
  const int64_t waited_ms =
      *warned ? 0 : Clock::Get()->NowSteadyMillis() - wait_start_ms;
  if (!interrupted && waited_ms < kSlowWaitWarningMs) return;
  std::string warning;  // made under the mutex, logged without it
  {
    MutexLock lock(&mutex_);
    if (call_control_ == nullptr) return;
    if (interrupted) {
      VN_LOG(kLogInfo) << "Operation canceled, requesting RPC cancel.";
      call_control_->RequestCancel();
    }
    if (waited_ms >= kSlowWaitWarningMs) {
      *warned = true;
      warning = "Still waiting after " + std::to_string(waited_ms / 1000) +
                " s for the answer to " + call_control_->DescribeWait() +
                "; the call goes on as its retry options say";
    }
  }
  if (!warning.empty()) VN_LOG(kLogWarning) << warning;
}

void RpcControl::WaitInternal() {
  VN_CHECK(cb_ == nullptr)
      << "Can't handle for the same RPC with Wait() and a callback";
  rpc::RpcMetrics& metrics = rpc::GetRpcMetrics();
  metrics.blocked_waiting_for_rpc.IncrementBy(1);
  AwaitEvent(/*take_interim=*/true);
  metrics.blocked_waiting_for_rpc.DecrementBy(1);
}

void RpcControl::Wait() {
  WaitInternal();
  bool interim = false;
  if (Materialize(response_message_, &interim)) return;
  // Woken by an interim response, the call may still be running (or be
  // completing right now): only what is read under the mutex counts, and
  // the call's target and description exist once it has completed.
  // An interim response that did not parse has asked the call to end
  // (ParseInto); its end may also not be published yet. The caller may
  // destroy the control once the exception is out, so not before the end.
  AwaitEvent(/*take_interim=*/false);
  // A final response that came before the interim one was taken is not
  // the outcome.
  response_data_.response_data_.Clear();
  pbrpc::RPCHeader_ErrorResponse error;
  {
    MutexLock lock(&mutex_);
    VN_CHECK(error_ != nullptr);
    error = *error_;
  }
  ThrowErrorResponse(error, GetLatestTargetAndAddress());
}

void RpcControl::Cancel() {
  MutexLock lock(&mutex_);
  if (call_control_ != nullptr) call_control_->RequestCancel();
}

void RpcControl::CancelAndWait() {
  rpc::RpcMetrics& metrics = rpc::GetRpcMetrics();
  metrics.blocked_waiting_for_rpc.IncrementBy(1);
  Cancel();
  AwaitEvent(/*take_interim=*/false);
  response_data_.response_data_.Clear();
  metrics.blocked_waiting_for_rpc.DecrementBy(1);
}

bool RpcControl::IsCompleted() const {
  return rpc::CallWakeup::IsCompleted(wakeup_.Load());
}

bool RpcControl::HasCompleteErrorUnmutexed() const {
  return IsComplete(error_.get());
}

bool RpcControl::GetResponseInto(google::protobuf::Message* message) {
  bool failed;
  uint32_t call_id;
  int64_t start_time_ns;
  {
    // The key as well: a streaming call may still be running.
    MutexLock lock(&mutex_);
    failed = interim_responses_.empty() && HasCompleteErrorUnmutexed();
    call_id = response_data_.call_id_;
    start_time_ns = response_data_.start_time_;
  }
  if (failed) {
    // The end of a stream that failed on an interim response may have
    // brought a response; it is not taken.
    if (IsCompleted()) response_data_.response_data_.Clear();
    RpcStatusPage::Get()->RpcCompleted(call_id, steady_ns_t(start_time_ns),
                                       /*is_interim_response=*/false, nullptr);
    return false;
  }
  return MaterializeResponse(message);
}

bool RpcControl::MaterializeResponse(google::protobuf::Message* message) {
  bool interim = false;
  return Materialize(message, &interim);
}

bool RpcControl::Materialize(google::protobuf::Message* message,
                             bool* interim_out) {
  bool interim = false;
  std::pair<BufferView, BufferView> interim_response;
  uint32_t call_id;
  int64_t start_time_ns;
  {
    MutexLock lock(&mutex_);
    if (!interim_responses_.empty()) {
      interim_response = std::move(interim_responses_.front());
      interim_responses_.pop_front();
      interim = true;
    }
    call_id = response_data_.call_id_;
    start_time_ns = response_data_.start_time_;
  }
  *interim_out = interim;
  // Traced here with the key read under the mutex.
  auto parse = [&](const BufferView& bytes) {
    const bool parsed = ParseInto(bytes, message, interim);
    if (parsed) {
      rpc::TraceResponseParsed(call_id, interim, *message);
    } else {
      rpc::TraceResponseInvalid(call_id, interim,
                                static_cast<uint64_t>(bytes.size()));
    }
    return parsed;
  };
  bool result;
  if (interim) {
    result = parse(interim_response.first);
  } else {
    AssertCompleted();
    if (!response_data_.response_data_.empty()) {
      parse(response_data_.response_data_);
    }
    response_data_.response_data_.Clear();
    std::string qualifier;
    {
      MutexLock lock(&mutex_);
      result = !HasCompleteErrorUnmutexed();
      if (!result) qualifier = rpc::ErrorCodeQualifier(*error_);
    }
    if (!result) rpc::GetRpcMetrics().rpc_error_code.IncrementBy(qualifier, 1);
  }
  RpcStatusPage::Get()->RpcCompleted(call_id, steady_ns_t(start_time_ns),
                                     interim, message);
  return result;
}

// The caller traces the outcome; it knows the call's key.
bool RpcControl::ParseInto(const BufferView& bytes,
                           google::protobuf::Message* message, bool interim) {
  std::string reason;
  if ((!response_check_ || response_check_(bytes, &reason)) &&
      ParseResponse(bytes, message, &reason)) {
    return true;
  }
  auto error = std::make_unique<pbrpc::RPCHeader_ErrorResponse>();
  error->set_error_type(pbrpc::INVALID_ARGUMENTS);
  error->set_error_message(reason);
  MutexLock lock(&mutex_);
  error_ = std::move(error);
  if (interim) {
    // The stream cannot go on without this part: the call fails with the
    // parse error, and ends before its caller learns of it.
    interim_responses_.clear();
    if (call_control_ != nullptr) call_control_->RequestCancel();
  }
  return false;
}

void RpcControl::AssertCompleted() const { VN_CHECK(IsCompleted()); }

pbrpc::RPCHeader_ErrorResponse RpcControl::error() const {
  AssertCompleted();
  MutexLock lock(&mutex_);
  VN_CHECK(error_.get() != nullptr);
  return *error_;
}

bool RpcControl::has_error() const {
  AssertCompleted();
  MutexLock lock(&mutex_);
  return HasCompleteErrorUnmutexed();
}

BufferView RpcControl::data() const {
  AssertCompleted();
  return response_data_.data_;
}

bool RpcControl::FirstAttemptWasSuccessful() const {
  AssertCompleted();
  return response_data_.first_attempt_was_successful_;
}

rpc::ConnectionEpoch RpcControl::connection_epoch() const {
  AssertCompleted();
  return response_data_.connection_epoch_;
}

std::string RpcControl::GetLatestTargetAndAddress() const {
  AssertCompleted();
  return response_data_.latest_target_and_address_;
}

int64_t RpcControl::GetOverallDurationNs() const {
  AssertCompleted();
  return response_data_.overall_duration_ns_;
}

uint32_t RpcControl::call_id() const {
  AssertCompleted();
  return response_data_.call_id_;
}

void RpcControl::ThrowErrorResponse(const pbrpc::RPCHeader_ErrorResponse& error,
                                    const std::string& server) const {
  ThrowMappedError(error, server, response_data_.error_description_);
}

void RpcControl::ThrowMappedError(const pbrpc::RPCHeader_ErrorResponse& error,
                                  const std::string& server,
                                  const std::string& description) {
  const std::string message = error.error_message().empty()
                                  ? std::string("none given")
                                  : error.error_message();
  const int type = error.error_type();
  switch (type) {
    case pbrpc::ERRNO: {
      const std::string text =
          "The server " + server + " returned an error. Error Value: " +
          rpc::PosixErrnoNameOrNumber(error.posix_errno()) +
          " Error message: " + message;
      if (!IsQuietErrno(error.posix_errno())) VN_LOG(kLogInfo) << text;
      throw PosixErrorException(error.posix_errno(), text);
    }
    case pbrpc::NETWORK_ERROR:
    case pbrpc::IO_ERROR:
      VN_LOG(kLogWarning) << "The client encountered a communication error "
                             "sending a request to the server: "
                          << server << ". Error: " << message;
      throw ErrorResponseException(error.error_type(), message);
    case pbrpc::CANCELLED:
      throw PosixErrorException(EINTR, error.error_message());
    case pbrpc::DEVICE_FULL:
      VN_LOG(kLogWarning)
          << "Device reports not having enough resources at the server: "
          << server << ". Error: " << message;
      throw PosixErrorException(ENOSPC, message);
    case pbrpc::OUT_OF_QUOTA:
      VN_LOG(kLogWarning) << "Out of quota: " << server
                          << ". Error: " << message;
      throw PosixErrorException(EDQUOT, message);
    default:
      throw ErrorResponseException(
          error.error_type(),
          "The RPC " + description +
              (server.empty() ? std::string() : "to server " + server) +
              " returned an error: " + rpc::ErrorTypeNameOrNumber(type) +
              " Error: " + message);
  }
}

}  // namespace varnelo
