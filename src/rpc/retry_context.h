// Copyright the libvarnelo authors.
//
// rpc::RetryContext runs one RPC call from its first attempt to its end.
// The channel creates it in SendRequest and starts it with Call; from then
// on it owns itself and deletes itself once it has handed the result to the
// caller's RpcControl. For every attempt it asks the channel for the
// current target (resolving it when needed), lets the preparation callback
// adapt the request, signs it with the access key its credentials name,
// serializes it, records the attempt for the "/rpc" page and hands a client
// request to the network client. The network client reports back through
// the ClientRequestCallback operations; on failure the context consults its
// RetryState and the error type: it follows redirects, moves to another
// endpoint or replica, retries at once (on the "delayed_call" pool) or after
// a delay (on the timer wheel), or gives up. Through RpcCallControl the
// caller cancels the call.
//
// Attempt states: starting (target being resolved), sent (with the network
// client, request_in_flight_), ended (Finish, OnInterimResponse or
// OnFailure), then either the end of the call or a pending retry
// (delayed_call_timer_ set, or queued on the pool) that starts over with a
// new call id. Only one attempt exists at a time.
//
// The network client may end an attempt before the hand-over to it has
// returned: it lists a request it writes on the sending thread before the
// first byte leaves, and its loop may fail (a cancel, a reset) or answer
// the request while that thread still writes from the request's views. An
// end that comes while the attempt is being handed over (handing_over_) is
// held (held_end_) and taken on by the sending thread once the hand-over
// returns: ending the call at once would let the caller free the data
// views that the write still reads, and a retry would serialize the
// request anew beneath it.
//
// Thread-safety: the first Call runs on the caller's thread, later ones on
// "delayed_call" pool threads; the network client's callbacks run on its
// worker threads, and failures found before sending on the thread of the
// attempt. As only one attempt exists at a time, Fail, the retry state and
// the counters are used by one thread at a time. mutex_ guards what the
// caller's thread may touch concurrently through RequestCancel. Lock order:
// RequestCancel runs with the control's mutex held and takes mutex_ second;
// the context never calls into the control while holding mutex_.
//
// Lifetime: after the context has called RpcControl::RequestCompleted it
// touches neither the control nor the channel (their owners may destroy
// them at once) and deletes itself.

#ifndef VARNELO_RPC_RETRY_CONTEXT_H_
#define VARNELO_RPC_RETRY_CONTEXT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/client_request_data.h"
#include "net/target_descriptor.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/common/rpc_options.h"
#include "rpc/retry_policy.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "tasks/executor.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {
class RegisteredTimer;
}  // namespace varnelo

namespace varnelo::rpc {

class TargetConnectionPool;

class RetryContext : public ClientRequestCallback, public RpcCallControl {
 public:
  enum FailAction {
    kCallAfterDelay = 0,
    kCallImmediately = 1,
    kHandOver = 2,  // end the call with the error unchanged
    kCancelled = 3,
    kGiveUp = 4,
  };

  // Registers itself as the control's call control (takes the control's
  // mutex briefly).
  RetryContext(RpcChannel* channel, const char* method_name,
               std::shared_ptr<ClientRequestData> request_data,
               RpcControl* control, TraceLog* trace_context,
               LoggingDetailsCallback logging_details_cb);

  RetryContext(const RetryContext&) = delete;
  RetryContext& operator=(const RetryContext&) = delete;

  // Starts an attempt.
  void Call();
  // The channel's answer to SendViaCurrentTarget: sends the attempt to
  // `target` (its connection may be empty).
  void SendRpc(std::shared_ptr<const RpcChannel::CachedConnection> target);
  // The channel found no endpoint for `target`.
  void OnTargetUnresolvable(const std::string& target, bool all_unresolvable);

  // ClientRequestCallback.
  void Finish(const pbrpc::RPCHeader& header, BufferView message,
              std::vector<BufferView> data, bool run_inline) override;
  void OnInterimResponse(const pbrpc::RPCHeader& header, BufferView message,
                         std::vector<BufferView> data,
                         bool run_inline) override;
  void OnFailure(const pbrpc::RPCHeader::ErrorResponse& error, bool run_inline,
                 bool from_server) override;

  // RpcCallControl: called with the control's mutex held.
  void RequestCancel() override EXCLUDES(mutex_);
  // "<method> (<interface>:<proc>, initial call id <id>) from
  // <target>@<host:port>" of the latest attempt.
  std::string DescribeWait() override EXCLUDES(mutex_);

  bool IsCancelRequested() EXCLUDES(mutex_);
  int32_t attempts() const { return retry_state_.attempts(); }
  // The printed descriptor of the latest client request, or "unknown".
  std::string GetTargetText() EXCLUDES(mutex_);

  // The executor of every attempt after the first: the process-wide pool
  // "delayed_call" ("threads.delayed_call" threads).
  static Executor* DelayedCallExecutor();

 private:
  // Only the context deletes itself.
  ~RetryContext() override;

  // Where a failed attempt ended: at an endpoint (or on the way to it, or
  // in the preparation for it), or before it had one, its target being
  // unresolvable.
  enum class FailedAt { kEndpoint, kResolution };

  // The end of an attempt that the network client reported while the
  // attempt was still being handed over: its answer, or its error.
  struct HeldEnd {
    BufferView message;
    std::vector<BufferView> data;
    std::optional<pbrpc::RPCHeader::ErrorResponse> error;
  };

  // Hands the attempt over; false when the client was stopped and did not
  // take it (`stopped_reason` says why). On true the attempt belongs to
  // the network client, and with it the context.
  bool HandOver(TargetConnectionPool* connection,
                const std::shared_ptr<ClientRequest>& request,
                std::string* stopped_reason) EXCLUDES(mutex_);
  // Keeps `end` for the sending thread when the attempt is still being
  // handed over; false when it is not, and the caller ends it itself.
  bool HoldWhileHandingOver(HeldEnd* end) EXCLUDES(mutex_);
  void FinishAttempt(BufferView message, std::vector<BufferView> data,
                     bool run_inline) EXCLUDES(mutex_);

  void RequestFailed(const pbrpc::RPCHeader::ErrorResponse& error,
                     bool run_inline, FailedAt failed_at = FailedAt::kEndpoint);
  FailAction Fail(const pbrpc::RPCHeader::ErrorResponse& error,
                  int64_t duration_ns, int64_t now_ns, FailedAt failed_at);
  // The error's effect on the channel's targets.
  void AbsorbErrorResponse(const pbrpc::RPCHeader::ErrorResponse& error,
                           const TargetDescriptor& failed,
                           bool* redirected_back);
  // Ends the call with an error that is never retried.
  void CompleteWithError(pbrpc::ErrorType type, const std::string& message,
                         bool run_inline);
  void EndCall(BufferView message, BufferView data,
               const pbrpc::RPCHeader::ErrorResponse* error, bool run_inline);
  void CallAfterDelay() EXCLUDES(mutex_);
  void ScheduleImmediateCall();
  void DelayedCall() EXCLUDES(mutex_);
  // Makes the attempt's client request and stores it, and its target, as
  // the latest.
  std::shared_ptr<ClientRequest> MakeClientRequest(
      std::shared_ptr<const RpcChannel::CachedConnection> target)
      EXCLUDES(mutex_);
  void SignRequest();
  // Drops the call's buffer references before the caller learns that the
  // call has ended: the caller may then free its data views and, at
  // shutdown, the buffer pool. Returns the latest target text.
  std::string ReleaseAttempt() EXCLUDES(mutex_);
  int64_t GetRequestTimeoutMs() const;
  std::shared_ptr<RPCOptions> BuildCallOptions() const;
  std::string DescribeRequestForLogging() const;
  std::string LoggingDetails() const;

  RpcChannel* const channel_;
  const char* const method_name_;
  std::string delayed_call_name_;
  const std::shared_ptr<ClientRequestData> client_request_data_;
  RpcControl* const control_;
  const uint32_t initial_call_id_;
  const RpcRetryMode retry_mode_;
  TraceLog* const trace_context_;
  Executor* const executor_;
  const int64_t start_time_;
  RetryState retry_state_;
  std::shared_ptr<RPCOptions> call_options_;
  Mutex mutex_;
  std::shared_ptr<ClientRequest> client_request_handle_ GUARDED_BY(mutex_);
  // The target of client_request_handle_, with its printed descriptor.
  std::shared_ptr<const RpcChannel::CachedConnection> request_target_
      GUARDED_BY(mutex_);
  bool request_in_flight_ GUARDED_BY(mutex_) = false;
  // Set from the attempt's listing as in flight until its hand-over to
  // the network client has returned; an end reported meanwhile waits in
  // held_end_ (see the top of the file).
  bool handing_over_ GUARDED_BY(mutex_) = false;
  std::optional<HeldEnd> held_end_ GUARDED_BY(mutex_);
  std::shared_ptr<RegisteredTimer> delayed_call_timer_ GUARDED_BY(mutex_);
  bool cancel_requested_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<pbrpc::RPCHeader::ErrorResponse> last_error_;
  const LoggingDetailsCallback logging_details_cb_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_RPC_RETRY_CONTEXT_H_
