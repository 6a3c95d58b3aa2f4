// Copyright the libvarnelo authors.

#include "rpc/resolver_stub.h"

#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"

namespace varnelo::resolver {

TargetResolver::TargetResolver(RpcChannel* channel) : channel_(channel) {}

TargetResolver::~TargetResolver() = default;

RpcChannel* TargetResolver::channel() { return channel_.get(); }

void TargetResolver::resolveTarget(RpcControl* control,
                                   const ResolveTargetRequest* request,
                                   ResolveTargetResponse* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest(
      "TargetResolver::resolveTarget", kInterfaceId, kResolveTargetProcId,
      const_cast<ResolveTargetRequest*>(request), {}, control, 0);
}

void TargetResolver::resolveTargetBatch(
    RpcControl* control, const ResolveTargetBatchRequest* request,
    ResolveTargetBatchResponse* response) {
  control->SetResponseMessage(response);
  channel_->SendRequest("TargetResolver::resolveTargetBatch", kInterfaceId,
                        kResolveTargetBatchProcId,
                        const_cast<ResolveTargetBatchRequest*>(request), {},
                        control, 0);
}

}  // namespace varnelo::resolver
