// Copyright the libvarnelo authors.
//
// resolver::TargetResolver: the client stub of the registry's target
// resolution (interface 12001). Its schema holds the messages only, no
// service, so this one stub is written out rather than generated; it
// follows the generated stubs in every respect: each method records the
// response message in the control and hands the request to the channel,
// returning at once; the call completes through the control.
//
// Not to be confused with varnelo::TargetResolver, the resolver with its
// caches that sends through this stub.
//
// Thread-safety: no state of its own; methods may be called from any
// thread at once, each call with its own control and messages.

#ifndef VARNELO_RPC_RESOLVER_STUB_H_
#define VARNELO_RPC_RESOLVER_STUB_H_

#include <cstdint>
#include <memory>

#include "foundation/RESOLVER.pb.h"

namespace varnelo {
class RpcChannel;
class RpcControl;
}  // namespace varnelo

namespace varnelo::resolver {

class TargetResolver {
 public:
  static constexpr uint32_t kInterfaceId = 12001;
  static constexpr uint32_t kResolveTargetProcId = 1;
  static constexpr uint32_t kResolveTargetBatchProcId = 2;

  // Takes ownership of the channel.
  explicit TargetResolver(RpcChannel* channel);
  virtual ~TargetResolver();
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  // Stays owned by the stub.
  virtual RpcChannel* channel();

  virtual void resolveTarget(RpcControl* control,
                             const ResolveTargetRequest* request,
                             ResolveTargetResponse* response);
  virtual void resolveTargetBatch(RpcControl* control,
                                  const ResolveTargetBatchRequest* request,
                                  ResolveTargetBatchResponse* response);

 private:
  const std::unique_ptr<RpcChannel> channel_;
};

}  // namespace varnelo::resolver

#endif  // VARNELO_RPC_RESOLVER_STUB_H_
