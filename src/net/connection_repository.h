// Copyright the libvarnelo authors.
//
// rpc::ConnectionRepository: the multi-core client's map from target
// descriptor to connection pool, one pool per endpoint. It refuses
// requests to targets that demand encryption when the client has no TLS
// setup, runs the periodic checks of every pool (forgetting pools that
// retired), stops every pool at tear-down and finds the connection that
// holds a request whose response arrived on another connection.
//
// Descriptors that differ in their encryption flag get pools of their own:
// a connection to a target that demands encryption is never shared with
// plaintext requests to the same endpoint.
//
// Thread-safety: every method may be called from any thread. Lock order: a
// stripe lock of pools_, then a pool's mutex. Requests are handed to pools
// and connections are checked, closed and asked about call ids with
// neither held, so a request's callback may send through the repository.

#ifndef VARNELO_NET_CONNECTION_REPOSITORY_H_
#define VARNELO_NET_CONNECTION_REPOSITORY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/target_connection_factory.h"
#include "net/target_connection_pool.h"
#include "net/target_descriptor.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

class ClientRequest;

class ConnectionRepository {
 public:
  // Connections idle for more than `linger_timeout_s` are closed by the
  // periodic checks.
  ConnectionRepository(int32_t linger_timeout_s,
                       std::shared_ptr<TargetConnectionFactory> factory);
  // Stops the pools that are still running (those a late sender created
  // while Stop ran): every pool must be stopped before it goes.
  ~ConnectionRepository();

  ConnectionRepository(const ConnectionRepository&) = delete;
  ConnectionRepository& operator=(const ConnectionRepository&) = delete;

  // Hands the request to its target's pool, creating the pool when
  // needed. A target that demands encryption on a client without TLS setup
  // fails the request through its callback with ACCESS_DENIED. Throws
  // ClientStoppedException after Stop.
  void sendRequest(const std::shared_ptr<ClientRequest>& request);

  // The pool of `target`, created when absent. Throws
  // ClientStoppedException after Stop.
  std::shared_ptr<TargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target);

  // Closes connections idle for longer than the linger time-out, runs the
  // connections' own checks, drops closed connections and forgets the
  // pools that retired.
  void RunPeriodicChecks();

  // Stops every pool: closes their connections, failing what they hold
  // with NETWORK_ERROR "Shutdown", and waits for the closes to complete.
  void Stop();

  // Whether some connection held `call_id` and dealt with it (see
  // TargetConnection::MaybeCancelRequest). The caller holds no lock of its
  // own connection.
  bool MaybeCancelRequest(uint32_t call_id, const std::string& received_on,
                          const std::string& received_on_debug,
                          const std::string& response);

 private:
  using PoolMap =
      ConcurrentHashmap<TargetDescriptor, std::shared_ptr<TargetConnectionPool>,
                        std::hash<TargetDescriptor>>;

  // Where the requests of a retired pool go: a new lookup in this
  // repository while it exists, a refusal (ClientStoppedException) once it
  // is going. Holds no lock while a request is resent, and the repository's
  // destructor waits for resends in progress.
  class Link {
   public:
    explicit Link(ConnectionRepository* repository);
    void Resend(const std::shared_ptr<ClientRequest>& request) EXCLUDES(mutex_);
    void Detach() EXCLUDES(mutex_);

   private:
    Mutex mutex_;
    ConditionVariable idle_;
    ConnectionRepository* repository_ GUARDED_BY(mutex_);
    int resending_ GUARDED_BY(mutex_) = 0;
  };

  std::shared_ptr<TargetConnectionPool> FindOrCreatePool(
      const TargetDescriptor& target);
  // Forgets `pool` when it is still the entry of its descriptor.
  void ErasePool(const std::shared_ptr<TargetConnectionPool>& pool);
  std::vector<std::shared_ptr<TargetConnectionPool>> SnapshotPools();
  void StopPools();

  const int32_t linger_timeout_s_;
  PoolMap pools_;
  const std::shared_ptr<TargetConnectionFactory> connection_factory_;
  const std::shared_ptr<Link> link_;
  std::atomic<bool> stopped_{false};
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CONNECTION_REPOSITORY_H_
