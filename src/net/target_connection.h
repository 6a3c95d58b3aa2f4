// Copyright the libvarnelo authors.
//
// rpc::TargetConnection: what a connection pool needs of one connection to
// its target. The multi-core client's connection handle implements it; the
// pool picks a connection that is not busy, hands it requests, asks it
// whether it is idle or closed, and drives its periodic checks.
//
// A connection never throws to its callers: every request handed to
// SendRequest is completed exactly once through its callback (success,
// interim parts, or failure), possibly before SendRequest returns.
//
// Thread-safety: every operation may be called from any thread at any
// time, concurrently with the connection's own transport threads. None of
// them calls back into the pool, so a caller may hold its pool's mutex.

#ifndef VARNELO_NET_TARGET_CONNECTION_H_
#define VARNELO_NET_TARGET_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "pbrpc/RPC.pb.h"

namespace varnelo::rpc {

class ClientRequest;

class TargetConnection {
 public:
  virtual ~TargetConnection() = default;

  // Starts closing: fails every queued and in-flight request with `error`
  // and `reason`, then closes the transport. Closing is final; a closed
  // connection never reconnects. Further calls have no effect.
  virtual void Close(pbrpc::ErrorType error, const std::string& reason) = 0;

  // Accepts one request (its send time and deadline already stamped). It is
  // queued until the connection is alive, sent at once when it is, or
  // failed at once when the connection is closing, closed, waiting to
  // reconnect, or its endpoint is known to be dead.
  virtual void SendRequest(const std::shared_ptr<ClientRequest>& request) = 0;

  // Another connection of the same client received a response for
  // `call_id`. If this connection holds that request, it notes where the
  // response went (`received_on`, that connection's `received_on_debug`
  // information and the response as text `response`), resets itself,
  // failing its requests, and returns true; otherwise returns false.
  virtual bool MaybeCancelRequest(uint32_t call_id,
                                  const std::string& received_on,
                                  const std::string& received_on_debug,
                                  const std::string& response) = 0;

  // True when 100 or more requests are in flight, so that the pool should
  // prefer or open another connection.
  virtual bool IsBusy() = 0;

  // The target as "host:port".
  virtual std::string GetTargetString() = 0;

  // True when the last send lies before `steady_ns` (coarse monotonic ns)
  // and nothing is queued, being moved or in flight.
  virtual bool IsIdleSince(int64_t steady_ns) = 0;

  // Close(NETWORK_ERROR, "Connection was inactive for too long").
  virtual void CloseInactive() = 0;

  // True once closing has completed; the state is final.
  virtual bool IsClosed() = 0;

  // Periodic: resets the connection when requests are in flight and the
  // peer has sent neither a response nor a keep-alive for too long.
  virtual void CheckKeepAlive() = 0;

  // Periodic: fails cancelled requests and those past their deadline; a
  // timed-out request also resets the connection.
  virtual void CheckTimeouts() = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TARGET_CONNECTION_H_
