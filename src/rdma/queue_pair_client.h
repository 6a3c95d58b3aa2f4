// Copyright the libvarnelo authors.
//
// QueuePairClient: the network client of the RPC requests whose targets
// are reached over RDMA. For every connection key it keeps one connection
// handle whose transport is a QueuePairTransport over a queue pair of its
// own, made on the first request for the key. Once a second it runs the
// liveness and time-out checks of its connections and closes those that
// stayed idle for ten minutes; Stop closes every connection and blocks
// until all have closed and left the queue-pair repository.
//
//   QueuePairClient client(contexts, handler, repository, monitor, connector);
//   client.SetRpcChannelFactory(factory);  // once, before Start
//   client.Start();
//   client.SendRequest(request);           // any thread
//   client.Stop();                         // before destruction
//
// The connect exchange of a queue pair is an RPC over TCP to the peer's
// "direct:" target. RPC channels belong to the call layer above this one,
// so the creator passes the connector that sends that RPC over a channel
// of the factory.
//
// A host that is not an IP address gets no connection: the device is
// chosen by the route to that address.
//
// Thread-safety: SendRequest from any thread. A key's connection is made
// under its stripe lock, so concurrent first requests make one queue pair.
// `closing_` changes only under the exclusive lock of `closing_mutex_`, so
// once Stop has set it no connection is created and `num_users_` only
// falls. `closing_connections_` is touched only by the periodic check and,
// after the timer is cancelled, by Stop.

#ifndef VARNELO_RDMA_QUEUE_PAIR_CLIENT_H_
#define VARNELO_RDMA_QUEUE_PAIR_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "net/connection_handle.h"
#include "net/rpc_client.h"
#include "net/target_descriptor.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_transport.h"
#include "rdma/verbs_contexts.h"
#include "threads/concurrent_hashmap.h"
#include "threads/reader_writer_mutex.h"
#include "threads/semaphore.h"

namespace varnelo {

class RegisteredTimer;

struct ConnectionKeyHash {
  size_t operator()(const rpc::ConnectionKey& key) const {
    return rpc::HashConnectionKey(key);
  }
};

class QueuePairClient : public rpc::RpcClient {
 public:
  // Sends `request` to `target` (a "direct:" target) over a channel of
  // `factory` and reports the answer once.
  using VerbsServiceConnector =
      std::function<void(RpcChannelFactory* factory, const std::string& target,
                         const pbrpc::ConnectQueuePairRequest& request,
                         QueuePairTransport::ConnectDone done)>;

  static constexpr int32_t kCheckIntervalSeconds = 1;
  static constexpr int32_t kIdleTimeoutSeconds = 600;
  static constexpr int64_t kMaxReconnectDelaySeconds = 10;
  static constexpr int32_t kSendBatchSize = 8;

  // Nothing is owned; the contexts, handler and repository outlive the
  // client. The timer is made, not scheduled.
  QueuePairClient(VerbsContexts* verbs_contexts,
                  CompletionHandler* completion_handler,
                  QueuePairRepository* queue_pair_repository,
                  std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor,
                  VerbsServiceConnector connector);
  // Requires a stopped client: no connection left, the shared repository
  // empty (so every client of the repository is stopped first).
  ~QueuePairClient() override;

  QueuePairClient(const QueuePairClient&) = delete;
  QueuePairClient& operator=(const QueuePairClient&) = delete;

  // rpc::RpcClient.
  void SendRequest(const std::shared_ptr<rpc::ClientRequest>& request) override;
  std::shared_ptr<rpc::TargetConnectionPool> GetTargetConnectionPool(
      const rpc::TargetDescriptor& target) override;
  void SetRpcChannelFactory(RpcChannelFactory* factory) override;
  std::shared_ptr<rpc::EndpointMonitor> GetEndpointMonitor() override;
  bool IsEndpointDead(const std::string& host, uint16_t port) override;
  void Start() override;
  void Stop() override;

  // The timer's work: idle closes, liveness and time-out checks, release of
  // closed connections; reschedules.
  void RunPeriodicChecks();
  // One pass of the checks as if the steady coarse clock read `now_nanos`.
  void CheckConnections(int64_t now_nanos);

  // The connect exchange of a transport made by this client.
  void ConnectQueuePair(const std::string& target,
                        const pbrpc::ConnectQueuePairRequest& request,
                        QueuePairTransport::ConnectDone done);

  bool RegisterUser() EXCLUDES(closing_mutex_);
  void UnregisterUser() EXCLUDES(closing_mutex_);
  void RemoveConnectionFromQueuePairRepository(rpc::ConnectionHandle* handle);

  // For tests and the status pages.
  int64_t connection_count() const { return connection_by_target_.size(); }
  size_t closing_connection_count() const {
    return closing_connections_.size();
  }
  std::shared_ptr<rpc::ConnectionHandle> GetConnection(
      const rpc::ConnectionKey& key);

 private:
  using ConnectionMap =
      ConcurrentHashmap<rpc::ConnectionKey,
                        std::shared_ptr<rpc::ConnectionHandle>,
                        ConnectionKeyHash>;

  void CreateConnectionIfMissing(const rpc::ConnectionKey& key,
                                 std::shared_ptr<rpc::ConnectionHandle>* value);
  bool MaybeCloseIdleConnection(int64_t cutoff_nanos,
                                std::shared_ptr<rpc::ConnectionHandle>* value);
  void ReleaseClosedConnections();
  void CloseAllAndWait();

  const int32_t check_interval_s_ = kCheckIntervalSeconds;
  const int32_t idle_timeout_s_ = kIdleTimeoutSeconds;
  VerbsContexts* const verbs_contexts_;
  CompletionHandler* const completion_handler_;
  const std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor_;
  std::shared_ptr<RegisteredTimer> periodic_timer_;
  std::atomic<RpcChannelFactory*> channel_factory_{nullptr};
  ConnectionMap connection_by_target_;
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> closing_connections_;
  QueuePairRepository* const queue_pair_repository_;
  const VerbsServiceConnector connector_;
  ReaderWriterMutex closing_mutex_;
  bool closing_ GUARDED_BY(closing_mutex_) = false;
  std::atomic<int32_t> num_users_{1};
  Semaphore stop_semaphore_{0};
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_CLIENT_H_
