// Copyright the libvarnelo authors.

#include "net/rpc_client.h"

namespace varnelo::rpc {

// Out of line, so that the interface's vtable has one home.
RpcClient::~RpcClient() = default;

}  // namespace varnelo::rpc
