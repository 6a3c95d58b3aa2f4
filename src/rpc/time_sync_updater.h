// Copyright the libvarnelo authors.
//
// TimeSyncUpdater: keeps the cluster-global time (TimeSync) in step with
// the registry's time source. Initialize asks the registry once and waits
// for the answer; from then on the timer "TimeSync::PerformPeriodicUpdate"
// asks every 60 seconds without waiting, at most one request in flight.
// Each answer goes to TimeSync::ApplyTimeAnswer with the call's duration,
// which ignores answers that took 51 ms or more.
//
//   TimeSyncUpdater::Get()->Initialize(factory);
//   // throws when the first call fails
//   ...
//   TimeSyncUpdater::Get()->Stop();
//
// The first call keeps the retry mode of the thread and the channel, so
// that the options bound how long start-up waits for an unreachable
// registry; the periodic calls use "only-redirect" and simply try again at
// the next firing.
//
// States: constructed (no stub, no timer) -> running (Initialize succeeded)
// or failed start (the first call threw; stub and unarmed timer stay, a
// second Initialize only logs) -> stopped (Stop; Initialize may run again).
// InitializeDisabled only logs.
//
// Thread-safety: every public method may be called from any thread.
// mutex_ serialises Initialize (across its waiting first call), each
// periodic update and the release of the stub; the response handler takes
// no lock and never touches the stub. Stop cancels the timer, then waits
// for an outstanding request's handler, then deletes the stub, so that
// neither a firing nor a handler meets a deleted stub.

#ifndef VARNELO_RPC_TIME_SYNC_UPDATER_H_
#define VARNELO_RPC_TIME_SYNC_UPDATER_H_

#include <cstdint>
#include <memory>

#include "base/thread_annotations.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.stub.h"
#include "tasks/registered_timer.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "time/sync/time_sync.h"

namespace varnelo {

class RpcChannel;
class RpcChannelFactory;
class RpcControl;

class TimeSyncUpdater {
 public:
  static constexpr int64_t kSyncIntervalMs = 60000;
  // The registry, as the resolver's own channels name it.
  static constexpr const char* kRegistryTarget = "registry-client:";

  // The updater of TimeSync::Get(), made on first use.
  static TimeSyncUpdater* Get();

  // Updates `time_sync`, which must outlive the updater.
  explicit TimeSyncUpdater(TimeSync* time_sync);
  // As Stop.
  ~TimeSyncUpdater();

  TimeSyncUpdater(const TimeSyncUpdater&) = delete;
  TimeSyncUpdater& operator=(const TimeSyncUpdater&) = delete;

  // Starts synchronisation over `registry_channel` (made for
  // kRegistryTarget), which the updater then owns. Throws the exception of
  // the first call when it fails.
  void InitializeWithChannel(RpcChannel* registry_channel) EXCLUDES(mutex_);
  // The same over a channel of `factory` to kRegistryTarget; the factory
  // must have been started, so that its resolver knows the registry.
  void Initialize(RpcChannelFactory* factory) EXCLUDES(mutex_);
  // Logs that synchronisation is off; changes nothing.
  void InitializeDisabled();
  // Ends synchronisation; nothing when it never started.
  void Stop() EXCLUDES(mutex_);

  // The timer's callback: sends one request unless one is in flight, and
  // re-arms the timer while running. Public for tests.
  void PerformPeriodicUpdate() EXCLUDES(mutex_);

  // Asynchronous requests whose handler has not run yet (0 or 1).
  int64_t pending_requests() const { return pending_requests_.value(); }

 private:
  void SendTimeRequest() REQUIRES(mutex_);
  // `sent_steady_ns` is when the request left (steady clock): an answer is
  // taken as of the moment it is applied, so the round trip reaches that
  // moment.
  void SyncResponseHandler(dir::GetGlobalTimeRequest* request,
                           dir::GetGlobalTimeResponse* response,
                           RpcControl* control, int64_t sent_steady_ns);
  void ApplyAnswer(const RpcControl& control,
                   const dir::GetGlobalTimeResponse& response,
                   int64_t sent_steady_ns);

  TimeSync* const time_sync_;
  ReferenceCount pending_requests_;
  Mutex mutex_;
  std::shared_ptr<RegisteredTimer> sync_timer_ GUARDED_BY(mutex_);
  std::unique_ptr<dir::TimeSource> time_source_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_RPC_TIME_SYNC_UPDATER_H_
