// Copyright the libvarnelo authors.
//
// RpcControl: the caller's handle of one RPC. The caller makes it (as a
// rule on its own stack), sets the call's options, credentials and
// response message, hands it to a client stub and then either blocks in
// Wait or is called back when the call ends:
//
//   RpcControl control;
//   control.SetRetryMode(kRpcRetryModeInteractive);
//   control.SetUserCredentials(credentials);
//   pbrpc::getattrResponse response;
//   stub.getattr(&control, &request, &response);  // sets the response message
//   control.Wait();  // parses the response or throws
//
// The call itself is run by the channel and its retry context, which
// register on the control (SetCallControl) so that Cancel reaches them, and
// end the call with exactly one RequestCompleted. The control parses the
// response on demand and maps an error response onto the library's
// exceptions (ThrowErrorResponse): ERRNO becomes PosixErrorException with
// the service's errno, CANCELLED EINTR, DEVICE_FULL ENOSPC, OUT_OF_QUOTA
// EDQUOT, everything else ErrorResponseException.
//
// A control serves exactly one call and is never reset. Streaming calls
// queue interim responses before the final one; Wait and GetResponseInto
// take them one at a time. Only a caller that has said so
// (AcceptInterimResponses) is given interim responses: for every other
// call an interim frame from the service is dropped by the call layer, and
// Wait and the callback go on waiting for the final response.
//
// Thread-safety: the setters run on the caller's thread before the call
// starts and take no lock. RequestCompleted and AddInterimResponse run on
// the thread that ends the attempt; they write the result, make their
// change under mutex_, let go of it and only then publish the change on
// the wake-up word (rpc/call_wakeup.h): an interim response as an event,
// the end as the word's completed bit. The completed bit is what tells
// that the call has ended (IsCompleted, the accessors, every wait), and
// the result is looked at only after it has been seen; request_completed_
// is the same fact under mutex_, for a reader that takes the call's error
// with it in one snapshot. The call's error is the exception: a streaming
// caller parses interim responses, and may record a parse failure, while
// the call is still running, so error_ is written and read under mutex_
// only. Such a failure ends the stream: the control asks the call to end,
// drops what it still brings and keeps the parse failure as the call's
// error; Wait throws it once the call has ended. The completion callback
// never runs under mutex_.
//
// The completing thread's last touch of a control without a callback is
// the word's change; the futex wake that may follow names its address
// only. So a caller may destroy the control as soon as Wait returns, and
// the destructor waits for nobody. A waiter looks at the word and, only
// for a call that takes interim responses, at their queue under mutex_;
// then it polls the word for a few microseconds (net/busy_poll.h), reading
// no clock, so that an answer that is already there needs no wake-up at
// all (a waiter whose attempt went out over a socket, which no answer
// crosses and comes back within that time, skips the polling); a slower
// one is waited for asleep on the word, and its completion
// wakes the waiter once, with no second wake-up for a lock. An end or an
// event while nobody sleeps makes no system call. A large answer read
// into the caller's sink takes longer than the polling window: when its
// data begins to arrive, the connection's thread wakes a sleeping waiter,
// which then polls for as long as the rest of the data may take, so that
// the wake-up overlaps the transfer instead of following it. Lock order:
// mutex_ before the running call's own lock (RequestCancel is called with
// mutex_ held).
//
// The caller keeps the control, the request, the response message and the
// data views alive until the call has completed and the callback has run.

#ifndef VARNELO_RPC_RPC_CONTROL_H_
#define VARNELO_RPC_RPC_CONTROL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/connection_epoch.h"
#include "net/response_data_sink.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/call_wakeup.h"
#include "rpc/common/rpc_options.h"
#include "tasks/executor.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

// How a control reaches the call that runs for it (the retry context).
//
// Thread-safety: RequestCancel is called with the control's mutex held and
// may take the call's own lock, never the control's.
class RpcCallControl {
 public:
  virtual ~RpcCallControl() = default;
  // Asks the call to end as cancelled; returns at once.
  virtual void RequestCancel() = 0;
  // What the call waits for and where: its method and the target and
  // address of its latest attempt. Called with the control's mutex held.
  virtual std::string DescribeWait() { return std::string(); }
};

// The per-call callback that may adapt a request to the chosen target; an
// error type set on `error` fails the attempt.
using PrepareRequestCallback = std::function<void(
    google::protobuf::Message* request, const std::string& target,
    pbrpc::RPCHeader_ErrorResponse* error)>;

// Looks at the bytes of a response (interim or final) before they are
// parsed; false, with `reason` set, refuses them unparsed. Runs on the
// caller's thread (or the callback's), never under the control's mutex.
using ResponseCheck =
    std::function<bool(const BufferView& message, std::string* reason)>;

class RpcControl {
 public:
  RpcControl();
  // Asserts that the response bytes have been taken (by Wait,
  // GetResponseInto or CancelAndWait). Waits for nothing: once the call
  // has completed, its completing thread no longer touches the control.
  ~RpcControl();

  RpcControl(const RpcControl&) = delete;
  RpcControl& operator=(const RpcControl&) = delete;

  // --- Set up by the caller before the call starts (no lock) ---

  // `cb` must not be empty. It runs once the call has ended: inline on the
  // completing thread when the network client allows it, else as a task
  // named `name` ("RpcControl::FinishViaCallback" when null) on the
  // callback executor. It is never run under the control's mutex.
  void SetCallback(std::function<void()> cb, const char* name);
  // Replaces the process-wide pool "async_rpc_callback". Not owned.
  void SetCallbackExecutor(Executor* executor) {
    callback_executor_ = executor;
  }
  // Overrides the thread's and the channel's retry mode for this call.
  void SetRetryMode(RpcRetryMode mode) { options_.retry_mode = mode; }
  // Stored in whole seconds (1999 ms gives 1 s). The network client needs
  // at least one second.
  void SetRequestTimeoutMs(uint32_t timeout_ms) {
    options_.request_timeout_s = static_cast<int32_t>(timeout_ms / 1000);
  }
  void SetPriority(int32_t priority) {
    priority_ = priority;
    has_priority_ = true;
  }
  int32_t priority() const { return priority_; }
  bool has_priority() const { return has_priority_; }
  // Sends every attempt of the call through the network client's socket
  // client `turn` mod their number instead of the one its call id picks
  // (MultiClient): a caller that must reach each of their connections in
  // turn, as a sync that must reach the connection a write was answered
  // on. -1 (the default): by call id.
  void SetSocketClientTurn(int64_t turn) { socket_client_turn_ = turn; }
  int64_t socket_client_turn() const { return socket_client_turn_; }
  // Stores a copy; replaces an earlier one.
  void SetUserCredentials(const pbrpc::UserCredentials& credentials);
  // Null when none was set.
  const pbrpc::UserCredentials* user_credentials() const {
    return user_credentials_.get();
  }
  // The message into which Wait parses the response. Not owned.
  void SetResponseMessage(google::protobuf::Message* message) {
    response_message_ = message;
  }
  google::protobuf::Message* response_message() const {
    return response_message_;
  }
  // Where the response's data is read to, on transports that read it
  // themselves (net/response_data_sink.h); not owned, outlives the call.
  void SetResponseDataSink(rpc::ResponseDataSink* sink) {
    arrival_sink_.inner = sink;
  }
  // What the transport is given: the caller's sink behind the control's
  // own, which tells a sleeping waiter that a large answer has begun to
  // arrive (see the file comment). Null when no sink was set.
  rpc::ResponseDataSink* response_data_sink() {
    return arrival_sink_.inner != nullptr ? &arrival_sink_ : nullptr;
  }
  void SetPrepareRequestCallback(PrepareRequestCallback cb);
  // Run on every response before it is parsed: what the response may
  // hold is bounded before the parse allocates for it. A refused
  // response becomes the call's error as one that does not parse.
  void SetResponseCheck(ResponseCheck check) {
    response_check_ = std::move(check);
  }
  // The caller takes interim responses (a streaming call): Wait returns,
  // and the callback runs, once per interim response before the final one.
  void AcceptInterimResponses() { accepts_interim_responses_ = true; }
  bool accepts_interim_responses() const { return accepts_interim_responses_; }
  const PrepareRequestCallback& prepare_request_callback() const {
    return prepare_request_cb_;
  }
  // The per-call overrides; -2 (RPCOptions::kNotSet) means not set.
  const RPCOptions& options() const { return options_; }

  // --- Used by the call layer ---

  // Registers the running call (or, with null, forgets it).
  void SetCallControl(RpcCallControl* call_control) EXCLUDES(mutex_);

  // Called by the call layer before it hands an attempt to a transport
  // whose answer takes a network round trip (TCP or TLS), which is far
  // longer than the polling window: a waiter then sleeps at once instead
  // of polling for an answer that cannot have come. Any thread, while the
  // call runs.
  void NoteAnswerIsRoundTripAway() {
    answer_is_round_trip_away_.store(true, std::memory_order_relaxed);
  }

  // Called by the call layer just before it ends a successful call.
  void SetConnectionEpoch(const rpc::ConnectionEpoch& epoch) {
    response_data_.connection_epoch_ = epoch;
  }
  // Ends the call; called exactly once per call. `error` (may be null) is
  // copied when its error_type is set; an error response without error_type
  // counts as success. Runs the callback (after releasing the mutex) or
  // wakes the waiter.
  void RequestCompleted(BufferView response_message, BufferView response_data,
                        const pbrpc::RPCHeader_ErrorResponse* error,
                        std::string error_description, TraceLog* trace_context,
                        int64_t overall_duration_ns,
                        bool first_attempt_was_successful, uint32_t call_id,
                        int64_t start_time_ns, std::string target_and_address,
                        bool run_callback_inline) EXCLUDES(mutex_);
  // Shorthands for completions made outside a retry context: empty
  // description, first attempt successful, call id 1, start time 0,
  // empty target, callback not inline.
  void RequestCompleted(BufferView response_message, BufferView response_data,
                        const pbrpc::RPCHeader_ErrorResponse* error)
      EXCLUDES(mutex_);
  void RequestCompleted(BufferView response_message, BufferView response_data,
                        const pbrpc::RPCHeader_ErrorResponse* error,
                        int64_t overall_duration_ns) EXCLUDES(mutex_);

  // Queues one interim response of a streaming call; the call goes on.
  // Only for a control that accepts interim responses (asserted): the call
  // layer drops the interim frames of every other call.
  void AddInterimResponse(uint32_t call_id, int64_t start_time_ns,
                          BufferView response_message, BufferView response_data,
                          bool run_callback_inline) EXCLUDES(mutex_);

  // --- Used by the caller after starting the call ---

  // Blocks until the call has ended or an interim response is queued,
  // parses the response into the response message, and throws the mapped
  // exception when the call ended with an error. An interim response that
  // does not parse fails the call: Wait throws that error only after the
  // call has ended. Calling it on a control with a callback ends the
  // process.
  void Wait();
  // Only the blocking part of Wait: returns once the call has ended or an
  // interim response is queued.
  void WaitInternal() EXCLUDES(mutex_);
  // Requests cancellation of the running call; returns at once.
  void Cancel() EXCLUDES(mutex_);
  // Requests cancellation, blocks until the call has ended (whatever
  // interim responses are queued) and drops an unparsed response.
  void CancelAndWait() EXCLUDES(mutex_);
  bool IsCompleted() const EXCLUDES(mutex_);
  bool HasCallback() const { return static_cast<bool>(cb_); }

  // Parses the next interim response, or the final response, into
  // `message`; false when the call ended with an error (or the response
  // did not parse, which becomes an INVALID_ARGUMENTS error; for an
  // interim response the call's, which the control then asks to end).
  bool GetResponseInto(google::protobuf::Message* message) EXCLUDES(mutex_);
  // The parsing step of Wait and GetResponseInto.
  bool MaterializeResponse(google::protobuf::Message* message) EXCLUDES(mutex_);

  // Result accessors; all assert that the call has completed.
  // error() also asserts that the call ended with an error.
  pbrpc::RPCHeader_ErrorResponse error() const;
  // True when the call ended with an error response.
  bool has_error() const;
  BufferView data() const;
  bool FirstAttemptWasSuccessful() const;
  std::string GetLatestTargetAndAddress() const;
  // What the answer tells of the run of the service that gave it
  // (net/connection_epoch.h); endpoint 0 when the call failed or its
  // transport does not tell.
  rpc::ConnectionEpoch connection_epoch() const;
  int64_t GetOverallDurationNs() const;
  uint32_t call_id() const;

  // Throws the exception that `error` maps to (see the file comment);
  // `server` is the latest target and address. Never returns. Only after
  // the call has completed: the text names the call's description.
  [[noreturn]] void ThrowErrorResponse(
      const pbrpc::RPCHeader_ErrorResponse& error,
      const std::string& server) const;

 private:
  struct ResponseData {
    int64_t overall_duration_ns_ = 0;
    bool first_attempt_was_successful_ = false;
    rpc::ConnectionEpoch connection_epoch_;
    uint32_t call_id_ = 0;
    int64_t start_time_ = 0;
    std::string latest_target_and_address_;
    BufferView data_;
    std::string error_description_;
    BufferView response_data_;
    TraceLog* trace_context_ = nullptr;
  };

  void InvokeCallback(bool run_inline);
  // MaterializeResponse; `interim` tells which response was parsed.
  bool Materialize(google::protobuf::Message* message, bool* interim)
      EXCLUDES(mutex_);
  // ThrowErrorResponse with the call's description given.
  [[noreturn]] static void ThrowMappedError(
      const pbrpc::RPCHeader_ErrorResponse& error, const std::string& server,
      const std::string& description);
  // Runs `change` under mutex_, then, after letting go, publishes it on
  // wakeup_: as the end of the call when `completes`, else as an event.
  template <typename Change>
  void Publish(Change&& change, bool completes) EXCLUDES(mutex_);
  // Returns once the call has ended or, with `take_interim`, an interim
  // response is queued: polls first, then sleeps in slices of
  // kWaitSliceMs. After each slice it re-sends the cancel request while
  // the caller's operation is interrupted, and logs a wait of
  // kSlowWaitWarningMs or more at Warning level, once, with what it waits
  // for.
  void AwaitEvent(bool take_interim) EXCLUDES(mutex_);
  // Whether there is something for the waiter now; `seen` is set to the
  // word it looked at (under mutex_ when interim responses count).
  bool HasEvent(bool take_interim, uint32_t* seen) EXCLUDES(mutex_);
  // The checks after a sleep that did not end the wait. `wait_start_ms`
  // is when the waiter first slept (coarse steady clock).
  void AfterSleep(int64_t wait_start_ms, bool* warned) EXCLUDES(mutex_);
  bool HasCompleteErrorUnmutexed() const REQUIRES(mutex_);
  // Parses `bytes` into `message`; a failure becomes the call's error,
  // and for an interim response asks the call to end.
  bool ParseInto(const BufferView& bytes, google::protobuf::Message* message,
                 bool interim) EXCLUDES(mutex_);
  void AssertCompleted() const;

  Executor* callback_executor_;
  RPCOptions options_;
  int32_t priority_ = 0;
  bool has_priority_ = false;
  int64_t socket_client_turn_ = -1;
  std::function<void()> cb_;
  const char* callback_name_ = nullptr;
  bool accepts_interim_responses_ = false;
  google::protobuf::Message* response_message_ = nullptr;
  // Passes everything on to `inner`; on the connection's loop thread,
  // DataDestination for a large answer calls NoteDataArriving.
  class ArrivalSink : public rpc::ResponseDataSink {
   public:
    explicit ArrivalSink(RpcControl* control) : control_(control) {}
    BufferView DataDestination(int64_t length) override;
    void DataArrived(int64_t received) override {
      inner->DataArrived(received);
    }

    rpc::ResponseDataSink* inner = nullptr;

   private:
    RpcControl* const control_;
  };
  // Called while the call is in flight, before the same thread completes
  // it, so the control is still alive.
  void NoteDataArriving(int64_t length);

  ArrivalSink arrival_sink_{this};
  std::unique_ptr<pbrpc::UserCredentials> user_credentials_;
  PrepareRequestCallback prepare_request_cb_;
  ResponseCheck response_check_;

  mutable Mutex mutex_;
  RpcCallControl* call_control_ GUARDED_BY(mutex_) = nullptr;
  // Set under mutex_ with the call's end, just before wakeup_ completes;
  // the caller's permission to destroy the control is wakeup_'s alone.
  bool request_completed_ GUARDED_BY(mutex_) = false;
  // Counts the interim responses and carries the end of the call; the
  // waiter sleeps on it.
  rpc::CallWakeup wakeup_;
  // A list, not a deque: an empty deque allocates, and every call makes a
  // control while few calls stream.
  std::list<std::pair<BufferView, BufferView>> interim_responses_
      GUARDED_BY(mutex_);
  // The call's error: an error response of a completed call, or the parse
  // failure of a response (interim or final). Null while there is none.
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> error_ GUARDED_BY(mutex_);
  // The data length of an answer that has begun to arrive and that no
  // waiter has polled for yet (0: none). The arrival stores it before it
  // looks for a sleeper (wakeup_.WakeSleeper), and a waiter that has marked
  // itself asleep looks at it before it sleeps, so either the waiter sees
  // the arrival and polls instead of sleeping, or the arrival wakes it.
  std::atomic<int64_t> arriving_bytes_{0};
  // Set by NoteAnswerIsRoundTripAway; a hint only, so relaxed.
  std::atomic<bool> answer_is_round_trip_away_{false};
  // Written by the completing thread before wakeup_ completes; read by
  // others only after they have seen it completed.
  ResponseData response_data_;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_RPC_CONTROL_H_
