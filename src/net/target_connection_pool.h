// Copyright the libvarnelo authors.
//
// rpc::TargetConnectionPool: the connections of the multi-core client to
// one target endpoint, grouped by request priority. A request goes to the
// newest connection of its priority that is not busy (fewer than 100
// requests in flight); when every one of them is busy, or there is none,
// the pool opens another. Requests of different priorities never share a
// connection. Periodic checks close connections that stayed idle longer
// than the linger time-out, drive each connection's keep-alive and
// time-out checks, and drop connections whose close has completed; a pool
// left without connections retires, and its repository forgets it.
//
// Every connection of the pool counts as a user of the pool until its
// close callback has run; the pool itself is one more. Stop closes every
// connection, failing what it holds with NETWORK_ERROR "Shutdown", and
// returns once each of them has reported its close.
//
// A sender may still hold a pool after it retired (the call layer keeps the
// pool of a resolved target for direct sends): its requests then go to the
// pool's resend function, which the repository points at a fresh lookup.
// After Stop, sends throw ClientStoppedException.
//
// Thread-safety: every method may be called from any thread. mutex_ guards
// the connection table and the pool's state; num_users_ is atomic, because
// close callbacks run on the connections' threads and take no lock.
// Operations of a connection that may complete requests (send, close,
// keep-alive and time-out checks, cancelling) run without the pool's mutex,
// so a request's callback may send through the same pool again.

#ifndef VARNELO_NET_TARGET_CONNECTION_POOL_H_
#define VARNELO_NET_TARGET_CONNECTION_POOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/target_connection.h"
#include "net/target_connection_factory.h"
#include "net/target_descriptor.h"
#include "threads/mutex.h"
#include "threads/semaphore.h"

namespace varnelo::rpc {

class ClientRequest;

// What the call layer sends through when it keeps a target's pool.
class RpcTargetConnectionPool {
 public:
  virtual ~RpcTargetConnectionPool() = default;

  // Stamps the request's send time and deadline and hands it to a
  // connection, which completes it through its callback. Throws
  // ClientStoppedException once the client has stopped (the callback is
  // then not called).
  virtual void sendRequest(const std::shared_ptr<ClientRequest>& request) = 0;
};

class TargetConnectionPool : public RpcTargetConnectionPool {
 public:
  // Takes the requests of a retired pool.
  using ResendFunction =
      std::function<void(const std::shared_ptr<ClientRequest>&)>;

  // Opens no connection yet. Without `resend`, a retired pool refuses
  // requests as a stopped one does.
  TargetConnectionPool(TargetDescriptor descriptor,
                       std::shared_ptr<TargetConnectionFactory> factory,
                       ResendFunction resend = nullptr);
  // The pool must have been stopped or retired (internal check).
  ~TargetConnectionPool() override;

  TargetConnectionPool(const TargetConnectionPool&) = delete;
  TargetConnectionPool& operator=(const TargetConnectionPool&) = delete;

  void sendRequest(const std::shared_ptr<ClientRequest>& request) override
      EXCLUDES(mutex_);

  // As sendRequest, but answers false instead of resending when the pool
  // has retired; the repository then looks its target up again.
  bool TrySendRequest(const std::shared_ptr<ClientRequest>& request)
      EXCLUDES(mutex_);

  // The newest connection of `priority` that is not busy, or a new one;
  // null once the pool has retired or stopped.
  std::shared_ptr<TargetConnection> GetConnection(int32_t priority)
      EXCLUDES(mutex_);

  void RegisterUser();
  void UnregisterUser();

  // Closes every connection with NETWORK_ERROR "Shutdown" and waits until
  // each has reported its close. Later sends throw ClientStoppedException.
  // Does nothing on a pool that has already stopped or retired.
  void Stop() EXCLUDES(mutex_);

  // One periodic run for a pool on its own: CheckConnections, then
  // RemoveClosedConnections. Returns true when the pool has retired.
  bool RunPeriodicChecks(int64_t cutoff_ns) EXCLUDES(mutex_);

  // First half of a periodic run, without the pool's mutex while the
  // connections work: closes connections idle since before `cutoff_ns`
  // (steady coarse ns) and runs the keep-alive and time-out checks of the
  // others.
  void CheckConnections(int64_t cutoff_ns) EXCLUDES(mutex_);

  // Second half, which the repository runs under the stripe lock of the
  // pool's entry: drops the connections that have closed and that nobody
  // else holds (appending them to `released` so the caller destroys them
  // without locks). A pool left with no connection, all of whose
  // connections have reported their close, retires: returns true.
  bool RemoveClosedConnections(
      std::vector<std::shared_ptr<TargetConnection>>* released)
      EXCLUDES(mutex_);

  // Asks each connection whether it holds `call_id` (see
  // TargetConnection::MaybeCancelRequest); true when one did.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_debug,
                          const std::string& response) EXCLUDES(mutex_);

  const TargetDescriptor& descriptor() const { return descriptor_; }

 private:
  enum class State { kOpen, kRetired, kStopped };

  // Sends when a connection could be had; false when the pool retired.
  bool SendOrRefuse(const std::shared_ptr<ClientRequest>& request);

  std::vector<std::shared_ptr<TargetConnection>> SnapshotConnections()
      EXCLUDES(mutex_);
  int64_t CountConnectionsUnmutexed() const REQUIRES(mutex_);

  const TargetDescriptor descriptor_;
  const std::shared_ptr<TargetConnectionFactory> connection_factory_;
  const ResendFunction resend_;

  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::kOpen;
  // Per priority, oldest first: the newest connection is tried first.
  std::map<int32_t, std::vector<std::shared_ptr<TargetConnection>>> connections_
      GUARDED_BY(mutex_);

  std::atomic<int32_t> num_users_{1};
  Semaphore no_users_semaphore_{0};
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TARGET_CONNECTION_POOL_H_
