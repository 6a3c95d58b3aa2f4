// Copyright the libvarnelo authors.

#include "rpc/queue_pair_connector.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "pbrpc/VERBS.stub.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

// Lives from the send to the end of its callback.
struct PendingConnect {
  std::unique_ptr<pbrpc::VerbsService> stub;
  RpcControl control;
  pbrpc::ConnectQueuePairRequest request;
  pbrpc::ConnectQueuePairResponse response;
  QueuePairTransport::ConnectDone done;
};

void ConnectResponseReceived(std::unique_ptr<PendingConnect> pending) {
  // Deleting the stub deletes its channel.
  pending->stub.reset();
  if (!pending->control.GetResponseInto(&pending->response)) {
    pending->done(tl::unexpected(pending->control.error()));
    return;
  }
  pending->done(std::move(pending->response));
}

}  // namespace

void ConnectQueuePairOverRpc(RpcChannelFactory* factory,
                             const std::string& target,
                             const pbrpc::ConnectQueuePairRequest& request,
                             QueuePairTransport::ConnectDone done) {
  VN_CHECK(factory != nullptr)
      << "no RPC channel factory for the connect exchange";
  auto pending = std::make_unique<PendingConnect>();
  pending->stub = std::make_unique<pbrpc::VerbsService>(
      factory->CreateChannel(std::vector<std::string>{target}).release());
  pending->request = request;
  pending->done = std::move(done);
  pending->control.SetRetryMode(kRpcRetryModeNever);
  PendingConnect* raw = pending.release();
  raw->control.SetCallback(
      [raw] { ConnectResponseReceived(std::unique_ptr<PendingConnect>(raw)); },
      "QueuePair::ConnectResponseReceived");
  raw->stub->connectQueuePair(&raw->control, &raw->request, &raw->response);
}

}  // namespace varnelo
