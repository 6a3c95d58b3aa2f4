// Copyright the libvarnelo authors.
//
// rpc::RpcClient: what the call layer sees of a network client. The RPC
// channel factory builds one per client instance (the default multi-client
// of socket clients, or the multi-core client), starts it, hands it every
// attempt of every call and stops it at tear-down.
//
//   std::shared_ptr<rpc::RpcClient> client = ...;
//   client->Start();
//   client->SendRequest(request);  // completes through its callback
//   ...
//   client->Stop();
//
// Contract of SendRequest: once it returns normally, the client owns the
// delivery of the request and calls exactly one of the callback's Finish
// and OnFailure for it (after any number of OnInterimResponse), on one of
// its own threads and never under a lock that the callback could take
// again by sending through the same client. When it throws (a stopped
// client throws ClientStoppedException), the callback is not called and
// the caller fails the attempt itself. The client keeps its own reference
// to the request until the callback has run.
//
// Thread-safety: every method may be called from any thread, except that
// Start and Stop are called once each, by the owner, in that order, and
// the owner stops the client before destroying it.

#ifndef VARNELO_NET_RPC_CLIENT_H_
#define VARNELO_NET_RPC_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

namespace varnelo {
class RpcChannelFactory;
}  // namespace varnelo

namespace varnelo::rpc {

class ClientRequest;
class EndpointMonitor;
class TargetConnectionPool;
class TargetDescriptor;

class RpcClient {
 public:
  virtual ~RpcClient();

  // Queues one attempt; see the contract above. Throws
  // ClientStoppedException before Start and after Stop.
  virtual void SendRequest(const std::shared_ptr<ClientRequest>& request) = 0;

  // The per-target connection pool through which the call layer may send
  // the target's requests directly; empty for clients without pools.
  virtual std::shared_ptr<TargetConnectionPool> GetTargetConnectionPool(
      const TargetDescriptor& target) = 0;

  // Hands the channel factory to clients that make RPCs of their own to
  // set connections up; the others ignore it. Called before Start.
  virtual void SetRpcChannelFactory(RpcChannelFactory* factory) = 0;

  // The monitor of the client's endpoints, shared by all its connections.
  virtual std::shared_ptr<EndpointMonitor> GetEndpointMonitor() = 0;

  // Whether the endpoint monitor considers host:port dead.
  virtual bool IsEndpointDead(const std::string& host, uint16_t port) = 0;

  // Starts threads and timers.
  virtual void Start() = 0;

  // Stops accepting requests, fails what is pending, closes connections
  // and joins the client's threads. Returns after every request the client
  // accepted has had its callback called.
  virtual void Stop() = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_RPC_CLIENT_H_
