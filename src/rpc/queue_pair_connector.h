// Copyright the libvarnelo authors.
//
// The connect exchange of an RDMA queue pair as the call layer sends it:
// VerbsService::connectQueuePair over a new channel of the factory to the
// peer's "direct:" target, which the socket clients carry over TCP. It is
// sent once and never retried; retrying is the connection handle's, which
// resets and connects again.
//
// Thread-safety: may be called from any thread; `done` runs once on the
// pool "async_rpc_callback".

#ifndef VARNELO_RPC_QUEUE_PAIR_CONNECTOR_H_
#define VARNELO_RPC_QUEUE_PAIR_CONNECTOR_H_

#include <string>

#include "pbrpc/VERBS.pb.h"
#include "rdma/queue_pair_transport.h"

namespace varnelo {

class RpcChannelFactory;

// `factory` must be set and outlive the call.
void ConnectQueuePairOverRpc(RpcChannelFactory* factory,
                             const std::string& target,
                             const pbrpc::ConnectQueuePairRequest& request,
                             QueuePairTransport::ConnectDone done);

}  // namespace varnelo

#endif  // VARNELO_RPC_QUEUE_PAIR_CONNECTOR_H_
