// Copyright the libvarnelo authors.
//
// Subscription<Request, Response>: one streaming call held open to a
// service. It sends the subscription request, hands every streamed
// response to the subclass, re-subscribes after a failed call (after a
// delay drawn uniformly between delay - jitter / 2 and delay + jitter / 2
// ms), lets callers wait for the first response and tears the stream down.
// A service that does not know the streaming procedure (INVALID_PROC_ID)
// marks the stream unsupported; no resubscription follows.
//
//   class MyStream : public Subscription<Req, Resp> { ... };
//   stream.Subscribe(request);
//   if (!stream.WaitForInitialResponse(10000)) ... no answer: poll ...
//   stream.Disconnect();  // before the subclass goes
//
// States: idle -> subscribed (one call in flight) -> streaming (the first
// response was handled) -> failed (a resubscription is scheduled; no call
// in flight) -> ... ; unsupported for good after INVALID_PROC_ID; shut
// down by Disconnect, which waits for the call in flight.
//
// Thread-safety: mutex_ guards every field but the constants. The stream's
// completions run on RPC completion threads, the resubscription on the
// timer's threads. HandleResponse runs with mutex_ released. Requests are
// sent with mutex_ released as well: a call that fails at once completes
// on the sending thread. The subclass must call Disconnect in its
// destructor (a subscription destroyed while subscribed and not shut
// down is an internal error).

#ifndef VARNELO_VOLUME_SUBSCRIPTION_H_
#define VARNELO_VOLUME_SUBSCRIPTION_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_metrics.h"
#include "tasks/registered_timer.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "time/clock.h"

namespace varnelo {

template <typename Request, typename Response>
class Subscription {
 public:
  static constexpr int64_t kDefaultResubscribeDelayMs = 30000;
  static constexpr int64_t kDefaultResubscribeJitterMs = 60000;

  Subscription(std::string stream_type, std::string stream_id,
               int64_t resubscribe_delay_ms = kDefaultResubscribeDelayMs,
               int64_t resubscribe_jitter_ms = kDefaultResubscribeJitterMs)
      : stream_type_(std::move(stream_type)),
        stream_id_(std::move(stream_id)),
        resubscribe_delay_ms_(resubscribe_delay_ms),
        resubscribe_jitter_ms_(resubscribe_jitter_ms) {}

  virtual ~Subscription() {
    MutexLock lock(&mutex_);
    VN_CHECK(!subscribed_ || do_shutdown_)
        << "Subscription::Disconnect not called for " << stream_type_ << " "
        << stream_id_;
  }

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Sends `request` as the stream's request, now and at every
  // resubscription. Not after Disconnect (internal check).
  void Subscribe(const Request& request) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    VN_CHECK(!do_shutdown_);
    subscribed_ = true;
    request_ = request;
    SendSubscriptionRequestWrapped();
  }

  // Blocks until the first response was handled or the stream was found
  // unsupported, for at most `timeout_ms`. False on time-out and at once
  // when no call is in flight (a failed call waits for its resubscription):
  // the caller then serves itself otherwise.
  bool WaitForInitialResponse(int64_t timeout_ms) EXCLUDES(mutex_) {
    const int64_t deadline = Clock::Get()->NowSteadyMillis() + timeout_ms;
    MutexLock lock(&mutex_);
    while (!initial_response_received_ && !stream_unsupported_) {
      if (!call_in_flight_ || do_shutdown_) return false;
      const int64_t left = deadline - Clock::Get()->NowSteadyMillis();
      if (left <= 0) return false;
      initial_response_.WaitForMilliseconds(&lock, left);
    }
    return true;
  }

  // Cancels the resubscription and the call in flight and waits until its
  // completion has run. Idempotent.
  void Disconnect() EXCLUDES(mutex_) {
    std::shared_ptr<RegisteredTimer> timer;
    {
      MutexLock lock(&mutex_);
      do_shutdown_ = true;
      timer = std::move(resubscribe_timer_);
      if (call_ != nullptr && call_in_flight_) call_->control.Cancel();
    }
    // Cancelled without mutex_: a running resubscription takes it.
    if (timer != nullptr) timer->Cancel();
    rpc_in_flight_.WaitForNoReferences();
  }

  bool stream_unsupported() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return stream_unsupported_;
  }
  bool initial_response_received() const EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    return initial_response_received_;
  }
  const std::string& stream_type() const { return stream_type_; }
  const std::string& stream_id() const { return stream_id_; }

 protected:
  // Issues the streaming call on `control`, which accepts interim
  // responses and has the completion callback set.
  virtual void SendSubscriptionRequest(const Request& request,
                                       RpcControl* control) = 0;
  // Applies one streamed response; runs without mutex_.
  virtual void HandleResponse(const Response& response, bool initial) = 0;

 private:
  // One attempt: the control and the request it sends stay alive until
  // the call has completed; the previous attempt's state is kept one
  // attempt longer, so that its completion's last steps never touch freed
  // memory.
  struct Call {
    RpcControl control;
    Request request;
  };

  // Sends with mutex_ released and takes it again before returning.
  void SendSubscriptionRequestWrapped() REQUIRES(mutex_) {
    previous_call_ = std::move(call_);
    call_ = std::make_unique<Call>();
    Call* call = call_.get();
    call->request = request_;
    call->control.AcceptInterimResponses();
    call->control.SetCallback([this, call] { HandleResponseWrapped(call); },
                              "Subscription::HandleResponseWrapped");
    rpc_in_flight_.Increase();
    call_in_flight_ = true;
    mutex_.Unlock();
    SendSubscriptionRequest(call->request, &call->control);
    mutex_.Lock();
  }

  void HandleResponseWrapped(Call* call) EXCLUDES(mutex_) {
    Response response;
    const bool have_response = call->control.GetResponseInto(&response);
    MutexLock lock(&mutex_);
    if (have_response) {
      rpc::GetRpcMetrics().subscription_last_update.Set(
          "stream-type=" + stream_type_, Clock::Get()->NowRealtimeMillis());
      const bool initial = !first_response_seen_;
      first_response_seen_ = true;
      const bool completed = !initial && call->control.IsCompleted();
      lock.Unlock();
      HandleResponse(response, initial);
      lock.Lock();
      if (initial) {
        initial_response_received_ = true;
        initial_response_.NotifyAll();
      }
      if (completed) {
        // A stream the service ended is not re-established.
        call_in_flight_ = false;
        lock.Unlock();
        rpc_in_flight_.Decrease();
      }
      return;
    }
    call_in_flight_ = false;
    if (!do_shutdown_) {
      const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
      if (error.error_type() == pbrpc::INVALID_PROC_ID) {
        stream_unsupported_ = true;
        initial_response_.NotifyAll();
      } else {
        VN_LOG(kLogWarning)
            << "Streaming request " << stream_id_ << " for " << stream_type_
            << " failed: " << rpc::ToShortTextRedacted(error);
        rpc::GetRpcMetrics().subscription_stream_failure.IncrementBy(
            "stream-type=" + stream_type_, 1);
        initial_response_.NotifyAll();
        ScheduleDelayedResubscribe();
      }
    }
    lock.Unlock();
    rpc_in_flight_.Decrease();
  }

  void ScheduleDelayedResubscribe() REQUIRES(mutex_) {
    auto timer = std::make_shared<RegisteredTimer>(
        "Subscription::DelayedResubscribe", [this] { DelayedResubscribe(); });
    const int64_t jitter = timer->DrawJitter(resubscribe_jitter_ms_);
    const int64_t delay = std::max<int64_t>(
        0, resubscribe_delay_ms_ + jitter - resubscribe_jitter_ms_ / 2);
    resubscribe_timer_ = timer;
    GetDefaultTimer()->Schedule(timer, delay);
  }

  void DelayedResubscribe() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    if (do_shutdown_ || call_in_flight_) return;
    SendSubscriptionRequestWrapped();
  }

  const std::string stream_type_;
  const std::string stream_id_;
  const int64_t resubscribe_delay_ms_;
  const int64_t resubscribe_jitter_ms_;
  mutable Mutex mutex_;
  Request request_ GUARDED_BY(mutex_);
  ConditionVariable initial_response_;
  bool initial_response_received_ GUARDED_BY(mutex_) = false;
  bool first_response_seen_ GUARDED_BY(mutex_) = false;
  bool stream_unsupported_ GUARDED_BY(mutex_) = false;
  bool subscribed_ GUARDED_BY(mutex_) = false;
  bool do_shutdown_ GUARDED_BY(mutex_) = false;
  bool call_in_flight_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Call> call_ GUARDED_BY(mutex_);
  std::unique_ptr<Call> previous_call_ GUARDED_BY(mutex_);
  std::shared_ptr<RegisteredTimer> resubscribe_timer_ GUARDED_BY(mutex_);
  // Calls whose completion has not run to its end.
  ReferenceCount rpc_in_flight_;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_SUBSCRIPTION_H_
